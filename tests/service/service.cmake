# The station as a systemd service: its link to systemd without systemd (unit), the packaged unit as
# systemd-analyze reads it (unit), and the service tier: the built package in a QEMU guest booted
# with systemd as PID 1 (tests/service/).
torv_add_gtest(service_link_test LABEL unit
  SOURCES app/station/service_link_test.cpp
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

# The service tier: one CTest test boots Debian's kernel in QEMU with a Debian root (mmdebstrap) as
# the initramfs and systemd as PID 1, installs the package made from this build tree, and runs the
# guest program below as a unit of that systemd. It drives four emulated devices through the usb
# tier's gadget front on dummy_hcd's four ports.
if(NOT TARGET torv_guest_support)
  message(STATUS "service tier: needs the kernel tier's guest support; not built")
  return()
endif()
add_executable(torv_service_guest service/service_support.cpp service/service_tier_test.cpp)
target_include_directories(torv_service_guest PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(torv_service_guest PRIVATE torv_usb_support torv_warnings)
torv_test_code(torv_service_guest)

add_test(NAME service_station
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/service/run-service-tier.sh
          --guest $<TARGET_FILE:torv_service_guest>
          --work ${CMAKE_BINARY_DIR}/service-tier
          --cache ${CMAKE_BINARY_DIR}/guest-cache
          --build ${CMAKE_BINARY_DIR}
          --limit 2400)
# The guest wants a whole core, and the station's updates run on real time (see kernel.cmake: the
# guest tiers run side by side, one core each, apart from the other tiers).
set_tests_properties(service_station PROPERTIES LABELS service PROCESSORS 1 TIMEOUT 3000)
