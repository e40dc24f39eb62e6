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

# torv-updater --list-devices, on the emulated bus.
torv_add_gtest(app_device_listing_test LABEL unit
  SOURCES app/app_device_listing_test.cpp
  LIBS torv_device_listing torv_sim)

# A slot's promises: results after records, units held elsewhere, swaps, drops, idle.
torv_add_gtest(torv_station_slot_tests LABEL e2e
  SOURCES station/station_slot_test.cpp
  LIBS torv_station torv_sim)

# The settings file beside the ports file.
torv_add_gtest(torv_station_settings_tests LABEL unit
  SOURCES app/station/station_settings_test.cpp
  LIBS torv_station_cli torv_sim)
