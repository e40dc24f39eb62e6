// torv-station --once with a packages directory over a real USB stack: a key pair made and a package
// signed by the real minisign in the guest, three units on three ports of one station. One is
// updated with the package's image, one already holds that image and is left as it was (no erase,
// no restart), one has a chip revision no package names and is refused with its memory untouched.
#include <unistd.h>

#include <QJsonArray>
#include <algorithm>
#include <filesystem>

#include "app/station/station_options.h"
#include "kernel/usb_station_support.h"
#include "kernel/usb_support.h"
#include "package/builtin_package.h"
#include "package/manifest.h"
#include "package/package_tar.h"
#include "platform/linux_hid_platform.h"
#include "station/records/sha256.h"
#include "tests/package/package_fixture.h"
#include "torv/identifiers.h"
#include "torv/version.h"
#include "update/messages.h"

namespace torv::kernel {
namespace {

constexpr std::uint32_t kEnumerationLimitMs = 5000;
constexpr double kRunLimitMs = 240000;
// Another customer's build of the same product: its image is not the built-in one, so a unit that
// holds it was written from the package.
constexpr std::uint16_t kPackageCustomer = 0x0A17;
constexpr char kPackageName[] = "usb-tier-variant";

enum Unit { kUpdated, kCurrent, kRefused, kUnits };

unsigned Erases(GadgetDevice& gadget) {
  return gadget.front.WithDevice([](sim::EmulatedDevice& d) {
    unsigned erases = 0;
    for (std::size_t quarter = 0; quarter < 4; ++quarter) erases += d.Mtp().EraseCount(quarter);
    return erases;
  });
}

TEST(UsbStation, PackagesChooseTheImageSkipTheCurrentUnitAndRefuseTheUnknownOne) {
  namespace fs = std::filesystem;
  test::ScratchDir scratch;
  const fs::path packages = scratch / "packages";
  const fs::path keys = scratch / "keys";
  fs::create_directories(packages);
  fs::create_directories(keys);
  ASSERT_TRUE(test::MakeKeyPair(scratch.Path(), "release"));
  fs::copy_file(scratch / "release.pub", keys / "release.pub");

  // The package: the built-in identity and image, made another customer's.
  package::Package builtIn;
  std::string error;
  ASSERT_TRUE(package::BuiltInPackage(PROGRAM_VERSION, builtIn, error)) << error;
  package::Manifest manifest = builtIn.manifest;
  manifest.name = kPackageName;
  manifest.version = "2.0.1";
  manifest.product.customerId = kPackageCustomer;
  const std::vector<std::uint8_t> image = test::WithCustomer(builtIn.image, kPackageCustomer);
  manifest.imageSize = image.size();
  manifest.imageSha256 = package::Sha256(image);
  const fs::path file = packages / "variant.torv.tar";
  test::WriteBytes(file, package::WritePackageTar(package::ManifestJson(manifest), image));
  ASSERT_TRUE(test::Sign(file, scratch / "release.key"));
  const std::vector<std::uint8_t> prepared = PreparedImage(image);
  ASSERT_FALSE(prepared == PreparedImage()) << "the package's image must differ from the built-in one";

  // Three units: old firmware; the package's image already in place; a revision nobody released.
  std::vector<std::unique_ptr<GadgetDevice>> gadgets;
  for (int unit = 0; unit < kUnits; ++unit) {
    sim::DeviceOptions options;
    if (unit == kRefused) options.chipRevision = EXPECTED_CHIP_REV + 1;
    gadgets.push_back(
        std::make_unique<GadgetDevice>(options, GadgetOn(unit, "TORVPKG" + std::to_string(unit))));
    ASSERT_TRUE(gadgets.back()->started) << unit << ": " << gadgets.back()->front.Error();
  }
  gadgets[kCurrent]->front.WithDevice([&](sim::EmulatedDevice& d) {
    std::copy(prepared.begin(), prepared.end(), d.Mtp().Bytes().begin());
  });
  std::vector<std::vector<std::uint8_t>> before;
  for (auto& gadget : gadgets) before.push_back(MtpOf(*gadget));
  LinuxHidPlatform platform;
  ASSERT_EQ(WaitForNodes(platform, PRODUCT_VID, PRODUCT_PID, kUnits, kEnumerationLimitMs).size(),
            static_cast<std::size_t>(kUnits));
  ASSERT_TRUE(SettleUdev());

  const std::string log = "/tmp/station-packages.jsonl";
  ::unlink(log.c_str());
  StationChild station("station-packages", {"--once", "--log=" + log, "--packages=" + packages.string(),
                                            "--keys=" + keys.string()});
  ASSERT_TRUE(station.StartError().empty()) << station.StartError();
  ASSERT_TRUE(station.Wait(kRunLimitMs)) << station.Describe();
  std::printf("torv-station --once --packages: exit %d after %.1f s\n%s", station.ExitStatus(), station.WallS(),
              station.Out().c_str());
  // A refused unit was not updated: --once fails for it.
  EXPECT_EQ(station.ExitStatus(), STATION_EXIT_FAILED) << station.Describe();
  EXPECT_NE(station.Out().find("summary: 1 updated OK, 0 failed, 1 refused, 1 already current, 3 slots"),
            std::string::npos)
      << station.Out();

  const StationRecords records = ReadStationRecords(log);
  ASSERT_EQ(records.count, static_cast<std::size_t>(kUnits)) << station.Describe();
  EXPECT_EQ(records.unreadableLines, 0U);
  const std::vector<std::uint8_t> fileBytes = test::ReadBytes(file);
  const std::string fileSha = Sha256Hex(fileBytes.data(), fileBytes.size());
  for (int unit = 0; unit < kUnits; ++unit) {
    SCOPED_TRACE(unit);
    const auto it = records.bySerial.find("TORVPKG" + std::to_string(unit));
    ASSERT_NE(it, records.bySerial.end()) << "no record carries this unit's serial number";
    const QJsonObject& record = it->second;
    GadgetDevice& gadget = *gadgets[static_cast<std::size_t>(unit)];
    const std::vector<std::uint8_t> memory = MtpOf(gadget);
    switch (unit) {
      case kUpdated:
        EXPECT_EQ(record["outcome"].toString(), "ok");
        EXPECT_EQ(Texts(record), std::vector<std::string>{std::string(msg::UPDATE_OK)});
        EXPECT_EQ(record["imageSha256"].toString().toStdString(), Sha256Hex(prepared.data(), prepared.size()));
        EXPECT_TRUE(memory == prepared) << "the unit holds the package's image";
        EXPECT_GE(gadget.front.GetCounters().binds, 2U) << "it went through its restart";
        break;
      case kCurrent:
        EXPECT_EQ(record["outcome"].toString(), "current");
        EXPECT_TRUE(record["ok"].isNull());
        EXPECT_TRUE(memory == before[kCurrent]);
        EXPECT_EQ(Erases(gadget), 0U);
        EXPECT_EQ(gadget.front.GetCounters().binds, 1U) << "a current unit is not restarted";
        break;
      default:
        EXPECT_EQ(record["outcome"].toString(), "refused");
        EXPECT_NE(record["refusal"].toString().toStdString().find("no released image for this unit"),
                  std::string::npos)
            << record["refusal"].toString().toStdString();
        EXPECT_TRUE(memory == before[kRefused]) << "a refused unit's memory is untouched";
        EXPECT_EQ(Erases(gadget), 0U);
        EXPECT_EQ(gadget.front.GetCounters().binds, 1U);
        break;
    }
    if (unit == kRefused) continue;
    const QJsonObject used = record["package"].toObject();
    EXPECT_EQ(used["name"].toString(), kPackageName);
    EXPECT_EQ(used["version"].toString(), "2.0.1");
    EXPECT_EQ(used["sha256"].toString().toStdString(), fileSha);
    EXPECT_FALSE(used["key"].toString().isEmpty());
  }
  PrintFigure("usb_station_packages wall_s=%.1f exit=%d", station.WallS(), station.ExitStatus());
}

}  // namespace
}  // namespace torv::kernel
