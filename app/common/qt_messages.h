// Qt's own console messages, as our programs want them:
//  - two kinds of notice that say nothing to an operator are dropped: "QStandardPaths:
//    XDG_RUNTIME_DIR not set, ..." and "This plugin does not support <operation>()" (the offscreen
//    platform, on the dialog's fixed size or a raise). Everything else reaches stderr as before.
//  - while the application object is made, Qt's messages are held back. When no platform can be
//    opened (an unreachable display), Qt ends the process with abort() and a core dump after several
//    lines; instead the program prints one line naming the cause and exits with status 1. When the
//    application object comes up, what was held back is printed.
#pragma once
#include <string>

namespace torv {

// Installs the filter; `program` names the program in the one-line failure.
void InstallQtMessageFilter(std::string program);

// Brackets the making of the application object.
class QtStartMessages {
 public:
  QtStartMessages();
  ~QtStartMessages();  // prints what was held back
  QtStartMessages(const QtStartMessages&) = delete;
  QtStartMessages& operator=(const QtStartMessages&) = delete;
};

// True for a message the filter drops (exposed for the tests).
bool IsQtNoise(const std::string& message);

}  // namespace torv
