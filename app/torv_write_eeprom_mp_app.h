// Start-up, shared by the real tool and the demo: the application object, the customization slots,
// the single-instance guard, and the modal run of the main dialog.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/hid_platform.h"
#include "ui/device_watcher.h"

namespace torv {

class CTorvWriteEepromMPDlg;

struct ProgramOptions {
  bool printIdentity = false;  // print the customized title and customer-id text, then exit
  bool trace = false;          // demo: print the emulator's report transcript at the end
  bool autoRun = false;        // demo: press Update and answer the boxes without an operator
  std::string screenshot;      // demo: save a PNG of the window at the end
  std::string error;           // non-empty: the command line was not understood
};

// Reads the program's own options (`--...`); options of one dash are left to Qt. `demo` allows the
// demo's options.
ProgramOptions ParseProgramOptions(int argc, char** argv, bool demo);

// What one program puts under the dialog.
struct ProgramWiring {
  HidPlatform* platform = nullptr;
  Clock* clock = nullptr;
  // Called once the application object exists (watchers need its event loop).
  std::function<std::unique_ptr<DeviceWatcher>()> makeWatcher;
  // Without a display: true runs on Qt's offscreen platform (the demo), false refuses to start.
  bool offscreenWithoutDisplay = false;
  // Called with the dialog before its modal run; returns the program's exit code after it.
  std::function<void(CTorvWriteEepromMPDlg&)> beforeRun;
  std::function<int()> exitCode;
};

class CTorvWriteEepromMPApp {
 public:
  CTorvWriteEepromMPApp(int& argc, char** argv, ProgramOptions options, ProgramWiring wiring);

  // Runs the program from start to end; returns its exit code.
  int InitInstance();

 private:
  int& m_argc;
  char** m_argv;
  ProgramOptions m_options;
  ProgramWiring m_wiring;
};

}  // namespace torv
