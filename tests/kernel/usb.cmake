# The usb tier: the Linux backend, the udev watcher and whole updates over a real USB stack. Debian's
# kernel in QEMU plays both ends of the link: the dummy host controller (dummy_hcd) and a configfs
# HID gadget (usb_f_hid) with the emulated device behind /dev/hidgN. The guest's image is built by
# the same script as the kernel tier's, from the same packages.
if(NOT TARGET torv_guest_support)
  message(STATUS "usb tier: needs the kernel tier's guest support; not built")
  return()
endif()

# Gadgets with the emulator behind them and the uevent log; the service tier's guest links it too.
add_library(torv_usb_support STATIC kernel/usb_support.cpp)
target_link_libraries(torv_usb_support PUBLIC torv_guest_support PRIVATE torv_warnings)
torv_test_code(torv_usb_support)

add_executable(torv_usb_guest
  kernel/usb_stack_test.cpp
  kernel/usb_update_test.cpp
  kernel/usb_fault_test.cpp
  kernel/usb_udev_rules_test.cpp
  kernel/usb_station_support.cpp
  kernel/usb_station_test.cpp
  kernel/usb_side_by_side_test.cpp
  kernel/usb_package_test.cpp
)
target_link_libraries(torv_usb_guest PRIVATE torv_usb_support torv_station_cli torv_package_builtin torv_warnings)
torv_test_code(torv_usb_guest)
# The guest runs the station program as it is built (app/); the tier needs it in place. The package
# test signs with the real minisign, put into the guest beside it (the guest has no sample image
# file: that test starts from the built-in image).
add_dependencies(torv_usb_guest torv-station)
find_program(TORV_MINISIGN minisign)
if(NOT TORV_MINISIGN)
  message(FATAL_ERROR "usb tier: minisign not found (scripts/install-deps.sh installs Debian's minisign)")
endif()
target_compile_definitions(torv_usb_guest PRIVATE TORV_MINISIGN="/usr/bin/minisign" TORV_SAMPLE_IMAGE_PATH="")

add_test(NAME usb_stack
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/kernel/run-kernel-tier.sh
          --tier usb
          --guest $<TARGET_FILE:torv_usb_guest>
          --work ${CMAKE_BINARY_DIR}/usb-tier
          --cache ${CMAKE_BINARY_DIR}/guest-cache
          --rules ${PROJECT_BINARY_DIR}/packaging/70-torv-updater.rules
          --program $<TARGET_FILE:torv-station>
          --program ${TORV_MINISIGN}
          --limit 1320)
# It measures waits on real time, and the guest wants a whole core (see kernel.cmake: the guest
# tiers run side by side, one core each, apart from the other tiers). Whole updates at the chip's
# real pauses make up most of its time (the station has no faster clock); on a loaded host the
# guest's wall time stretches with the host's, so the limits are wide.
set_tests_properties(usb_stack PROPERTIES LABELS usb PROCESSORS 1 TIMEOUT 1500)
