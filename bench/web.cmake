torv_add_bench(web_bench
  SOURCES web_bench.cpp
  LIBS torv_station_web torv_station torv_sim)
