# The record forwarder into a local PostgreSQL server of its own (the server the db tier uses).
find_program(TORV_PG_INITDB initdb PATHS /usr/lib/postgresql/15/bin NO_DEFAULT_PATH)
if(TORV_PG_INITDB)
  get_filename_component(torv_pg_bin ${TORV_PG_INITDB} DIRECTORY)
  torv_add_bench(record_forwarder_bench
    SOURCES record_forwarder_bench.cpp ${PROJECT_SOURCE_DIR}/tests/support/pg_server.cpp
    LIBS torv_station torv_sim)
  target_include_directories(record_forwarder_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(record_forwarder_bench PRIVATE TORV_PG_BIN="${torv_pg_bin}"
    TORV_PG_TEMPLATE="${CMAKE_CURRENT_BINARY_DIR}/pg-template")
endif()
