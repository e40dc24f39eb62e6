# Building the firmware image into the program.
#
# Included from a CMakeLists.txt, this file provides
#   torv_check_firmware_image(<file>)         stop with an error unless <file> holds 32768 bytes
#   torv_embed_image(INPUT <file> OUTPUT <cpp>) rule that turns <file> into a C++ source defining
#                                              torv::detail::EMBEDDED_PROGRAM_RECORD (image/program_record.h)
# Run as a script, it does the same at build time, so a file changed after configuring is caught:
#   cmake -DTORV_EMBED_INPUT=<file> [-DTORV_EMBED_OUTPUT=<cpp>] -P EmbedImage.cmake
# Without TORV_EMBED_OUTPUT it only checks the file.

set(TORV_EMBEDDED_IMAGE_SIZE 32768)
set(TORV_EMBED_IMAGE_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(torv_check_firmware_image file)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "Firmware image '${file}' does not exist (or is not a file); "
      "TORV_FIRMWARE_IMAGE must name a file of exactly ${TORV_EMBEDDED_IMAGE_SIZE} bytes.")
  endif()
  file(SIZE "${file}" size)
  if(NOT size EQUAL TORV_EMBEDDED_IMAGE_SIZE)
    message(FATAL_ERROR "Firmware image '${file}' is ${size} bytes; "
      "TORV_FIRMWARE_IMAGE must name a file of exactly ${TORV_EMBEDDED_IMAGE_SIZE} bytes.")
  endif()
endfunction()

function(torv_write_image_source input output)
  file(READ "${input}" hex HEX)
  # 16 bytes per line, each as 0x.., so the result reads like a hex dump.
  string(REGEX REPLACE "(................................)" "  \\1\n" lines "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," lines "${lines}")
  # The image goes in the program record (image/program_record.h) behind the identity of the build,
  # so that torv-package can take both from a program file.
  file(WRITE "${output}.tmp"
    "// Generated at build time from ${input}; do not edit.\n"
    "#include <cstdint>\n\n"
    "#include \"image/program_record.h\"\n"
    "#include \"torv/identifiers.h\"\n\n"
    "namespace torv::detail {\n\n"
    "extern const ProgramRecord EMBEDDED_PROGRAM_RECORD;\n"
    "[[gnu::used]] alignas(4) const ProgramRecord EMBEDDED_PROGRAM_RECORD = {\n"
    "  MakeProgramRecordMarker(),\n"
    "  MakeProgramRecordIdentity({PRODUCT_VID, PRODUCT_PID, CHIP_VID, LOADER_PID, UPDATE_PID_A, UPDATE_PID_B,\n"
    "                             EXPECTED_CHIP_ID, EXPECTED_CHIP_REV, DEFAULT_CUSTOMER_ID, PROGRAM_MEMORY_MTP}),\n"
    "  {\n${lines}}};\n\n"
    "}  // namespace torv::detail\n")
  # Leave an unchanged source alone so the library is not recompiled for nothing.
  file(COPY_FILE "${output}.tmp" "${output}" ONLY_IF_DIFFERENT)
  file(REMOVE "${output}.tmp")
endfunction()

function(torv_embed_image)
  cmake_parse_arguments(E "" "INPUT;OUTPUT" "" ${ARGN})
  add_custom_command(
    OUTPUT "${E_OUTPUT}"
    COMMAND "${CMAKE_COMMAND}" "-DTORV_EMBED_INPUT=${E_INPUT}" "-DTORV_EMBED_OUTPUT=${E_OUTPUT}"
            -P "${TORV_EMBED_IMAGE_SCRIPT}"
    DEPENDS "${E_INPUT}" "${TORV_EMBED_IMAGE_SCRIPT}"
    COMMENT "Embedding firmware image ${E_INPUT}"
    VERBATIM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED TORV_EMBED_INPUT)
    message(FATAL_ERROR "usage: cmake -DTORV_EMBED_INPUT=<file> [-DTORV_EMBED_OUTPUT=<cpp>] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  torv_check_firmware_image("${TORV_EMBED_INPUT}")
  if(DEFINED TORV_EMBED_OUTPUT)
    torv_write_image_source("${TORV_EMBED_INPUT}" "${TORV_EMBED_OUTPUT}")
  endif()
endif()
