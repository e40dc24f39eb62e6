# The result outputs: an update's wall time beside a stalled receiver and a hanging hook, and a
# backlog posted to the tests' Python receiver.
find_program(TORV_BENCH_PYTHON3 python3 HINTS /usr/bin)
if(TORV_BENCH_PYTHON3)
  torv_add_bench(outputs_bench
    SOURCES outputs_bench.cpp
    LIBS torv_station torv_sim)
  target_compile_definitions(outputs_bench PRIVATE TORV_PYTHON3="${TORV_BENCH_PYTHON3}"
    TORV_WEBHOOK_RECEIVER="${PROJECT_SOURCE_DIR}/tests/support/webhook_receiver.py")
endif()
