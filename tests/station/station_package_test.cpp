// A station with a packages directory, on the emulated bus, with keys and signatures made by the
// real minisign: each unit gets the image of the one package that is for it; a unit no package is
// for, or two are, is refused with its memory untouched; tampered and unsigned packages are never
// used; a package replaced while updates run changes none of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "image/embedded_image.h"
#include "package/package.h"
#include "package/package_tar.h"
#include "station/slot_words.h"
#include "support/station_rig.h"
#include "tests/package/package_fixture.h"
#include "torv/identifiers.h"

namespace torv::test {
namespace {

using Json = nlohmann::json;

constexpr package::UsbId kBoltNormal{0x1209, 0x0016};

package::ProductIdentity Identity(std::uint8_t revision, std::uint16_t customer,
                                  package::UsbId normal = {PRODUCT_VID, PRODUCT_PID}) {
  package::ProductIdentity product;
  product.normalFirmware = normal;
  product.loader = {CHIP_VID, LOADER_PID};
  product.updateModeA = {CHIP_VID, UPDATE_PID_A};
  product.updateModeB = {CHIP_VID, UPDATE_PID_B};
  product.chipId = EXPECTED_CHIP_ID;
  product.chipRevision = revision;
  product.customerId = customer;
  product.memory = package::MemoryKind::kMtp;
  return product;
}

// A packages directory and a keys directory, with a key pair made by minisign.
class PackageShelf {
 public:
  PackageShelf() {
    std::filesystem::create_directory(packages());
    std::filesystem::create_directory(keys());
    std::filesystem::create_directory(m_dir / "secret");
    m_ok = MakeKeyPair(m_dir / "secret", "release");
    std::filesystem::copy_file(m_dir / "secret" / "release.pub", keys() / "release.pub");
  }
  bool Ok() const { return m_ok; }
  fs::path packages() const { return m_dir / "packages"; }
  fs::path keys() const { return m_dir / "keys"; }

  // The package file (and its signature unless `sign` is false), written beside the directory and
  // moved in, as a copy tool that renames would.
  fs::path Add(const std::string& file, const std::string& name, const std::string& version,
               const package::ProductIdentity& product, bool sign = true) {
    const std::vector<std::uint8_t> image = ImageFor(product.customerId);
    package::Manifest manifest;
    manifest.name = name;
    manifest.version = version;
    manifest.imageSize = image.size();
    manifest.imageSha256 = package::Sha256(image);
    manifest.product = product;
    const fs::path staged = m_dir / file;
    WriteBytes(staged, package::WritePackageTar(package::ManifestJson(manifest), image));
    if (sign) {
      EXPECT_TRUE(Sign(staged, m_dir / "secret" / "release.key"));
      fs::rename(staged.string() + ".minisig", packages() / (file + ".minisig"));
    }
    fs::rename(staged, packages() / file);
    return packages() / file;
  }

  static std::vector<std::uint8_t> ImageFor(std::uint16_t customer) {
    return WithCustomer(SampleImage(), customer);
  }

