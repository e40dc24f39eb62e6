// torv-updater-demo: the updater window on the built-in device emulator. One emulated device is
// plugged in running its normal firmware; the restart of an update unplugs it and plugs it back in
// update mode 1.5 s later, as the real device does.
#include <cstdio>

#include "app/tool/command_line.h"
#include "app/demo/demo_driver.h"
#include "app/tool/torv_write_eeprom_mp_app.h"
#include "sim/emulated_device.h"
#include "sim/emulated_platform.h"
#include "ui/emulated_device_watcher.h"
#include "ui/torv_write_eeprom_mp_dlg.h"

int main(int argc, char** argv) {
  const torv::ProgramOptions options = torv::ParseProgramOptions(argc, argv, torv::Program::kDemo);
  if (options.endNow) return torv::AnswerCommandLine(options);

  torv::RealClock clock;
  torv::sim::DeviceOptions deviceOptions;
  deviceOptions.identity = torv::sim::Identity::kNormalFirmware;
  deviceOptions.restartTarget = torv::sim::RestartTarget::kUpdateModeA;
  torv::sim::EmulatedDevice device(deviceOptions);
  device.GetTranscript().SetEnabled(options.trace);
  torv::sim::EmulatedHidPlatform platform(clock);
  platform.AttachDevice(device);

  torv::ProgramWiring wiring;
  wiring.program = torv::Program::kDemo;
  wiring.platform = &platform;
  wiring.clock = &clock;
  wiring.makeWatcher = [&platform] {
    auto watcher = std::make_unique<torv::EmulatedDeviceWatcher>(platform);
    QObject::connect(watcher.get(), &torv::DeviceWatcher::DeviceChanged, [](bool arrived) {
      std::printf("demo: emulated device %s\n", arrived ? "arrived" : "left");
      std::fflush(stdout);
    });
    return watcher;
  };
  torv::DemoDriver* driverPointer = nullptr;
  wiring.beforeRun = [&](torv::CTorvWriteEepromMPDlg& dialog) {
    std::printf("demo: emulated device plugged in, running its normal firmware\n");
    // Nobody can press the button of a window nobody sees.
    const bool autoRun = options.autoRun || torv::HeadlessPlatform();
    driverPointer = new torv::DemoDriver(dialog, autoRun, options.screenshot, stdout);  // child of the dialog
  };
  int code = 1;
  wiring.exitCode = [&] { return driverPointer != nullptr ? driverPointer->ExitCode() : 1; };
  {
    torv::CTorvWriteEepromMPApp app(argv[0], options, std::move(wiring));
    code = app.InitInstance();
  }
  // The dialog is gone and its worker joined: nobody else touches the device now.
  if (options.trace) {
    std::printf("demo: report transcript of the emulated device (H>D host to device, D>H device to host)\n%s",
                device.GetTranscript().ToText().c_str());
  }
  return code;
}
