# The station as a systemd service: its link to systemd without systemd (unit), the packaged unit as
# systemd-analyze reads it (unit), and the service tier: the built package in a QEMU guest booted
# with systemd as PID 1 (tests/service/).
torv_add_gtest(service_link_test LABEL unit
  SOURCES service_link_test.cpp
  LIBS torv_service_link torv_sim)

# The unit as systemd reads it: every directive known, the program found, the sandboxing accepted.
# The unit names /usr/bin/torv-station, which is not installed here: the check runs on a copy that
# names the built program.
find_program(TORV_SYSTEMD_ANALYZE systemd-analyze)
if(TORV_SYSTEMD_ANALYZE)
  add_test(NAME packaging_systemd_unit_verifies
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/service/verify-unit.sh ${TORV_SYSTEMD_ANALYZE}
            ${PROJECT_BINARY_DIR}/packaging/torv-station.service $<TARGET_FILE:torv-station>
            ${CMAKE_CURRENT_BINARY_DIR}/unit-verify)
  set_tests_properties(packaging_systemd_unit_verifies PROPERTIES LABELS unit)
endif()
