# Round trip of torv-customize on a real built program: patch copies of PROGRAM, run them, and
# check what they report. PROGRAM itself must come out byte for byte unchanged.
#
#   cmake -DPROGRAM=<program> -DTOOL=<torv-customize> -DWORK_DIR=<scratch dir>
#         -DDEFAULT_CUSTOMER_ID=0x.... [-DPROGRAM_ARGS=<args;...>]
#         [-DDEFAULT_TITLE=<text>] -P check_customized_program.cmake
#
# PROGRAM, run with PROGRAM_ARGS, must print its customization values as lines
#   title=<CustomizedTitle()>
#   customer_id=<CustomizedCustomerIdText()>
# (other lines are ignored) and exit with status 0.

foreach(var PROGRAM TOOL WORK_DIR DEFAULT_CUSTOMER_ID)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_customized_program: -D${var}=... is required")
  endif()
endforeach()
if(NOT DEFINED DEFAULT_TITLE)
  set(DEFAULT_TITLE "Veltro-D FirmwareUpdater v1.8")
endif()

# DEFAULT_CUSTOMER_ID as the program shows it: four upper-case hexadecimal digits.
math(EXPR default_id "${DEFAULT_CUSTOMER_ID}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" default_id "${default_id}")
string(TOUPPER "${default_id}" default_id)
string(LENGTH "${default_id}" length)
while(length LESS 4)
  string(PREPEND default_id "0")
  string(LENGTH "${default_id}" length)
endwhile()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(SHA256 "${PROGRAM}" program_hash)

function(check_program label path expected_title expected_id)
  execute_process(COMMAND "${path}" ${PROGRAM_ARGS}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(title "<missing>")
  set(id "<missing>")
  if(out MATCHES "(^|\n)title=([^\n]*)")
    set(title "${CMAKE_MATCH_2}")
  endif()
  if(out MATCHES "(^|\n)customer_id=([^\n]*)")
    set(id "${CMAKE_MATCH_2}")
  endif()
  if(NOT status EQUAL 0 OR NOT title STREQUAL expected_title OR NOT id STREQUAL expected_id)
    message(SEND_ERROR "${label}: expected title '${expected_title}' and customer id '${expected_id}', "
      "got status ${status}, title '${title}', customer id '${id}'\nstdout:\n${out}\nstderr:\n${err}")
  else()
    message(STATUS "${label}: title '${title}', customer id ${id}")
  endif()
endfunction()

function(customize label expected_title expected_id)
  set(out "${WORK_DIR}/${label}")
  execute_process(COMMAND "${TOOL}" ${ARGN} "${PROGRAM}" "${out}"
    RESULT_VARIABLE status OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${label}: torv-customize ${ARGN} failed (${status}):\n${stdout}${stderr}")
    return()
  endif()
  check_program("${label}" "${out}" "${expected_title}" "${expected_id}")
endfunction()

# 60 characters, spaces, and 'Z' (the default key: a zero byte once scrambled).
set(title_60 "Zeta Audio Line Updater - Customer Build 0042 ~ QA Station Z")

check_program(unpatched "${PROGRAM}" "${DEFAULT_TITLE}" "${default_id}")
customize(both "${title_60}" "00AB" --title "${title_60}" --customer-id 0x00AB)
customize(zero_id "Line 3" "0000" --title "Line 3" --customer-id 0)
customize(title_only "Acme Audio" "${default_id}" --title "Acme Audio")
customize(customer_only "${DEFAULT_TITLE}" "FFFF" --customer-id ffff)
# UTF-8, values joined to their options: 15 characters in 20 bytes.
customize(utf8 "Grüße – Linie 3" "0ABC" "--title=Grüße – Linie 3" --customer-id=abc)
# 51 characters in exactly the slot's 60 bytes.
set(title_utf8_60 "Prüfplatz Ω – Linie 3 – Kunde 0042 – Halle 7 Süd, T")
customize(utf8_60_bytes "${title_utf8_60}" "${default_id}" --title "${title_utf8_60}")

file(SHA256 "${PROGRAM}" program_hash_after)
if(NOT program_hash STREQUAL program_hash_after)
  message(SEND_ERROR "${PROGRAM} changed while its copies were patched")
endif()
