// torv-updater: the updater window on the real HID devices of this machine.
#include <cstdio>

#include "app/torv_write_eeprom_mp_app.h"
#include "platform/linux_hid_platform.h"
#include "ui/udev_device_watcher.h"

int main(int argc, char** argv) {
  torv::ProgramOptions options = torv::ParseProgramOptions(argc, argv, false);
  // Bad options end the program before the HID platform is created.
  if (!options.error.empty()) {
    std::fprintf(stderr, "%s\nusage: %s [--print-identity]\n", options.error.c_str(), argv[0]);
    return 2;
  }
  torv::LinuxHidPlatform platform;
  torv::RealClock clock;
  // The wiring holds plain pointers to platform and clock, so both are declared before the app and
  // outlive it.
  torv::ProgramWiring wiring;
  wiring.platform = &platform;
  wiring.clock = &clock;
  wiring.makeWatcher = [] { return std::make_unique<torv::UdevDeviceWatcher>(); };
  torv::CTorvWriteEepromMPApp app(argc, argv, options, std::move(wiring));
  return app.InitInstance();
}
