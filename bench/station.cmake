torv_add_bench(station_bench
  SOURCES station_bench.cpp
  LIBS torv_station torv_sim)

# An update from a signed package against the same update from the built-in image.
find_program(TORV_MINISIGN minisign)
torv_add_bench(station_package_bench
  SOURCES station_package_bench.cpp
  LIBS torv_station torv_sim torv_package)
target_compile_definitions(station_package_bench PRIVATE TORV_MINISIGN="${TORV_MINISIGN}")

# The check before the erase: a current unit, one that differs early and one that differs at the end,
# against the update without a check.
torv_add_bench(check_bench
  SOURCES check_bench.cpp
  LIBS torv_station torv_sim)
