find_package(Threads REQUIRED)
torv_add_gtest(report_descriptor_test LABEL unit
  SOURCES platform/report_descriptor_test.cpp
  LIBS torv_platform)
torv_add_gtest(linux_hid_platform_test LABEL unit
  SOURCES platform/linux_hid_platform_test.cpp
  LIBS torv_platform Threads::Threads)
torv_add_gtest(real_clock_test LABEL unit
  SOURCES platform/real_clock_test.cpp
  LIBS torv_platform Threads::Threads)
