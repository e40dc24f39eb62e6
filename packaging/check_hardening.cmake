# Checks that built programs carry the hardening of a Release or RelWithDebInfo build, as readelf
# shows it: position-independent (type DYN with the PIE flag), full RELRO (a GNU_RELRO segment and
# immediate binding), the stack protector and fortified libc calls (their checking entry points
# among the dynamic symbols).
#
#   cmake -DREADELF=<readelf> -DPROGRAMS=<program;...> [-DFORTIFIED_CALLS=OFF] -P check_hardening.cmake
#
# FORTIFIED_CALLS=OFF leaves out the last check: clang 14 fortifies few calls (no printf family,
# for one), and our programs make none of those it does, though it compiles with the same setting.
foreach(var READELF PROGRAMS)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_hardening: -D${var}=... is required")
  endif()
endforeach()

foreach(program ${PROGRAMS})
  get_filename_component(name "${program}" NAME)
  execute_process(COMMAND "${READELF}" -W --file-header --program-headers --dynamic --dyn-syms "${program}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${name}: readelf failed (${status}): ${err}")
    continue()
  endif()
  set(missing "")
  set(found "PIE, full RELRO, stack protector")
  if(NOT out MATCHES "Type: +DYN " OR NOT out MATCHES "\\(FLAGS_1\\)[^\n]* PIE")
    list(APPEND missing "PIE")
  endif()
  if(NOT out MATCHES "\n +GNU_RELRO ")
    list(APPEND missing "RELRO")
  endif()
  if(NOT out MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" AND NOT out MATCHES "\\(FLAGS_1\\)[^\n]* NOW")
    list(APPEND missing "immediate binding (-z now)")
  endif()
  if(NOT out MATCHES " __stack_chk_fail")
    list(APPEND missing "stack protector")
  endif()
  if(NOT DEFINED FORTIFIED_CALLS OR FORTIFIED_CALLS)
    if(NOT out MATCHES " __[a-z0-9_]+_chk(@|\n)")
      list(APPEND missing "fortified calls (_FORTIFY_SOURCE)")
    endif()
    string(APPEND found ", fortified calls")
  endif()
  if(missing)
    list(JOIN missing ", " missing)
    message(SEND_ERROR "${name}: not hardened: no ${missing}")
  else()
    message(STATUS "${name}: ${found}")
  endif()
endforeach()
