// torv-updater-demo: the updater window on the built-in device emulator. One emulated device is
// plugged in running its normal firmware; the restart of an update unplugs it and plugs it back in
// update mode 1.5 s later, as the real device does.
#include <cstdio>

#include "app/demo_driver.h"
#include "app/torv_write_eeprom_mp_app.h"
#include "sim/emulated_device.h"
#include "sim/emulated_platform.h"
#include "ui/emulated_device_watcher.h"
#include "ui/torv_write_eeprom_mp_dlg.h"

namespace {
bool Headless() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return false;
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  torv::ProgramOptions options = torv::ParseProgramOptions(argc, argv, true);
  if (!options.error.empty()) {
    std::fprintf(stderr, "%s\nusage: %s [--auto] [--screenshot FILE.png] [--trace] [--print-identity]\n",
                 options.error.c_str(), argv[0]);
    return 2;
  }
  // Nobody to press the button without a display.
  if (Headless()) options.autoRun = true;

  torv::RealClock clock;
  torv::sim::DeviceOptions deviceOptions;
  deviceOptions.identity = torv::sim::Identity::kNormalFirmware;
  deviceOptions.restartTarget = torv::sim::RestartTarget::kUpdateModeA;
  torv::sim::EmulatedDevice device(deviceOptions);
  device.GetTranscript().SetEnabled(options.trace);
  torv::sim::EmulatedHidPlatform platform(clock);
  platform.AttachDevice(device);

  torv::ProgramWiring wiring;
  wiring.platform = &platform;
  wiring.clock = &clock;
  wiring.offscreenWithoutDisplay = true;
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
    driverPointer = new torv::DemoDriver(dialog, options.autoRun, options.screenshot, stdout);  // child of the dialog
  };
  int code = 1;
  wiring.exitCode = [&] { return driverPointer != nullptr ? driverPointer->ExitCode() : 1; };
  {
    torv::CTorvWriteEepromMPApp app(argc, argv, options, std::move(wiring));
    code = app.InitInstance();
  }
  // The dialog is gone and its worker joined: nobody else touches the device now.
  if (options.trace) {
    std::printf("demo: report transcript of the emulated device (H>D host to device, D>H device to host)\n%s",
                device.GetTranscript().ToText().c_str());
  }
  return code;
}
