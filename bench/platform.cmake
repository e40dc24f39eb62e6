torv_add_bench(report_descriptor_bench
  SOURCES report_descriptor_bench.cpp
  LIBS torv_platform)