 private:
  ScratchDir m_dir;
  bool m_ok = false;
};

sim::DeviceOptions Device(std::uint8_t revision, package::UsbId normal = {PRODUCT_VID, PRODUCT_PID}) {
  sim::DeviceOptions options;
  options.chipRevision = revision;
  options.normalFirmwareIds = {normal.vendor, normal.product};
  return options;
}

StationOptions PackageOptions(const PackageShelf& shelf, std::vector<std::string>* log = nullptr,
                              std::mutex* logMutex = nullptr) {
  StationOptions options;
  options.packagesDir = shelf.packages().string();
  options.keysDir = shelf.keys().string();
  if (log != nullptr) {
    options.packageLog = [log, logMutex](const std::string& line) {
      const std::lock_guard lock(*logMutex);
      log->push_back(line);
    };
  }
  return options;
}

// The records by port.
std::map<std::string, Json> RecordsByPort(const std::string& path) {
  std::map<std::string, Json> records;
  for (const std::string& line : ReadLines(path)) {
    Json record = Json::parse(line);
    records[record["port"].get<std::string>()] = record;
  }
  return records;
}

// What the unit's memory holds after an update from `image`: its first IMAGE_SIZE bytes as prepared.
bool Holds(const sim::EmulatedDevice& device, const std::vector<std::uint8_t>& image) {
  WorkingImage expected{};
  PrepareImage(expected,
               std::span<const std::uint8_t, EMBEDDED_IMAGE_SIZE>(image.data(), EMBEDDED_IMAGE_SIZE));
  return std::equal(expected.begin(), expected.begin() + IMAGE_SIZE, device.Mtp().Bytes().begin());
}

SlotView ViewOf(Station& station, const std::string& port) {
  for (const SlotView& view : station.Views()) {
    if (view.port == port) return view;
  }
  return {};
}

// Three packages (two chip revisions, two customers) and four units: three get their own image; the
// fourth, of a revision no package names, is refused with nothing written, though a tampered and an
// unsigned package in the directory name its revision.
TEST(StationPackages, EachUnitGetsItsOwnImageAndAnUnmatchedOneIsRefusedUntouched) {
  PackageShelf shelf;
  ASSERT_TRUE(shelf.Ok());
  shelf.Add("acme-r2.torv.tar", "acme-r2", "1.0", Identity(2, 0x00A1));
  shelf.Add("acme-r3.torv.tar", "acme-r3", "1.0", Identity(3, 0x00A1));
  shelf.Add("bolt-r2.torv.tar", "bolt-r2", "2.0", Identity(2, 0x00B2, kBoltNormal));
  // Both for revision 4: never used.
  const fs::path tampered = shelf.Add("tampered.torv.tar", "acme-r4", "1.0", Identity(4, 0x00A1));
  std::vector<std::uint8_t> bytes = ReadBytes(tampered);
  bytes[bytes.size() / 2] ^= 0x01;
  WriteBytes(tampered, bytes);
  shelf.Add("unsigned.torv.tar", "acme-r4b", "1.0", Identity(4, 0x00A1), false);

  StationRig rig(0);
  rig.AddDevice(Device(2), true);
  rig.AddDevice(Device(3), true);
  rig.AddDevice(Device(2, kBoltNormal), true);
  rig.AddDevice(Device(4), true);
  const std::array<std::uint8_t, sim::kMtpSize> untouched = rig.devices[3]->Mtp().Bytes();
  std::vector<std::string> log;
  std::mutex logMutex;
  Station& station = rig.MakeStation(PackageOptions(shelf, &log, &logMutex));
  std::string error;
  ASSERT_TRUE(station.Start(error)) << error;
  {
    const StationState state = station.State();
    ASSERT_EQ(state.packages.size(), 3U);
    ASSERT_EQ(state.packageRefusals.size(), 2U);
    EXPECT_NE(state.packageRefusals[0].find("tampered.torv.tar: "), std::string::npos)
        << state.packageRefusals[0];
    EXPECT_NE(state.packageRefusals[1].find("unsigned.torv.tar: not signed"), std::string::npos)
        << state.packageRefusals[1];
    const std::lock_guard lock(logMutex);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) {
                              return line.find("tampered.torv.tar: ") != std::string::npos;
                            }),
              1);
  }
  station.StartAllPresent();
  ASSERT_TRUE(rig.WaitForResults(4));

  EXPECT_TRUE(Holds(*rig.devices[0], PackageShelf::ImageFor(0x00A1)));
  EXPECT_TRUE(Holds(*rig.devices[1], PackageShelf::ImageFor(0x00A1)));
  EXPECT_TRUE(Holds(*rig.devices[2], PackageShelf::ImageFor(0x00B2)));
  EXPECT_TRUE(rig.devices[3]->Mtp().Bytes() == untouched) << "the refused unit's memory changed";
  EXPECT_EQ(rig.devices[3]->Mtp().EraseCount(0), 0U);

  std::map<std::string, Json> records = RecordsByPort(rig.RecordPath());
  ASSERT_EQ(records.size(), 4U);
  const std::map<std::string, std::string> names = {
      {"1-1", "acme-r2"}, {"1-2", "acme-r3"}, {"1-3", "bolt-r2"}};
  for (const auto& [port, name] : names) {
    const Json& record = records[port];
    EXPECT_EQ(record["outcome"], "ok") << record.dump();
    EXPECT_EQ(record["ok"], true);
    EXPECT_EQ(record["package"]["name"], name);
    EXPECT_EQ(record["package"]["trust"], "signed");
    EXPECT_EQ(record["package"]["key"].get<std::string>().size() > 0, true);
    EXPECT_EQ(record["package"]["sha256"].get<std::string>(),
              package::DigestHex(package::Sha256(ReadBytes(shelf.packages() / (name + ".torv.tar")))));
    EXPECT_EQ(ViewOf(station, port).package, name + (name == "bolt-r2" ? " 2.0" : " 1.0"));
  }
  const Json& refused = records["1-4"];
  EXPECT_EQ(refused["outcome"], "refused");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["package"].is_null());
  EXPECT_TRUE(refused["imageSha256"].is_null());
  EXPECT_EQ(refused["refusal"], "no released image for this unit: chip 0x7A51 rev 4, USB 1209:0006");
  EXPECT_EQ(refused["chipRev"], "0x00000004");

  const SlotView view = ViewOf(station, "1-4");
  EXPECT_EQ(view.state, SlotState::kRefused);
  const TileWords words = TileWordsFor(view, TileSituation{});
  EXPECT_EQ(words.state, "REFUSED");
  EXPECT_NE(words.texts.find("chip 0x7A51 rev 4"), std::string::npos) << words.texts;
  const StationState state = station.State();
  EXPECT_EQ(state.updatesOk, 3U);
  EXPECT_EQ(state.updatesRefused, 1U);
  EXPECT_EQ(state.refusalsByReason.at("no-match"), 1U);
}

