# Checking a firmware package (signature and hashes, as a station does when it reads one) and the
# choice of a package per unit. Keys and signatures are made by the real minisign at start.
find_program(TORV_MINISIGN minisign)
torv_add_bench(package_bench SOURCES package_bench.cpp LIBS torv_package)
add_dependencies(package_bench torv_sample_image)
target_compile_definitions(package_bench PRIVATE
  TORV_MINISIGN="${TORV_MINISIGN}"
  TORV_SAMPLE_IMAGE_PATH="$<TARGET_PROPERTY:torv_sample_image,TORV_OUTPUT>")
