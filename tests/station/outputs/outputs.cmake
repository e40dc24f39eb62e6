# The station's result outputs: result hooks (programs run on real record logs) and signed webhooks
# (a real receiver on loopback, in Python, checking each signature with its own hmac; HTTPS with a
# CA the test makes with the openssl tool).
find_package(nlohmann_json 3 REQUIRED)
add_executable(torv_outputs_probe support/outputs_probe.cpp)
target_link_libraries(torv_outputs_probe PRIVATE torv_station torv_warnings)
target_include_directories(torv_outputs_probe PRIVATE ${PROJECT_SOURCE_DIR})

torv_add_gtest(station_outputs_tests LABEL unit
  SOURCES station/outputs/station_outputs_test.cpp
  LIBS torv_station nlohmann_json::nlohmann_json)
add_dependencies(station_outputs_tests torv_outputs_probe)
target_compile_definitions(station_outputs_tests PRIVATE TORV_OUTPUTS_PROBE="$<TARGET_FILE:torv_outputs_probe>")

find_program(TORV_PYTHON3 python3 HINTS /usr/bin)
find_program(TORV_OPENSSL openssl)
if(TORV_PYTHON3 AND TORV_OPENSSL)
  torv_add_gtest(station_webhook_tests LABEL web
    SOURCES station/outputs/station_webhook_test.cpp
    LIBS torv_station torv_sim nlohmann_json::nlohmann_json)
  add_dependencies(station_webhook_tests torv_outputs_probe)
  target_compile_definitions(station_webhook_tests PRIVATE TORV_OUTPUTS_PROBE="$<TARGET_FILE:torv_outputs_probe>"
    TORV_PYTHON3="${TORV_PYTHON3}" TORV_OPENSSL="${TORV_OPENSSL}"
    TORV_WEBHOOK_RECEIVER="${CMAKE_CURRENT_SOURCE_DIR}/support/webhook_receiver.py")
else()
  message(STATUS "webhook tests left out: no python3 or openssl (scripts/install-deps.sh)")
endif()

torv_add_gtest(station_outputs_cli_tests LABEL unit
  SOURCES app/station/station_outputs_cli_test.cpp
  LIBS torv_station_cli)
