# The station: its pieces alone, and several emulated devices updated at once.
torv_add_gtest(torv_station_unit_tests LABEL unit
  SOURCES station/station_unit_test.cpp
  LIBS torv_station_cli torv_station_demo torv_sim)
# The records and their log, on small file systems of their own where namespaces allow.
torv_add_gtest(torv_station_record_tests LABEL unit
  SOURCES station/records/station_record_test.cpp
  LIBS torv_station torv_sim)
find_package(Qt6 COMPONENTS Core QUIET)
if(Qt6Core_FOUND)
  # Qt Core only to read the records back as JSON, as any reader would.
  torv_add_gtest(torv_station_tests LABEL e2e
    SOURCES station/station_test.cpp
    LIBS torv_station_cli torv_sim Qt6::Core)
endif()

# torv-updater --list-devices and torv-station --list-devices --packages, on the emulated bus.
torv_add_gtest(app_device_listing_test LABEL unit
  SOURCES app/app_device_listing_test.cpp
  LIBS torv_device_listing torv_station_cli torv_package_builtin torv_sim)

# A slot's promises: results after records, units held elsewhere, swaps, drops, idle.
torv_add_gtest(torv_station_slot_tests LABEL e2e
  SOURCES station/station_slot_test.cpp
  LIBS torv_station torv_sim)

# The settings file beside the ports file.
torv_add_gtest(torv_station_settings_tests LABEL unit
  SOURCES app/station/station_settings_test.cpp
  LIBS torv_station_cli torv_sim)

# Firmware packages at the station: keys and signatures by the real minisign, units on the emulator.
find_program(TORV_MINISIGN minisign)
find_package(nlohmann_json 3 REQUIRED)
torv_add_gtest(torv_station_package_tests LABEL e2e
  SOURCES station/station_package_test.cpp
  LIBS torv_station torv_sim torv_package nlohmann_json::nlohmann_json)
add_dependencies(torv_station_package_tests torv_sample_image)
target_compile_definitions(torv_station_package_tests PRIVATE
  TORV_MINISIGN="${TORV_MINISIGN}"
  TORV_SAMPLE_IMAGE_PATH="$<TARGET_PROPERTY:torv_sample_image,TORV_OUTPUT>")
if(TORV_BUILD_GUI)  # torv-station-demo is made with the window
  add_dependencies(torv_station_package_tests torv-station-demo)
  target_compile_definitions(torv_station_package_tests PRIVATE
    TORV_STATION_DEMO_PATH="$<TARGET_FILE:torv-station-demo>")
endif()

# Already current, verification and forced writes: units on the emulator, memory compared byte for byte.
torv_add_gtest(torv_station_current_tests LABEL e2e
  SOURCES station/station_current_test.cpp
  LIBS torv_station torv_sim nlohmann_json::nlohmann_json)
