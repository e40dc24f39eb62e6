# USB and chip identifiers compiled into the tool. The defaults sit in the pid.codes test range
# (VID 0x1209) and belong to no real device maker; a production build sets the real values with
# -DTORV_CHIP_VID=0x.... and so on. Each value is checked here so that a typo stops the configure
# step instead of producing a tool that never finds its device.

set(TORV_PRODUCT_VID        "0x1209" CACHE STRING "Vendor ID of the device running its normal firmware")
set(TORV_PRODUCT_PID        "0x0006" CACHE STRING "Product ID of the device running its normal firmware")
set(TORV_CHIP_VID           "0x1209" CACHE STRING "Vendor ID of the chip (loader, update mode, evaluation board)")
set(TORV_LOADER_PID         "0x0003" CACHE STRING "Product ID of the chip's loader")
set(TORV_UPDATE_PID_A       "0x0004" CACHE STRING "Product ID of a device in update mode (first form)")
set(TORV_UPDATE_PID_B       "0x0005" CACHE STRING "Product ID of a device in update mode (second form)")
set(TORV_EXPECTED_CHIP_ID   "0x7A51" CACHE STRING "Value the chip identification register must hold (16 bits)")
set(TORV_EXPECTED_CHIP_REV  "0x02"   CACHE STRING "Value the chip revision register must hold (8 bits)")
set(TORV_DEFAULT_CUSTOMER_ID "0x00C5" CACHE STRING "Customer identifier expected in the image of an unpatched program")

function(torv_check_hex name bits)
  set(value "${${name}}")
  if(NOT value MATCHES "^0[xX][0-9a-fA-F]+$")
    message(FATAL_ERROR "${name}='${value}' is not a hexadecimal number written as 0x...")
  endif()
  # Count the digits first: math() fails on a number beyond 64 bits with a message naming no setting.
  string(REGEX REPLACE "^0[xX]0*" "" digits "${value}")
  string(LENGTH "${digits}" digit_count)
  math(EXPR max_digits "(${bits} + 3) / 4")
  if(digit_count GREATER max_digits)
    message(FATAL_ERROR "${name}='${value}' does not fit in ${bits} bits")
  endif()
  math(EXPR dec "${value}")
  math(EXPR limit "(1 << ${bits}) - 1")
  if(dec GREATER limit)
    message(FATAL_ERROR "${name}='${value}' does not fit in ${bits} bits")
  endif()
  math(EXPR hex "${dec}" OUTPUT_FORMAT HEXADECIMAL)
  set(${name}_HEX "${hex}" PARENT_SCOPE)
  set(${name}_VALUE "${dec}" PARENT_SCOPE)
endfunction()

foreach(id TORV_PRODUCT_VID TORV_PRODUCT_PID TORV_CHIP_VID TORV_LOADER_PID TORV_UPDATE_PID_A
           TORV_UPDATE_PID_B TORV_EXPECTED_CHIP_ID TORV_DEFAULT_CUSTOMER_ID)
  torv_check_hex(${id} 16)
endforeach()
torv_check_hex(TORV_EXPECTED_CHIP_REV 8)

# No USB device enumerates with a zero vendor or product ID: a zero here is a slip that would build a
# tool (and udev rules) for a device that cannot exist.
foreach(id TORV_PRODUCT_VID TORV_PRODUCT_PID TORV_CHIP_VID TORV_LOADER_PID TORV_UPDATE_PID_A TORV_UPDATE_PID_B)
  if(${id}_VALUE EQUAL 0)
    message(FATAL_ERROR "${id}='${${id}}' is zero; no USB device uses a zero vendor or product ID")
  endif()
endforeach()

# The tool tells a device in update mode from one running its normal firmware by these IDs alone: a
# product that enumerated like update mode would be written without being restarted first.
foreach(pid TORV_UPDATE_PID_A TORV_UPDATE_PID_B)
  if(TORV_PRODUCT_VID_VALUE EQUAL TORV_CHIP_VID_VALUE AND TORV_PRODUCT_PID_VALUE EQUAL ${pid}_VALUE)
    message(FATAL_ERROR "TORV_PRODUCT_VID:TORV_PRODUCT_PID (${TORV_PRODUCT_VID}:${TORV_PRODUCT_PID}) equals "
      "TORV_CHIP_VID:${pid} (${TORV_CHIP_VID}:${${pid}}); the product running its normal firmware must not "
      "look like a device in update mode")
  endif()
endforeach()
