# Firmware packages: the choice per unit (pure logic), the library with keys and signatures made by
# the real minisign, and torv-package run as a program.
find_program(TORV_MINISIGN minisign)

torv_add_gtest(package_choice_test LABEL unit SOURCES package/package_choice_test.cpp LIBS torv_package)

torv_add_gtest(package_test LABEL unit SOURCES package/package_test.cpp LIBS torv_package)
add_dependencies(package_test torv_sample_image)
target_compile_definitions(package_test PRIVATE
  TORV_MINISIGN="${TORV_MINISIGN}"
  TORV_SAMPLE_IMAGE_PATH="$<TARGET_PROPERTY:torv_sample_image,TORV_OUTPUT>")

add_executable(torv_package_probe package/package_probe.cpp)
target_link_libraries(torv_package_probe PRIVATE torv_image torv_slots torv_warnings)

torv_add_gtest(package_tool_test LABEL unit SOURCES package/package_tool_test.cpp LIBS torv_package torv_config)
add_dependencies(package_tool_test torv-package torv-customize torv_package_probe torv_sample_image)
set(torv_updater_for_package_test "")
if(TORV_BUILD_GUI)
  add_dependencies(package_tool_test torv-updater)
  set(torv_updater_for_package_test "$<TARGET_FILE:torv-updater>")
endif()
target_compile_definitions(package_tool_test PRIVATE
  TORV_MINISIGN="${TORV_MINISIGN}"
  TORV_PACKAGE_PATH="$<TARGET_FILE:torv-package>"
  TORV_CUSTOMIZE_PATH="$<TARGET_FILE:torv-customize>"
  TORV_PACKAGE_PROBE_PATH="$<TARGET_FILE:torv_package_probe>"
  TORV_UPDATER_PATH="${torv_updater_for_package_test}"
  TORV_SAMPLE_IMAGE_PATH="$<TARGET_PROPERTY:torv_sample_image,TORV_OUTPUT>"
  TORV_EMBEDDED_INPUT_PATH="$<TARGET_PROPERTY:torv_image,TORV_EMBEDDED_INPUT>")

torv_add_gtest(package_builtin_test LABEL unit SOURCES package/package_builtin_test.cpp
  LIBS torv_package_builtin torv_config)
target_compile_definitions(package_builtin_test PRIVATE
  TORV_MINISIGN="${TORV_MINISIGN}"
  TORV_SAMPLE_IMAGE_PATH="$<TARGET_PROPERTY:torv_sample_image,TORV_OUTPUT>"
  TORV_EMBEDDED_INPUT_PATH="$<TARGET_PROPERTY:torv_image,TORV_EMBEDDED_INPUT>")
