// torv-updater: the updater window on the real HID devices of this machine.
#include <cstdio>

#include "app/tool/command_line.h"
#include "app/common/device_listing.h"
#include "app/tool/torv_write_eeprom_mp_app.h"
#include "platform/linux_hid_platform.h"
#include "ui/udev_device_watcher.h"

int main(int argc, char** argv) {
  const torv::ProgramOptions options = torv::ParseProgramOptions(argc, argv, torv::Program::kTool);
  if (options.endNow) return torv::AnswerCommandLine(options);

  torv::LinuxHidPlatform platform;
  // Answered before any application object is made, which is why the listing needs no display.
  if (options.listDevices) return torv::PrintDeviceList(platform, stdout);

  torv::RealClock clock;
  torv::ProgramWiring wiring;
  wiring.program = torv::Program::kTool;
  wiring.platform = &platform;
  wiring.clock = &clock;
  wiring.makeWatcher = [] { return std::make_unique<torv::UdevDeviceWatcher>(); };
  // The wiring is moved in but holds plain pointers to platform and clock; both are declared
  // before app and so are destroyed after it.
  torv::CTorvWriteEepromMPApp app(argv[0], options, std::move(wiring));
  return app.InitInstance();
}
