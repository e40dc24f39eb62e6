# Fuzz targets: what a device, a patched program file, a ports file or a record's texts can hand
# us. The bodies (tests/fuzz/) are built into every tree; the replay test runs them over the seed
# corpus and every kept crash case.
# With TORV_FUZZ=ON (clang only) each body also becomes a libFuzzer program, torv_fuzz_<name>;
# scripts/fuzz.sh runs them.
add_library(torv_fuzz_bodies STATIC
  fuzz/check_failed.cpp
  fuzz/report_descriptor_fuzz.cpp
  fuzz/command_answers_fuzz.cpp
  fuzz/slot_reader_fuzz.cpp
  fuzz/hex_text_fuzz.cpp
  fuzz/update_record_fuzz.cpp
  fuzz/ports_text_fuzz.cpp
  fuzz/package_reader_fuzz.cpp
)
target_include_directories(torv_fuzz_bodies PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(torv_fuzz_bodies PUBLIC torv_platform torv_link torv_update torv_slot_format
  torv_station torv_station_cli torv_outside_text torv_package PRIVATE torv_warnings)

torv_add_gtest(torv_fuzz_replay_test LABEL unit SOURCES fuzz/replay_test.cpp LIBS torv_fuzz_bodies)
target_compile_definitions(torv_fuzz_replay_test PRIVATE TORV_FUZZ_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fuzz")

if(TORV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TORV_FUZZ needs clang++ (libFuzzer)")
  endif()
  add_custom_target(torv_fuzzers)
  foreach(entry report_descriptor:ReportDescriptor command_answers:CommandAnswers slot_reader:SlotReader
                hex_text:HexText update_record:UpdateRecordLine ports_text:PortsText
                package_reader:PackageReader)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 body)
    add_executable(torv_fuzz_${name} fuzz/libfuzzer_entry.cpp)
    target_compile_definitions(torv_fuzz_${name} PRIVATE TORV_FUZZ_BODY=${body})
    target_compile_options(torv_fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(torv_fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(torv_fuzz_${name} PRIVATE torv_fuzz_bodies torv_warnings)
    add_dependencies(torv_fuzzers torv_fuzz_${name})
  endforeach()
endif()
