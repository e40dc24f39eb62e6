# Checks the built manual pages: man and groff format each without a warning (man --warnings, as
# lintian does), and a program's page names every long option its --help lists.
#
#   cmake -DMAN=<man> -DPAGES=<page.1.gz;...> [-DHELP_CHECKS=<program|page;...>] -P check_man_pages.cmake
foreach(var MAN PAGES)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_man_pages: -D${var}=... is required")
  endif()
endforeach()

foreach(page ${PAGES})
  get_filename_component(name "${page}" NAME)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_STDERR=1
            "${MAN}" --warnings -E UTF-8 -l "${page}"
    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(SEND_ERROR "${name}: man --warnings (status ${status}):\n${warnings}")
  elseif(NOT text MATCHES "NAME\n +[a-z-]+ +- +[^\n]")
    message(SEND_ERROR "${name}: no NAME line of the form 'program - description'")
  else()
    message(STATUS "${name}: formats without warnings")
  endif()
endforeach()

foreach(pair ${HELP_CHECKS})
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 program)
  list(GET pair 1 page)
  get_filename_component(name "${program}" NAME)
  execute_process(COMMAND "${program}" --help RESULT_VARIABLE status OUTPUT_VARIABLE help ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${name} --help failed (${status}): ${err}")
    continue()
  endif()
  # In ASCII, so that roff's \- comes out as '-'.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C MANWIDTH=200 "${MAN}" -E ascii -l "${page}"
    OUTPUT_VARIABLE text ERROR_QUIET)
  string(REGEX MATCHALL "--[a-z][a-z-]*" options "${help}")
  list(REMOVE_DUPLICATES options)
  foreach(option ${options})
    string(REGEX MATCH "${option}([^a-z-]|$)" found "${text}")
    if(found STREQUAL "")
      message(SEND_ERROR "${name}: --help lists ${option}, its manual page does not")
    endif()
  endforeach()
  list(LENGTH options count)
  message(STATUS "${name}: the manual page names all ${count} options of --help")
endforeach()
