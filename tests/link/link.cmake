torv_add_gtest(torv_link_tests LABEL unit
  SOURCES link/device_link_test.cpp link/command_reports_test.cpp
  LIBS torv_link)
