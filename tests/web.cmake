# The station's web server: its pieces and the server on loopback with a stand-in station (unit),
# the server over a station on emulated devices (e2e), and the page in a real browser (web).
torv_add_gtest(web_unit_tests LABEL unit
  SOURCES web_unit_test.cpp
  LIBS torv_station_web torv_sim)

torv_add_gtest(web_station_tests LABEL e2e
  SOURCES web_station_test.cpp
  LIBS torv_station_web torv_sim)

# The browser tier's station: emulated devices, one faulty, served on loopback.
add_executable(web_station_fixture web/web_station_fixture.cpp)
target_link_libraries(web_station_fixture PRIVATE torv_station_web torv_station_demo torv_sim GTest::gtest torv_warnings)
target_include_directories(web_station_fixture PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
