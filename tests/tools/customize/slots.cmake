# Customization slots and the patching tool.
add_executable(torv_slots_probe tools/customize/slots_probe.cpp)
target_link_libraries(torv_slots_probe PRIVATE torv_slots torv_warnings)

torv_add_gtest(slots_format_test LABEL unit SOURCES tools/customize/slots_format_test.cpp LIBS torv_slot_format torv_config)

torv_add_gtest(slots_tool_test LABEL unit SOURCES tools/customize/slots_tool_test.cpp LIBS torv_customize_core)
add_dependencies(slots_tool_test torv-customize torv_slots_probe)
target_compile_definitions(slots_tool_test PRIVATE
  TORV_CUSTOMIZE_PATH="$<TARGET_FILE:torv-customize>"
  TORV_SLOTS_PROBE_PATH="$<TARGET_FILE:torv_slots_probe>")

# The tool's patched copies of a real built program, run: they show the patched values, and the
# unpatched program the defaults. The same script checks any program that prints them.
add_test(NAME slots_probe_customized_round_trip
  COMMAND ${CMAKE_COMMAND}
          -DPROGRAM=$<TARGET_FILE:torv_slots_probe>
          -DTOOL=$<TARGET_FILE:torv-customize>
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/slots_round_trip
          -DDEFAULT_CUSTOMER_ID=${TORV_DEFAULT_CUSTOMER_ID}
          -P ${PROJECT_SOURCE_DIR}/tools/customize/check_customized_program.cmake)
set_tests_properties(slots_probe_customized_round_trip PROPERTIES LABELS unit)

torv_add_gtest(slots_fuzz_test LABEL fuzz SOURCES tools/customize/slots_fuzz_test.cpp LIBS torv_customize_core)

# The slot key setting is checked when the project is configured.
foreach(key_case "0x00|must not be zero" "0x1FF|does not fit in 8 bits" "5A|is not a hexadecimal number")
  string(REPLACE "|" ";" key_case "${key_case}")
  list(GET key_case 0 key)
  list(GET key_case 1 expected)
  add_test(NAME slots_configure_rejects_key_${key}
    COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${CMAKE_CURRENT_BINARY_DIR}/slots_key_check_${key}
            -G ${CMAKE_GENERATOR} -DTORV_SLOT_KEY=${key}
            -DTORV_BUILD_TESTS=OFF -DTORV_BUILD_BENCH=OFF -DTORV_BUILD_GUI=OFF)
  string(REPLACE " " "[ \n]+" expected "${expected}")
  set_tests_properties(slots_configure_rejects_key_${key} PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "TORV_SLOT_KEY='${key}'[ \n]+${expected}")
endforeach()
