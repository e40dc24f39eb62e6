# The kernel tier: the Linux backend, libudev, the device watcher and whole updates against a real
# kernel HID stack. The host kernel has no uhid, so one CTest test boots Debian's kernel in QEMU with
# an initramfs holding the guest program below, and passes when the guest reports success. The
# guest program is built here with the rest and runs only inside the guest.
find_package(Qt6 COMPONENTS Core QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TORV_KERNEL_UDEV REQUIRED IMPORTED_TARGET libudev)

# Trees that never boot a guest (the sanitizer and second-compiler trees) leave the guest tiers out.
option(TORV_BUILD_GUEST_TIERS "Build the kernel, usb and service tiers' guest programs and tests" ON)
if(NOT TORV_BUILD_GUEST_TIERS)
  return()
endif()
if(NOT Qt6Core_FOUND OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  message(STATUS "kernel tier: needs Qt 6 Core on x86-64; not built")
  return()
endif()

# The real tool's udev watcher, built on Qt Core alone: the guest has no use for Widgets and its
# libraries would only swell the initramfs.
add_library(torv_kernel_watcher STATIC
  ${PROJECT_SOURCE_DIR}/ui/device_watcher.h
  ${PROJECT_SOURCE_DIR}/ui/udev_device_watcher.h
  ${PROJECT_SOURCE_DIR}/ui/udev_device_watcher.cpp
)
set_target_properties(torv_kernel_watcher PROPERTIES AUTOMOC ON)
target_include_directories(torv_kernel_watcher PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(torv_kernel_watcher PUBLIC Qt6::Core torv_platform PRIVATE PkgConfig::TORV_KERNEL_UDEV torv_warnings)

# What both guest programs share: the helpers, the udev rules checks and main().
add_library(torv_guest_support STATIC
  kernel/guest_support.cpp
  kernel/guest_udev.cpp
)
target_include_directories(torv_guest_support PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(torv_guest_support PUBLIC torv_update torv_sim torv_sim_kernel torv_kernel_watcher
  PkgConfig::TORV_KERNEL_UDEV Qt6::Core GTest::gtest PRIVATE torv_warnings)
torv_test_code(torv_guest_support)

add_executable(torv_kernel_guest
  kernel/guest_hid_test.cpp
  kernel/guest_watcher_test.cpp
  kernel/guest_update_test.cpp
  kernel/guest_stress_test.cpp
  kernel/guest_udev_rules_test.cpp
)
target_link_libraries(torv_kernel_guest PRIVATE torv_guest_support torv_warnings)
torv_test_code(torv_kernel_guest)

add_test(NAME kernel_hid_stack
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/kernel/run-kernel-tier.sh
          --guest $<TARGET_FILE:torv_kernel_guest>
          --tier kernel
          --work ${CMAKE_BINARY_DIR}/kernel-tier
          --cache ${CMAKE_BINARY_DIR}/guest-cache
          --rules ${PROJECT_BINARY_DIR}/packaging/70-torv-updater.rules)
# The guest has one virtual processor, which wants a whole core: the guest tiers run side by side
# (scripts/run-tests.sh runs them in a step of their own, two at a time on two cores), never beside
# the other tiers' tests.
set_tests_properties(kernel_hid_stack PROPERTIES LABELS kernel PROCESSORS 1 TIMEOUT 900)
