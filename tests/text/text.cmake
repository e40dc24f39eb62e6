# Text from outside through every output of the station.
torv_add_gtest(outside_text_test LABEL unit
  SOURCES text/outside_text_test.cpp
  LIBS torv_station_cli)
