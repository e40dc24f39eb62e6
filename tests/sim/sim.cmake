# The device emulator, tested on its own (virtual time, no engine).
torv_add_gtest(sim_clock_test LABEL unit
  SOURCES sim/sim_clock_test.cpp
  LIBS torv_sim)
torv_add_gtest(sim_device_test LABEL unit
  SOURCES sim/sim_device_test.cpp
  LIBS torv_sim)
torv_add_gtest(sim_platform_test LABEL unit
  SOURCES sim/sim_platform_test.cpp
  LIBS torv_sim Threads::Threads)
torv_add_gtest(sim_fault_test LABEL unit
  SOURCES sim/sim_fault_test.cpp
  LIBS torv_sim)
# It counts allocations with its own operator new, which clang's static TSan runtime defines too.
if(NOT TORV_SANITIZE STREQUAL "thread")
  torv_add_gtest(sim_alloc_test LABEL unit
    SOURCES sim/sim_alloc_test.cpp
    LIBS torv_sim)
endif()
