# The single-fault sweep on the emulator. The default run takes a sample of the command positions;
# TORV_FAULT_SWEEP=full in the environment makes the same tests take every position (CI does).
torv_add_gtest(torv_fault_sweep_tests LABEL e2e
  SOURCES update/fault_sweep_test.cpp
  LIBS torv_update torv_sim)
