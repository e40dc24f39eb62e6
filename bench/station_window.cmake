if(TORV_BUILD_GUI)
  torv_add_bench(station_window_bench
    SOURCES station_window_bench.cpp
    LIBS torv_station_ui torv_sim)
endif()
