// --list-devices on the emulated bus: every interface listed, ours named, the ones that do not open
// say why, and the exit status says whether one of ours can be driven.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/common/device_listing.h"
#include "sim/emulated_platform.h"
#include "sim/virtual_clock.h"
#include "torv/identifiers.h"

namespace torv::test {
namespace {

std::string List(HidPlatform& platform, int& status) {
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  status = PrintDeviceList(platform, out);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

TEST(DeviceListing, OursForeignAndRefused) {
  sim::VirtualClock clock;
  sim::EmulatedHidPlatform bus(clock);
  const auto foreign = bus.AddInertInterface(0x046d, 0xc52b);
  const auto ours = bus.AddInertInterface(PRODUCT_VID, PRODUCT_PID);
  bus.SetPort(foreign, "");  // no USB parent, as a uhid device
  bus.SetPort(ours, "3-1.4");
  bus.SetOpenFails(ours, OpenMode::kWrite);

  int status = -1;
  std::string text = List(bus, status);
  EXPECT_EQ(status, 1) << text;
  EXPECT_NE(text.find("/dev/emu-hidraw0 046d:c52b  -            -                yes"), std::string::npos)
      << text;
  EXPECT_NE(text.find("3-1.4        normal firmware  no (access denied: Permission denied)"),
            std::string::npos)
      << text;

  bus.SetOpenFails(ours, OpenMode::kWrite, false);
  bus.AddInertInterface(CHIP_VID, UPDATE_PID_B);
  text = List(bus, status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("update mode B"), std::string::npos) << text;
  EXPECT_EQ(bus.OpenHandleCount(), 0U) << "every handle it opened is closed";

  bus.SetEnumerationFails(true);
  text = List(bus, status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(text.find("cannot be listed"), std::string::npos);
}

}  // namespace
}  // namespace torv::test
