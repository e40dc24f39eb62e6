# What the build generates for installation: the udev rules, the desktop entry and the icon
# bitmaps (packaging/CMakeLists.txt); and the README's table of the operator's messages.
set(torv_packaging_dir ${PROJECT_BINARY_DIR}/packaging)
set(torv_packaging_scratch ${CMAKE_CURRENT_BINARY_DIR}/packaging_scratch)
file(MAKE_DIRECTORY ${torv_packaging_scratch})

torv_add_gtest(packaging_udev_rules_test LABEL unit
  SOURCES packaging/packaging_udev_rules_test.cpp
  LIBS torv_config)
target_compile_definitions(packaging_udev_rules_test PRIVATE
  TORV_UDEV_RULES_PATH="${torv_packaging_dir}/70-torv-updater.rules"
  TORV_SERVICE_GROUP="${TORV_SERVICE_ACCOUNT}"
  TORV_UDEV_RULES_SCRIPT="${PROJECT_SOURCE_DIR}/cmake/UdevRules.cmake"
  TORV_CMAKE_COMMAND="${CMAKE_COMMAND}"
  TORV_PACKAGING_SCRATCH_DIR="${torv_packaging_scratch}"
  TORV_README_PATH="${PROJECT_SOURCE_DIR}/README.md"
  TORV_MESSAGES_HEADER_PATH="${PROJECT_SOURCE_DIR}/update/messages.h")

if(TORV_BUILD_GUI)
  target_compile_definitions(packaging_udev_rules_test PRIVATE
    TORV_DESKTOP_ENTRY_PATH="${torv_packaging_dir}/torv-updater.desktop")

  torv_add_gtest(packaging_icon_test LABEL gui
    SOURCES ui/ui_test_main.cpp packaging/packaging_icon_test.cpp
    LIBS torv_ui)
  add_dependencies(packaging_icon_test torv_icon_pngs)
  target_compile_definitions(packaging_icon_test PRIVATE TORV_ICON_DIR="${torv_packaging_dir}/icons")

  # The desktop entry as the desktop's own validator sees it (desktop-file-utils; CI installs it).
  find_program(TORV_DESKTOP_FILE_VALIDATE desktop-file-validate)
  if(TORV_DESKTOP_FILE_VALIDATE)
    add_test(NAME packaging_desktop_entry_validates
      COMMAND ${TORV_DESKTOP_FILE_VALIDATE} ${torv_packaging_dir}/torv-updater.desktop)
    set_tests_properties(packaging_desktop_entry_validates PROPERTIES LABELS unit)
  endif()
endif()

# The installed programs as built: hardened in the build types that are hardened.
if(CMAKE_BUILD_TYPE IN_LIST TORV_HARDENED_CONFIGS)
  find_program(TORV_READELF readelf REQUIRED)
  set(torv_hardened_programs $<TARGET_FILE:torv-customize> $<TARGET_FILE:torv-package> $<TARGET_FILE:torv-station>)
  set(torv_fortified_calls OFF)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(torv_fortified_calls ON)
  endif()
  if(TORV_BUILD_GUI)
    list(APPEND torv_hardened_programs $<TARGET_FILE:torv-updater> $<TARGET_FILE:torv-updater-demo>
      $<TARGET_FILE:torv-station-demo>)
  endif()
  add_test(NAME packaging_programs_are_hardened
    COMMAND ${CMAKE_COMMAND} -DREADELF=${TORV_READELF} "-DPROGRAMS=${torv_hardened_programs}"
            -DFORTIFIED_CALLS=${torv_fortified_calls}
            -P ${PROJECT_SOURCE_DIR}/packaging/check_hardening.cmake)
  set_tests_properties(packaging_programs_are_hardened PROPERTIES LABELS unit)
endif()

# The manual pages as installed (gzip), and every option a program's --help lists in its page.
find_program(TORV_MAN man)
if(TORV_MAN)
  set(torv_man_dir ${torv_packaging_dir}/man)
  file(GLOB torv_man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/*.1.in)
  set(torv_man_pages "")
  foreach(source ${torv_man_sources})
    get_filename_component(page ${source} NAME_WE)
    if(TORV_BUILD_GUI OR page MATCHES "^torv-(customize|package|station)$")
      list(APPEND torv_man_pages ${torv_man_dir}/${page}.1.gz)
    endif()
  endforeach()
  set(torv_man_help_checks "$<TARGET_FILE:torv-customize>|${torv_man_dir}/torv-customize.1.gz"
    "$<TARGET_FILE:torv-package>|${torv_man_dir}/torv-package.1.gz"
    "$<TARGET_FILE:torv-station>|${torv_man_dir}/torv-station.1.gz")
  if(TORV_BUILD_GUI)
    foreach(program torv-updater torv-updater-demo torv-station-demo)
      list(APPEND torv_man_help_checks "$<TARGET_FILE:${program}>|${torv_man_dir}/${program}.1.gz")
    endforeach()
  endif()
  add_test(NAME packaging_man_pages
    COMMAND ${CMAKE_COMMAND} -DMAN=${TORV_MAN} "-DPAGES=${torv_man_pages}"
            "-DHELP_CHECKS=${torv_man_help_checks}"
            -P ${PROJECT_SOURCE_DIR}/packaging/check_man_pages.cmake)
  set_tests_properties(packaging_man_pages PROPERTIES LABELS unit)
endif()
