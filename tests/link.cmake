torv_add_gtest(torv_link_tests LABEL unit
  SOURCES device_link_test.cpp command_reports_test.cpp
  LIBS torv_link)
