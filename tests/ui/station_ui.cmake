# The station's window and its demo.
if(TORV_BUILD_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)

  torv_add_gtest(ui_station_text_test LABEL unit
    SOURCES ui/ui_station_text_test.cpp
    LIBS torv_station_ui)

  torv_add_gtest(ui_station_window_test LABEL gui
    SOURCES ui/ui_test_main.cpp ui/ui_station_window_test.cpp ui/state_readers.cpp
    LIBS torv_station_ui torv_station_cli torv_ui_emulated torv_sim)

  # torv-station-demo --headless --fast as a program, against the tool's texts for its two faults.
  torv_add_gtest(station_demo_test LABEL e2e
    SOURCES app/demo/station_demo_test.cpp
    LIBS torv_station_demo Qt6::Core)
  add_dependencies(station_demo_test torv-station-demo)
  target_compile_definitions(station_demo_test PRIVATE TORV_STATION_DEMO_PATH="$<TARGET_FILE:torv-station-demo>")
endif()

if(TORV_BUILD_GUI)
  # The two programs as processes.
  torv_add_gtest(ui_station_program_test LABEL gui
    SOURCES ui/ui_test_main.cpp ui/ui_station_program_test.cpp
    LIBS torv_ui_emulated)
  add_dependencies(ui_station_program_test torv-station torv-station-demo)
  target_compile_definitions(ui_station_program_test PRIVATE
    TORV_STATION_PATH="$<TARGET_FILE:torv-station>"
    TORV_STATION_DEMO_PATH="$<TARGET_FILE:torv-station-demo>")
endif()
