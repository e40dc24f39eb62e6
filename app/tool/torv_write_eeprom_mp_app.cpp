/*
 * Takes a window program from parsed options to its exit code. The constructor builds the argument
 * list Qt will see, and InitInstance does the rest in a fixed order: the identity printout, the
 * display check, the application object, the customization slots, the single-instance check and
 * then the dialog. The slots are unscrambled before their title is used for the guard and the
 * dialog.
 */
#include "app/tool/torv_write_eeprom_mp_app.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/common/customization_slots.h"
#include "app/common/program_file.h"
#include "app/common/qt_messages.h"
#include "app/common/single_instance.h"

namespace torv {

namespace {

// A variable that is set but empty counts as not set.
bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

// The caller owns the optional because a QApplication can be neither copied nor moved; emplace
// builds it in place. The inner scope limits the held messages to the constructor call.
void MakeApplication(std::optional<QApplication>& application, int& argc, char** argv,
                     const std::string& applicationName) {
  {
    const QtStartMessages held;  // an unreachable display ends the program here, with one line
    application.emplace(argc, argv);
  }
  QApplication::setApplicationName(QString::fromStdString(applicationName));
  QApplication::setWindowIcon(ApplicationIcon());
}

// Looks only at whether a display or platform is named and opens nothing; a name that does not
// work shows up later, in MakeApplication.
bool HasDisplay(const std::string& platform) {
  return !platform.empty() || Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

// Reads the customization slots, so UnscrambleCustomizationSlots has to run first, as InitInstance
// does.
DialogCustomization CustomizationFor(Program program) {
  DialogCustomization customization;
  customization.title = CustomizedTitle();
  customization.customerIdText = CustomizedCustomerIdText();
  if (program == Program::kStation || program == Program::kStationDemo) customization.title += " - Station";
  if (program == Program::kDemo) {
    customization.title += " [DEMO: emulated device]";
    customization.notice = "DEMO: this window drives a built-in emulated device. No real device is updated.";
  }
  if (program == Program::kStationDemo) {
    customization.title += " [DEMO: emulated devices]";
    customization.notice = "DEMO: this station drives built-in emulated devices. No real device is updated.";
  }
  return customization;
}

// Meaningful only once the application object exists, as Qt picks its platform then.
bool HeadlessPlatform() {
  const QString name = QGuiApplication::platformName();
  return name == QLatin1String("offscreen") || name == QLatin1String("minimal");
}

CTorvWriteEepromMPApp::CTorvWriteEepromMPApp(const char* argv0, ProgramOptions options, ProgramWiring wiring)
    : m_options(std::move(options)), m_wiring(std::move(wiring)) {
  m_qtArguments.emplace_back(argv0 != nullptr ? argv0 : ProgramName(m_wiring.program));
  m_qtArguments.insert(m_qtArguments.end(), m_options.qtArguments.begin(), m_options.qtArguments.end());
  // The pointers are taken only after the last string is in: a later insertion could move the
  // strings and leave m_qtArgv dangling.
  for (std::string& argument : m_qtArguments) m_qtArgv.push_back(argument.data());
  m_qtArgc = static_cast<int>(m_qtArgv.size());
  // The closing null is not counted in m_qtArgc, matching the convention for argv.
  m_qtArgv.push_back(nullptr);
}

int CTorvWriteEepromMPApp::InitInstance() {
  if (m_options.printIdentity) {
    // Needs no window, so no display either: the slot tool's round trip runs anywhere. The
    // "name=" form is what tools/customize/check_customized_program.cmake reads.
    UnscrambleCustomizationSlots();
    std::printf("title=%s\ncustomer_id=%s\n", CustomizedTitle().c_str(), CustomizedCustomerIdText().c_str());
    return 0;
  }
  // The program file's name, as the framework would take it: the title of boxes without a caption.
  std::string applicationName = RunningProgramName();
  if (applicationName.empty()) applicationName = ProgramName(m_wiring.program);
  InstallQtMessageFilter(applicationName);
  if (!HasDisplay(m_options.platform)) {
    if (m_wiring.program != Program::kDemo) {
      std::fprintf(stderr, "%s: no display: set DISPLAY or WAYLAND_DISPLAY to run the updater window\n",
                   applicationName.c_str());
      return 1;
    }
    // Only the demo gets here. The variable has to be set before MakeApplication, because Qt reads
    // it while constructing the application.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }

  // Declared before the guard and the dialog so that it is destroyed after them; a widget must not
  // outlive the application object.
  std::optional<QApplication> application;
  MakeApplication(application, m_qtArgc, m_qtArgv.data(), applicationName);

  UnscrambleCustomizationSlots();

  SingleInstanceGuard guard(ProgramName(m_wiring.program), CustomizedTitle());
  // Checked before the dialog is built, so a second start ends with status 0 without creating a
  // watcher or a window.
  if (guard.Acquire() == SingleInstanceGuard::Outcome::kAnotherRuns) return 0;

  // The platform and clock pointers must be set in the wiring, as they are dereferenced here;
  // makeWatcher may be left empty, and the dialog then gets a null watcher.
  CTorvWriteEepromMPDlg dialog(*m_wiring.platform, *m_wiring.clock,
                               m_wiring.makeWatcher ? m_wiring.makeWatcher() : nullptr,
                               CustomizationFor(m_wiring.program));
  // With the dialog as context, Qt drops the connection when the dialog is destroyed, which
  // happens before the guard goes. A minimized window is restored first, since raising alone would
  // not bring it back.
  QObject::connect(&guard, &SingleInstanceGuard::RaiseRequested, &dialog, [&dialog] {
    if (dialog.isMinimized()) dialog.showNormal();
    dialog.raise();
    dialog.activateWindow();
  });
  if (m_wiring.beforeRun) m_wiring.beforeRun(dialog);
  dialog.exec();
  // The dialog's own result is ignored: without an exitCode callback the program returns 0.
  return m_wiring.exitCode ? m_wiring.exitCode() : 0;
}

}  // namespace torv
