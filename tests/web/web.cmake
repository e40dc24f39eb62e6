# The station's web server: its pieces and the server on loopback with a stand-in station (unit),
# the server over a station on emulated devices (e2e), and the page in a real browser (web).
torv_add_gtest(web_unit_tests LABEL unit
  SOURCES web/web_unit_test.cpp
  LIBS torv_station_web torv_sim)

torv_add_gtest(web_station_tests LABEL e2e
  SOURCES web/web_station_test.cpp
  LIBS torv_station_web torv_sim)

# The browser tier's station: emulated devices, one faulty, served on loopback.
add_executable(web_station_fixture web/web_station_fixture.cpp)
target_link_libraries(web_station_fixture PRIVATE torv_station_web torv_station_demo torv_sim GTest::gtest torv_warnings)
target_include_directories(web_station_fixture PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)

# The page in headless Chromium (label web): puppeteer-core, pinned in tests/web/package-lock.json,
# installed by `npm ci` into the build tree (no browser download: it drives Debian's chromium).
# The screenshot lands in the build tree; scripts/web-screenshot.sh copies it to docs/.
find_program(TORV_NODE node)
find_program(TORV_NPM npm)
find_program(TORV_CHROMIUM chromium)
if(TORV_NODE AND TORV_NPM AND TORV_CHROMIUM)
  set(torv_web_dir ${CMAKE_CURRENT_BINARY_DIR}/web-page)
  foreach(file package.json package-lock.json station_page.test.mjs)
    configure_file(web/${file} ${torv_web_dir}/${file} COPYONLY)
  endforeach()
  add_test(NAME WebPage.InstallDriver COMMAND ${TORV_NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${torv_web_dir})
  set_tests_properties(WebPage.InstallDriver PROPERTIES FIXTURES_SETUP torv_web_driver LABELS web
    ENVIRONMENT "PUPPETEER_SKIP_DOWNLOAD=1")
  add_test(NAME WebPage.InChromium COMMAND ${TORV_NODE} --test station_page.test.mjs
    WORKING_DIRECTORY ${torv_web_dir})
  set_tests_properties(WebPage.InChromium PROPERTIES FIXTURES_REQUIRED torv_web_driver LABELS web TIMEOUT 600
    ENVIRONMENT "TORV_WEB_FIXTURE=$<TARGET_FILE:web_station_fixture>;TORV_CHROMIUM=${TORV_CHROMIUM};TORV_WEB_SCREENSHOT=${torv_web_dir}/torv-station-web.png")
else()
  # Never left out in silence: the tier is there, and fails with what it lacks.
  set(torv_web_lacks "web tier: cannot run here: node, npm and chromium are needed (scripts/install-deps.sh --web-tests)")
  message(STATUS "${torv_web_lacks}")
  add_test(NAME WebTier.CanRun COMMAND sh -c "echo '${torv_web_lacks}' >&2; exit 1")
  set_tests_properties(WebTier.CanRun PROPERTIES LABELS web)
endif()
