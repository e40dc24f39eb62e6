# The identifier settings are checked when the project is configured: each bad value stops the
# configure step with a message that names the setting. Run on the real project with the optional
# parts left out; CMake wraps long messages, so a space may come out as a line break.
set(torv_identifier_cases
  "not_hex|-DTORV_CHIP_VID=1209|TORV_CHIP_VID='1209' is not a hexadecimal number"
  "bad_digit|-DTORV_LOADER_PID=0x00G3|TORV_LOADER_PID='0x00G3' is not a hexadecimal number"
  "too_wide|-DTORV_UPDATE_PID_A=0x10000|TORV_UPDATE_PID_A='0x10000' does not fit in 16 bits"
  "beyond_64_bits|-DTORV_EXPECTED_CHIP_ID=0x123456789ABCDEF0123|TORV_EXPECTED_CHIP_ID='0x123456789ABCDEF0123' does not fit in 16 bits"
  "rev_too_wide|-DTORV_EXPECTED_CHIP_REV=0x102|TORV_EXPECTED_CHIP_REV='0x102' does not fit in 8 bits"
  "zero_vid|-DTORV_PRODUCT_VID=0x0000|TORV_PRODUCT_VID='0x0000' is zero"
  "product_as_update_mode|-DTORV_PRODUCT_PID=0x0005|(0x1209:0x0005) equals TORV_CHIP_VID:TORV_UPDATE_PID_B (0x1209:0x0005)")
foreach(identifier_case IN LISTS torv_identifier_cases)
  string(REPLACE "|" ";" identifier_case "${identifier_case}")
  list(GET identifier_case 0 name)
  list(GET identifier_case 1 setting)
  list(GET identifier_case 2 expected)
  add_test(NAME identifiers_configure_rejects_${name}
    COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${CMAKE_CURRENT_BINARY_DIR}/identifiers_check_${name}
            -G ${CMAKE_GENERATOR} ${setting}
            -DTORV_BUILD_TESTS=OFF -DTORV_BUILD_BENCH=OFF -DTORV_BUILD_GUI=OFF)
  string(REGEX REPLACE "([][().*+?^$\\\\])" "\\\\\\1" regex "${expected}")
  string(REPLACE " " "[ \n]+" regex "${regex}")
  set_tests_properties(identifiers_configure_rejects_${name} PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "${regex}")
endforeach()
