# The record forwarder: its pieces alone, then against a PostgreSQL server that each test starts for
# itself (the db tier; scripts/install-deps.sh --db-tests installs the server).
torv_add_gtest(record_forwarder_unit_tests LABEL unit
  SOURCES station/records/record_forwarder_unit_test.cpp
  LIBS torv_record_forwarder)

find_program(TORV_PG_INITDB initdb PATHS /usr/lib/postgresql/15/bin NO_DEFAULT_PATH)
if(TORV_PG_INITDB)
  get_filename_component(torv_pg_bin ${TORV_PG_INITDB} DIRECTORY)
  torv_add_gtest(record_forwarder_db_tests LABEL db
    SOURCES station/records/record_forwarder_db_test.cpp support/pg_server.cpp
    LIBS torv_record_forwarder)
  # The template data directory is made once per build tree by the first test that needs it.
  # torv-station --create-schema, as the database's owner runs it.
  add_dependencies(record_forwarder_db_tests torv-station)
  target_compile_definitions(record_forwarder_db_tests PRIVATE TORV_PG_BIN="${torv_pg_bin}"
    TORV_PG_TEMPLATE="${CMAKE_CURRENT_BINARY_DIR}/pg-template" TORV_STATION_PATH="$<TARGET_FILE:torv-station>")
  # The station with its forwarder, on emulated devices.
  torv_add_gtest(station_db_tests LABEL db
    SOURCES station/records/station_db_test.cpp support/pg_server.cpp
    LIBS torv_station torv_sim)
  target_compile_definitions(station_db_tests PRIVATE TORV_PG_BIN="${torv_pg_bin}"
    TORV_PG_TEMPLATE="${CMAKE_CURRENT_BINARY_DIR}/pg-template")
  if(TORV_BUILD_GUI)
    # The demo's headless lines and summary with a database.
    add_dependencies(station_db_tests torv-station-demo)
    target_compile_definitions(station_db_tests PRIVATE TORV_STATION_DEMO_PATH="$<TARGET_FILE:torv-station-demo>")
  endif()
else()
  # Never left out in silence: the tier is there, and fails with what it lacks.
  set(torv_db_lacks "db tier: cannot run here: no PostgreSQL 15 server (scripts/install-deps.sh --db-tests)")
  message(STATUS "${torv_db_lacks}")
  add_test(NAME DbTier.CanRun COMMAND sh -c "echo '${torv_db_lacks}' >&2; exit 1")
  set_tests_properties(DbTier.CanRun PROPERTIES LABELS db)
endif()
