# The update engine on the device emulator, with virtual time.
torv_add_gtest(torv_engine_tests LABEL e2e
  SOURCES update/connection_test.cpp update/update_flow_test.cpp
  LIBS torv_update torv_sim)
