// Start-up, shared by the real tool and the demo: the application object, the customization slots,
// the single-instance guard, and the modal run of the main dialog.
#pragma once
#include <QApplication>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tool/command_line.h"
#include "platform/clock.h"
#include "platform/hid_platform.h"
#include "ui/device_watcher.h"
#include "ui/torv_write_eeprom_mp_dlg.h"

namespace torv {

// What one program puts under the dialog.
struct ProgramWiring {
  Program program = Program::kTool;
  HidPlatform* platform = nullptr;
  Clock* clock = nullptr;
  // Called once the application object exists (watchers need its event loop).
  std::function<std::unique_ptr<DeviceWatcher>()> makeWatcher;
  // Called with the dialog before its modal run; returns the program's exit code after it.
  std::function<void(CTorvWriteEepromMPDlg&)> beforeRun;
  std::function<int()> exitCode;
};

// What the window of `program` shows: the customized title and customer identifier. The demo says
// in its title and across the window that it drives an emulated device.
DialogCustomization CustomizationFor(Program program);

// Somewhere for a window: a display, or a platform named on the command line (`platform`) or for Qt.
bool HasDisplay(const std::string& platform);

// True when the window cannot be seen: Qt's offscreen or minimal platform.
bool HeadlessPlatform();

// Makes the application object with our name and icon; when no display can be opened, the program
// ends here with one line and status 1 (see QtStartMessages). `argc` and `argv` must outlive it.
void MakeApplication(std::optional<QApplication>& application, int& argc, char** argv,
                     const std::string& applicationName);

class CTorvWriteEepromMPApp {
 public:
  // `argv0` is the program's argv[0]; Qt's options come from `options`.
  CTorvWriteEepromMPApp(const char* argv0, ProgramOptions options, ProgramWiring wiring);

  // Runs the program from start to end; returns its exit code.
  int InitInstance();

 private:
  ProgramOptions m_options;
  ProgramWiring m_wiring;
  // The command line QApplication sees; it keeps pointers into it for its whole life.
  std::vector<std::string> m_qtArguments;
  std::vector<char*> m_qtArgv;
  int m_qtArgc = 0;
};

}  // namespace torv
