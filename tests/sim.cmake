# The device emulator, tested on its own (virtual time, no engine).
torv_add_gtest(sim_clock_test LABEL unit
  SOURCES sim_clock_test.cpp
  LIBS torv_sim)
torv_add_gtest(sim_device_test LABEL unit
  SOURCES sim_device_test.cpp
  LIBS torv_sim)
torv_add_gtest(sim_platform_test LABEL unit
  SOURCES sim_platform_test.cpp
  LIBS torv_sim Threads::Threads)
torv_add_gtest(sim_fault_test LABEL unit
  SOURCES sim_fault_test.cpp
  LIBS torv_sim)
torv_add_gtest(sim_alloc_test LABEL unit
  SOURCES sim_alloc_test.cpp
  LIBS torv_sim)
