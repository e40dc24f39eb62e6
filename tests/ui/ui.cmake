# The Qt dialog, its services, start-up and the programs. Qt tests run on the offscreen platform
# (ui/ui_test_main.cpp sets it), so they need no display.
if(TORV_BUILD_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

  torv_add_gtest(ui_template_test LABEL unit
    SOURCES ui/ui_template_test.cpp
    LIBS torv_ui)

  torv_add_gtest(ui_services_test LABEL gui
    SOURCES ui/ui_test_main.cpp ui/ui_services_test.cpp
    LIBS torv_ui_emulated Qt6::Test)

  torv_add_gtest(ui_dialog_test LABEL gui
    SOURCES ui/ui_test_main.cpp ui/ui_dialog_test.cpp
    LIBS torv_ui_emulated Qt6::Test)

  torv_add_gtest(ui_startup_test LABEL gui
    SOURCES ui/ui_test_main.cpp ui/ui_startup_test.cpp
    LIBS torv_app torv_ui_emulated)
  add_dependencies(ui_startup_test torv-updater torv-updater-demo)
  target_compile_definitions(ui_startup_test PRIVATE
    TORV_UPDATER_PATH="$<TARGET_FILE:torv-updater>"
    TORV_DEMO_PATH="$<TARGET_FILE:torv-updater-demo>"
    TORV_PROJECT_VERSION="${PROJECT_VERSION}")

  # The command line and the program name, without a window; the five programs' -h and bad option.
  torv_add_gtest(app_command_line_test LABEL unit
    SOURCES app/app_command_line_test.cpp
    LIBS torv_app)
  add_dependencies(app_command_line_test torv-updater torv-updater-demo torv-customize torv-station
    torv-station-demo)
  target_compile_definitions(app_command_line_test PRIVATE
    TORV_UPDATER_PATH="$<TARGET_FILE:torv-updater>"
    TORV_UPDATER_DEMO_PATH="$<TARGET_FILE:torv-updater-demo>"
    TORV_CUSTOMIZE_PATH="$<TARGET_FILE:torv-customize>"
    TORV_STATION_PATH="$<TARGET_FILE:torv-station>"
    TORV_STATION_DEMO_PATH="$<TARGET_FILE:torv-station-demo>")

  # The slot tool's round trip on the real program: patched copies of torv-updater, run with
  # --print-identity, show the patched title and customer identifier; the original the defaults.
  add_test(NAME ui_updater_customized_round_trip
    COMMAND ${CMAKE_COMMAND}
            -DPROGRAM=$<TARGET_FILE:torv-updater>
            -DPROGRAM_ARGS=--print-identity
            -DTOOL=$<TARGET_FILE:torv-customize>
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/ui_updater_round_trip
            -DDEFAULT_CUSTOMER_ID=${TORV_DEFAULT_CUSTOMER_ID}
            -P ${PROJECT_SOURCE_DIR}/tools/customize/check_customized_program.cmake)
  set_tests_properties(ui_updater_customized_round_trip PROPERTIES LABELS unit)
endif()
