// --list-devices on the emulated bus: every interface listed, ours named, the ones that do not open
// say why, and the exit status says whether one of ours can be driven.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/common/device_listing.h"
#include "app/station/station_device_list.h"
#include "package/builtin_package.h"
#include "package/manifest.h"
#include "package/package_tar.h"
#include "sim/emulated_platform.h"
#include "sim/virtual_clock.h"
#include "torv/identifiers.h"
#include "torv/version.h"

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

// torv-station --list-devices --packages: each device's packages in a last column, a device of a
// package's identity counts as ours, and each refused package file is said.
TEST(DeviceListing, AStationWithPackagesNamesEachDevicesPackages) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "torv-listing-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  fs::create_directories(dir / "packages");
  fs::create_directories(dir / "keys");
  // Another product ("bolt") that shares the built-in loader; unsigned, trusted for the test.
  package::Package builtIn;
  std::string error;
  ASSERT_TRUE(package::BuiltInPackage(PROGRAM_VERSION, builtIn, error)) << error;
  package::Manifest manifest = builtIn.manifest;
  manifest.name = "bolt";
  manifest.product.normalFirmware = {0x1209, 0x0016};
  const auto tar = package::WritePackageTar(package::ManifestJson(manifest), builtIn.image);
  std::ofstream(dir / "packages" / "bolt.torv.tar", std::ios::binary)
      .write(reinterpret_cast<const char*>(tar.data()), static_cast<std::streamsize>(tar.size()));
  std::ofstream(dir / "packages" / "junk.torv.tar") << "not a package";

  sim::VirtualClock clock;
  sim::EmulatedHidPlatform bus(clock);
  bus.AddInertInterface(0x046d, 0xc52b);
  bus.AddInertInterface(0x1209, 0x0016);
  StationCommandLine line;
  line.packagesDir = (dir / "packages").string();
  line.keysDir = (dir / "keys").string();
  line.trustUnsigned = true;
  char* outText = nullptr;
  char* errText = nullptr;
  std::size_t outSize = 0;
  std::size_t errSize = 0;
  FILE* out = open_memstream(&outText, &outSize);
  FILE* err = open_memstream(&errText, &errSize);
  int status = PrintStationDeviceList(line, bus, out, err);
  std::fclose(out);
  std::fclose(err);
  const std::string listed(outText, outSize);
  const std::string said(errText, errSize);
  std::free(outText);
  std::free(errText);
  EXPECT_EQ(status, 0) << "bolt's device opens: " << listed;
  EXPECT_NE(listed.find("PACKAGES"), std::string::npos) << listed;
  EXPECT_NE(listed.find("046d:c52b  1-1          -                yes                  -\n"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find("1209:0016  1-2          -                yes                  bolt: normal firmware\n"),
            std::string::npos)
      << listed;
  EXPECT_NE(said.find("junk.torv.tar: "), std::string::npos) << said;
  EXPECT_EQ(said.find("bolt.torv.tar"), std::string::npos) << said;

  // The loader both share is the package's too; a role is named once per package.
  EXPECT_EQ(DevicePackagesText(package::PackageDirectory{}, CHIP_VID, LOADER_PID), "");
  package::PackageDirectory directory;
  auto bolt = std::make_shared<package::Package>();
  bolt->manifest = manifest;
  directory.packages.push_back(bolt);
  EXPECT_EQ(DevicePackagesText(directory, CHIP_VID, LOADER_PID), "bolt: loader");
  EXPECT_EQ(DevicePackagesText(directory, 0x1209, 0x0016), "bolt: normal firmware");
  EXPECT_EQ(DevicePackagesText(directory, 0x1209, 0x0017), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torv::test
