/*
 * Reads the program's own command-line options and runs the program through to its exit code.
 * ParseProgramOptions reports a bad option only through the error text it returns, which
 * InitInstance does not look at, so the caller has to. InitInstance settles the cases that need no
 * window first, then creates the QApplication, unscrambles the customization slots before any
 * title is read, takes the instance guard and runs the dialog modally.
 */
#include "app/torv_write_eeprom_mp_app.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/customization_slots.h"
#include "app/single_instance.h"
#include "ui/torv_write_eeprom_mp_dlg.h"

namespace torv {

namespace {

// A variable set to an empty string counts as unset. QT_QPA_PLATFORM counts too, since a platform
// such as offscreen needs no display.
bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

ProgramOptions ParseProgramOptions(int argc, char** argv, bool demo) {
  ProgramOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--print-identity") {
      options.printIdentity = true;
    } else if (demo && arg == "--trace") {
      options.trace = true;
    } else if (demo && arg == "--auto") {
      options.autoRun = true;
    } else if (demo && arg == "--screenshot") {
      if (i + 1 >= argc) {
        options.error = "--screenshot needs a file name";
        return options;
      }
      // The increment consumes the file name, so the loop does not read it as an option.
      options.screenshot = argv[++i];
    } else if (arg.size() > 2 && arg.substr(0, 2) == "--") {
      options.error = "unknown option " + std::string(arg.substr(0, 64));
      return options;
    }
    // Anything else (-platform, -style, ...) is Qt's.
  }
  return options;
}

CTorvWriteEepromMPApp::CTorvWriteEepromMPApp(int& argc, char** argv, ProgramOptions options,
                                             ProgramWiring wiring)
    : m_argc(argc), m_argv(argv), m_options(std::move(options)), m_wiring(std::move(wiring)) {}

int CTorvWriteEepromMPApp::InitInstance() {
  if (m_options.printIdentity) {
    // Needs no window, so no display either: the slot tool's round trip runs anywhere. The
    // "name=" form is what tools/customize/check_customized_program.cmake reads.
    UnscrambleCustomizationSlots();
    std::printf("title=%s\ncustomer_id=%s\n", CustomizedTitle().c_str(), CustomizedCustomerIdText().c_str());
    return 0;
  }
  if (!HasDisplay()) {
    if (!m_wiring.offscreenWithoutDisplay) {
      std::fprintf(stderr, "no display: set DISPLAY or WAYLAND_DISPLAY to run the updater window\n");
      return 1;
    }
    // Has to happen before the QApplication is constructed, which is when Qt picks its platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }

  // The application name stays Qt's default, the program file's name: it is the title of every
  // message box that has no caption of its own.
  QApplication application(m_argc, m_argv);
  QApplication::setWindowIcon(ApplicationIcon());

  UnscrambleCustomizationSlots();

  SingleInstanceGuard guard(CustomizedTitle());
  if (guard.Acquire() == SingleInstanceGuard::Outcome::kAnotherRuns) return 0;

  CTorvWriteEepromMPDlg dialog(*m_wiring.platform, *m_wiring.clock,
                               m_wiring.makeWatcher ? m_wiring.makeWatcher() : nullptr);
  // The guard is declared before the dialog and so outlives it; with the dialog as context, the
  // connection ends when the dialog goes.
  QObject::connect(&guard, &SingleInstanceGuard::RaiseRequested, &dialog, [&dialog] {
    if (dialog.isMinimized()) dialog.showNormal();
    dialog.raise();
    dialog.activateWindow();
  });
  if (m_wiring.beforeRun) m_wiring.beforeRun(dialog);
  dialog.exec();
  return m_wiring.exitCode ? m_wiring.exitCode() : 0;
}

}  // namespace torv
