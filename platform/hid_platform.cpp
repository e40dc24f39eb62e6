#include "platform/hid_platform.h"

#include <cstring>

namespace torv {

const char* OpenErrorName(OpenError error) {
  switch (error) {
    case OpenError::kNone:
      return "opened";
    case OpenError::kNoDevice:
      return "no such device";
    case OpenError::kAccessDenied:
      return "access denied";
    case OpenError::kBusy:
      return "in use";
    case OpenError::kOther:
      break;
  }
  return "cannot be opened";
}

std::string SystemErrorText(int error) {
  char buffer[128] = {};
  // The GNU strerror_r: returns the text, in the buffer or in static storage.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text != nullptr ? text : "unknown error";
}

}  // namespace torv
