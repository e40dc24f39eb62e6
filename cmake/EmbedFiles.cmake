# Building small files (a web page's HTML, CSS and script) into a program.
#
# Included from a CMakeLists.txt, this file provides
#   torv_embed_files(OUTPUT <cpp> FILES <url> <file> [<url> <file> ...])
# a rule that writes <cpp> at build time, defining torv::EMBEDDED_FILES (torv::EmbeddedFile, from
# app/station/web/embedded_files.h) with each file's bytes under its URL path and a content type
# taken from its extension. Run as a script it writes the source:
#   cmake -DTORV_EMBED_FILES=<url>|<file>|... -DTORV_EMBED_OUTPUT=<cpp> -P EmbedFiles.cmake

cmake_policy(SET CMP0007 NEW)  # script mode: list() keeps empty elements, as in a project
set(TORV_EMBED_FILES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(torv_embed_files)
  cmake_parse_arguments(E "" "OUTPUT" "FILES" ${ARGN})
  set(inputs "")
  set(pairs "")
  list(LENGTH E_FILES count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET E_FILES ${i} url)
    list(GET E_FILES ${j} file)
    list(APPEND inputs "${file}")
    string(APPEND pairs "${url}|${file}|")
  endforeach()
  add_custom_command(
    OUTPUT "${E_OUTPUT}"
    COMMAND "${CMAKE_COMMAND}" "-DTORV_EMBED_FILES=${pairs}" "-DTORV_EMBED_OUTPUT=${E_OUTPUT}"
            -P "${TORV_EMBED_FILES_SCRIPT}"
    DEPENDS ${inputs} "${TORV_EMBED_FILES_SCRIPT}"
    COMMENT "Embedding the web page's files"
    VERBATIM)
endfunction()

function(torv_write_embedded_files pairs output)
  string(REPLACE "|" ";" items "${pairs}")
  list(FILTER items EXCLUDE REGEX "^$")
  list(LENGTH items count)
  math(EXPR last "${count} - 1")
  set(arrays "")
  set(table "")
  set(index 0)
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET items ${i} url)
    list(GET items ${j} file)
    if(file MATCHES "\\.html$")
      set(type "text/html; charset=utf-8")
    elseif(file MATCHES "\\.css$")
      set(type "text/css; charset=utf-8")
    elseif(file MATCHES "\\.js$")
      set(type "text/javascript; charset=utf-8")
    elseif(file MATCHES "\\.svg$")
      set(type "image/svg+xml")
    else()
      message(FATAL_ERROR "EmbedFiles: no content type known for ${file}")
    endif()
    file(READ "${file}" hex HEX)
    file(SIZE "${file}" size)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REPEAT "0x..," 16 line)  # CMake's expressions have no {n}
    string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
    string(APPEND arrays "const unsigned char FILE_${index}[] = {\n  ${bytes}0x00};\n")
    string(APPEND table "    {\"${url}\", \"${type}\", {reinterpret_cast<const char*>(FILE_${index}), ${size}}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(WRITE "${output}.tmp"
    "// Generated at build time by cmake/EmbedFiles.cmake; do not edit.\n"
    "#include \"app/station/web/embedded_files.h\"\n\n"
    "namespace torv {\nnamespace {\n\n${arrays}\n}  // namespace\n\n"
    "const std::array<EmbeddedFile, ${index}> EMBEDDED_FILES = {{\n${table}}};\n\n"
    "}  // namespace torv\n")
  file(COPY_FILE "${output}.tmp" "${output}" ONLY_IF_DIFFERENT)
  file(REMOVE "${output}.tmp")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED TORV_EMBED_FILES OR NOT DEFINED TORV_EMBED_OUTPUT)
    message(FATAL_ERROR "usage: cmake -DTORV_EMBED_FILES=<url>|<file>|... -DTORV_EMBED_OUTPUT=<cpp> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  torv_write_embedded_files("${TORV_EMBED_FILES}" "${TORV_EMBED_OUTPUT}")
endif()