// Two packages for the same unit: it is refused, naming both, with nothing written. A slot pinned to
// a package takes only that one: the same unit there is updated from it.
TEST(StationPackages, TwoPackagesForOneUnitRefuseItAndAPinnedSlotTakesItsOwn) {
  PackageShelf shelf;
  ASSERT_TRUE(shelf.Ok());
  shelf.Add("acme.torv.tar", "acme", "1.0", Identity(2, 0x00A1));
  shelf.Add("acme-other.torv.tar", "acme-other", "1.0", Identity(2, 0x00C5));
  StationRig rig(0);
  rig.AddDevice(Device(2), true);
  rig.AddDevice(Device(2), true);
  const std::array<std::uint8_t, sim::kMtpSize> untouched = rig.devices[0]->Mtp().Bytes();
  StationOptions options = PackageOptions(shelf);
  options.configured = {SlotConfig{"A", "1-1"}, SlotConfig{"B", "1-2", "acme-other"}};
  Station& station = rig.MakeStation(options);
  std::string error;
  ASSERT_TRUE(station.Start(error)) << error;
  station.StartAllPresent();
  ASSERT_TRUE(rig.WaitForResults(2));

  std::map<std::string, Json> records = RecordsByPort(rig.RecordPath());
  EXPECT_EQ(records["1-1"]["outcome"], "refused");
  EXPECT_EQ(records["1-1"]["refusal"],
            "more than one released image for this unit: acme-other 1.0, acme 1.0 (chip 0x7A51 rev 2, USB "
            "1209:0006)");
  EXPECT_TRUE(rig.devices[0]->Mtp().Bytes() == untouched);
  EXPECT_EQ(records["1-2"]["outcome"], "ok");
  EXPECT_EQ(records["1-2"]["package"]["name"], "acme-other");
  EXPECT_TRUE(Holds(*rig.devices[1], PackageShelf::ImageFor(0x00C5)));
  EXPECT_EQ(station.State().refusalsByReason.at("ambiguous"), 1U);
}

