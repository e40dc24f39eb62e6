# The update engine on the device emulator, with virtual time.
torv_add_gtest(torv_engine_tests LABEL e2e
  SOURCES connection_test.cpp update_flow_test.cpp
  LIBS torv_update torv_sim)
