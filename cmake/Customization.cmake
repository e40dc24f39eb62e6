# The key of the build customization slots. The program and the patching tool are built with the
# same value, so a file patched by this build's tool reads back correctly in this build's program.
# It only keeps the slots from being read as plain text in the file; it is not a secret.
include_guard(GLOBAL)

set(TORV_SLOT_KEY "0x5A" CACHE STRING "Customization slot key: one non-zero byte written as 0x..")
torv_check_hex(TORV_SLOT_KEY 8)
math(EXPR torv_slot_key_value "${TORV_SLOT_KEY}")
if(torv_slot_key_value EQUAL 0)
  message(FATAL_ERROR "TORV_SLOT_KEY='${TORV_SLOT_KEY}' must not be zero")
endif()

add_library(torv_slot_key INTERFACE)
target_compile_definitions(torv_slot_key INTERFACE TORV_SLOT_KEY=${TORV_SLOT_KEY_HEX})