// Eight updates run while their package is replaced by a new version: each finishes with the one it
// started with and its record names it; the next unit gets the new one.
TEST(StationPackages, APackageReplacedWhileEightUpdatesRunChangesNoneOfThem) {
  PackageShelf shelf;
  ASSERT_TRUE(shelf.Ok());
  shelf.Add("acme.torv.tar", "acme", "1.0", Identity(2, 0x00A1));
  StationRig rig(8, Device(2));
  Station& station = rig.MakeStation(PackageOptions(shelf));
  std::string error;
  ASSERT_TRUE(station.Start(error)) << error;
  const std::uint64_t loads = station.State().packageLoads;
  station.StartAllPresent();
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<SlotView> views = station.Views();
    return std::all_of(views.begin(), views.end(), [](const SlotView& view) {
      return view.state == SlotState::kUpdating && view.progress > 0;
    });
  }));
  shelf.Add("acme.torv.tar", "acme", "2.0", Identity(2, 0x00B7));
  ASSERT_TRUE(WaitFor([&] {
    const StationState state = station.State();
    return state.packageLoads > loads && state.packages.size() == 1 && state.packages[0].version == "2.0";
  }));
  EXPECT_GE(station.State().updating, 1U) << "the swap came after the updates had ended";
  ASSERT_TRUE(rig.WaitForResults(8));
  for (const std::string& line : ReadLines(rig.RecordPath())) {
    const Json record = Json::parse(line);
    EXPECT_EQ(record["outcome"], "ok") << line;
    EXPECT_EQ(record["package"]["version"], "1.0") << line;
  }
  for (const auto& device : rig.devices) EXPECT_TRUE(Holds(*device, PackageShelf::ImageFor(0x00A1)));

  // The next unit on a port is updated from the new version.
  rig.platform.Unplug(0);
  ASSERT_TRUE(WaitFor([&] { return ViewOf(station, "1-1").state == SlotState::kEmpty; }));
  rig.platform.Plug(0);
  ASSERT_TRUE(rig.WaitForResults(9));
  const std::vector<std::string> lines = ReadLines(rig.RecordPath());
  ASSERT_EQ(lines.size(), 9U);
  EXPECT_EQ(Json::parse(lines.back())["package"]["version"], "2.0");
  EXPECT_TRUE(Holds(*rig.devices[0], PackageShelf::ImageFor(0x00B7)));
}

#ifdef TORV_STATION_DEMO_PATH
// torv-station-demo with a packages directory, as a line engineer tries it: its devices take the
// package's identity, B3 (a revision no package names) is refused beside the updates, and every
// record names the package or the refusal.
TEST(StationPackages, TheDemoWithPackagesRefusesTheUnitNoPackageNames) {
  PackageShelf shelf;
  ASSERT_TRUE(shelf.Ok());
  shelf.Add("line-a.tpkg", "line-a", "2.4", Identity(EXPECTED_CHIP_REV, 0x3141));
  ScratchDir dir;
  const fs::path log = dir.Path() / "updates.jsonl";
  const RunResult run = test::Run({TORV_STATION_DEMO_PATH, "--headless", "--fast", "--log", log.string(),
                                   "--packages", shelf.packages().string(), "--keys", shelf.keys().string()},
                                  dir.Path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("REFUSED"), std::string::npos) << run.out << run.err;
  const std::vector<std::string> lines = ReadLines(log.string());
  ASSERT_EQ(lines.size(), 8U) << run.out << run.err;
  unsigned refused = 0;
  unsigned updated = 0;
  for (const std::string& line : lines) {
    const Json record = Json::parse(line);
    if (record["outcome"] == "refused") {
      ++refused;
      EXPECT_EQ(record["slot"], "B3") << line;
      EXPECT_TRUE(record["package"].is_null()) << line;
      EXPECT_NE(record["refusal"].get<std::string>().find("no released image"), std::string::npos) << line;
    } else if (record["outcome"] == "ok") {
      ++updated;
      EXPECT_EQ(record["package"]["name"], "line-a") << line;
      EXPECT_EQ(record["package"]["version"], "2.4") << line;
    }
  }
  EXPECT_EQ(refused, 1U);
  EXPECT_GE(updated, 4U) << "the demo's good units are updated from the package";
}
#endif

}  // namespace
}  // namespace torv::test
