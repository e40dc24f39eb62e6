#include "platform/hid_platform.h"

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

}  // namespace torv
