torv_add_bench(link_bench
  SOURCES link_bench.cpp alloc_counter.cpp
  LIBS torv_link torv_sim)
torv_add_bench(update_bench
  SOURCES update_bench.cpp
  LIBS torv_update torv_sim)
