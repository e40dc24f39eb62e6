torv_add_bench(station_bench
  SOURCES station_bench.cpp
  LIBS torv_station torv_sim)
