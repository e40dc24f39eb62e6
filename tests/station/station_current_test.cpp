// A unit is read and compared with its image before anything is erased, on the emulated bus: one
// that holds the image already is left as it is (current: no erase, no restart, no write) and
// recorded apart; one that differs anywhere, is blank, or cannot be read is updated as before. A
// check never changes the unit, also when it drops off in the middle of one.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "image/embedded_image.h"
#include "image/image_tags.h"
#include "sim/protocol.h"
#include "station/slot_words.h"
#include "support/station_rig.h"

namespace torv::test {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kPage = 8;  // the check reads the memory a page at a time

// The image a station gives a unit of the build: the built-in one with its marker forced.
std::vector<std::uint8_t> ExpectedImage() {
  WorkingImage image{};
  PrepareImage(image, EmbeddedImage());
  return {image.begin(), image.begin() + static_cast<long>(IMAGE_SIZE)};
}

std::size_t FwInfoOffset(const std::vector<std::uint8_t>& image) {
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  return bytes.find(FW_INFO_TAG);
}

void Hold(sim::EmulatedDevice& device, const std::vector<std::uint8_t>& image) {
  std::copy(image.begin(), image.end(), device.Mtp().Bytes().begin());
}

std::vector<std::uint8_t> Memory(const sim::EmulatedDevice& device) {
  const auto& cells = device.Mtp().Bytes();
  return {cells.begin(), cells.end()};
}

std::vector<Json> Records(const std::string& path) {
  std::vector<Json> records;
  for (const std::string& line : ReadLines(path)) records.push_back(Json::parse(line));
  return records;
}

unsigned Erases(const sim::EmulatedDevice& device) {
  unsigned erases = 0;
  for (std::size_t quarter = 0; quarter < 4; ++quarter) erases += device.Mtp().EraseCount(quarter);
  return erases;
}

// The n-th MTP data read (1-based) from now on.
sim::CommandPredicate NthRead(unsigned n) {
  return [seen = std::make_shared<unsigned>(0), n](const sim::Command& command) {
    return command.Opcode() == sim::opcode::kMtpRead && ++*seen == n;
  };
}

SlotView ViewOf(Station& station, const std::string& port) {
  for (const SlotView& view : station.Views()) {
    if (view.port == port) return view;
  }
  return {};
}

struct Finding {
  SlotView view;
  Json record;
};

Finding RunOne(StationRig& rig, StationOptions options = {}) {
  Station& station = rig.MakeStation(std::move(options));
  std::string error;
  EXPECT_TRUE(station.Start(error)) << error;
  station.StartAllPresent();
  EXPECT_TRUE(rig.WaitForResults(1));
  EXPECT_TRUE(WaitFor([&] { return station.Idle(); }));
  const auto records = Records(rig.RecordPath());
  EXPECT_EQ(records.size(), 1U);
  return {station.Views().at(0), records.empty() ? Json() : records.back()};
}

TEST(StationCurrent, AUnitThatHoldsItsImageIsLeftAsItIs) {
  const std::vector<std::uint8_t> image = ExpectedImage();
  StationRig rig(1);
  sim::EmulatedDevice& device = *rig.devices[0];
  Hold(device, image);
  const std::vector<std::uint8_t> before = Memory(device);
  const Finding found = RunOne(rig);

  EXPECT_EQ(found.view.state, SlotState::kCurrent);
  EXPECT_EQ(found.view.unitsCurrent, 1U);
  EXPECT_EQ(found.view.updatesOk + found.view.updatesFailed, 0U) << "neither an update nor a failure";
  EXPECT_EQ(Memory(device), before);
  EXPECT_EQ(Erases(device), 0U);
  EXPECT_EQ(device.RestartCount(), 0U);
  EXPECT_EQ(device.PrepareForWriteCount(), 0U);
  EXPECT_EQ(device.CurrentIdentity(), sim::Identity::kNormalFirmware);

  const Json& record = found.record;
  EXPECT_EQ(record["format"], 4);
  EXPECT_EQ(record["outcome"], "current");
  EXPECT_TRUE(record["ok"].is_null());
  EXPECT_EQ(record["kind"], "update");
  EXPECT_EQ(record["forced"], false);
  EXPECT_EQ(record["check"]["result"], "current");
  EXPECT_EQ(record["check"]["bytesRead"], IMAGE_SIZE);
  EXPECT_TRUE(record["check"]["offset"].is_null());
  EXPECT_EQ(record["texts"], Json::array()) << "nothing was shown: no update ran";

  const TileWords words = TileWordsFor(found.view, TileSituation{});
  EXPECT_EQ(words.state, "ALREADY CURRENT");
  EXPECT_EQ(words.action, TileAction::kWriteAnyway);
  EXPECT_NE(std::string(SlotLookOf(SlotState::kCurrent).band), SlotLookOf(SlotState::kOk).band);
  EXPECT_EQ(rig.station->State().unitsCurrent, 1U);

  // Write anyway: that unit is written once, without a check, and its record says so.
  ASSERT_TRUE(rig.station->WriteAnyway(found.view.label));
  ASSERT_TRUE(rig.WaitForResults(2));
  ASSERT_TRUE(WaitFor([&] { return rig.station->Idle(); }));
  const auto records = Records(rig.RecordPath());
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[1]["outcome"], "ok");
  EXPECT_EQ(records[1]["forced"], true);
  EXPECT_TRUE(records[1]["check"].is_null());
  EXPECT_GT(Erases(device), 0U);
  EXPECT_EQ(Memory(device).size(), before.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), device.Mtp().Bytes().begin()))
      << "the same image, written again";
  EXPECT_EQ(rig.station->Views()[0].state, SlotState::kOk);
  EXPECT_FALSE(rig.station->WriteAnyway(found.view.label)) << "once: the unit is OK now, not current";
}

// Units that are not current are updated as today, from the first erase; the record says what the
// check found.
TEST(StationCurrent, AUnitThatDiffersIsUpdatedAndItsRecordSaysWhere) {
  const std::vector<std::uint8_t> image = ExpectedImage();
  struct Case {
    const char* name;
    std::function<void(sim::EmulatedDevice&)> arrange;
    const char* check;
    std::optional<std::uint32_t> offset;
    std::size_t maxBytesRead;
  };
  const std::size_t fwInfo = FwInfoOffset(image);
  ASSERT_LT(fwInfo, IMAGE_SIZE);
  const std::vector<Case> cases = {
      {"the last body byte",
       [&](sim::EmulatedDevice& device) {
         Hold(device, image);
         device.Mtp().Bytes()[IMAGE_SIZE - 1] ^= 0x01;
       },
       "different", IMAGE_SIZE - 1, IMAGE_SIZE},
      {"the header only",
       [&](sim::EmulatedDevice& device) {
         Hold(device, image);
         device.Mtp().Bytes()[5] ^= 0x80;
       },
       "different", 5, kPage},
      {"the firmware information block",
       [&](sim::EmulatedDevice& device) {
         Hold(device, image);
         device.Mtp().Bytes()[fwInfo + 28] ^= 0x01;  // the customer identifier
       },
       "different", static_cast<std::uint32_t>(fwInfo + 28), 9 * kPage},
      {"blank", [](sim::EmulatedDevice& device) { device.Mtp().Bytes().fill(0xFF); }, "different", 0, kPage},
      {"unreadable (the check's reads go unanswered)",
       [&](sim::EmulatedDevice& device) {
         Hold(device, image);
         device.Mtp().Bytes()[100] ^= 0x01;
         // The first read and its retry: the update's own reads are answered.
         device.AddFaultRule(sim::When(NthRead(1), sim::DropAnswer()));
         device.AddFaultRule(sim::When(NthRead(2), sim::DropAnswer()));
       },
       "unreadable", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationRig rig(1);
    c.arrange(*rig.devices[0]);
    const Finding found = RunOne(rig);
    EXPECT_EQ(found.view.state, SlotState::kOk);
    EXPECT_EQ(found.record["outcome"], "ok");
    EXPECT_EQ(found.record["ok"], true);
    EXPECT_EQ(found.record["texts"], Json::array({"Update OK!"})) << "a failed check is no failure shown";
    EXPECT_EQ(found.record["check"]["result"], c.check);
    if (c.offset) {
      EXPECT_EQ(found.record["check"]["offset"], *c.offset);
    } else {
      EXPECT_TRUE(found.record["check"]["offset"].is_null());
    }
    EXPECT_LE(found.record["check"]["bytesRead"].get<std::size_t>(), c.maxBytesRead)
        << "the check stops at the first difference";
    EXPECT_GT(Erases(*rig.devices[0]), 0U);
    EXPECT_EQ(
        std::vector<std::uint8_t>(rig.devices[0]->Mtp().Bytes().begin(),
                                  rig.devices[0]->Mtp().Bytes().begin() + static_cast<long>(IMAGE_SIZE)),
        image);
    EXPECT_EQ(found.view.unitsCurrent, 0U);
  }
}

// --always-write (station-wide, or the slot's own): a current unit is written as today, marked.
TEST(StationCurrent, AlwaysWriteWritesACurrentUnitAndMarksItsRecord) {
  const std::vector<std::uint8_t> image = ExpectedImage();
  for (const bool perSlot : {false, true}) {
    SCOPED_TRACE(perSlot ? "the slot's own" : "station-wide");
    StationRig rig(1);
    Hold(*rig.devices[0], image);
    StationOptions options;
    if (perSlot) {
      options.configured = {SlotConfig{"A", rig.PortOf(0), "", true}};
    } else {
      options.alwaysWrite = true;
    }
    const Finding found = RunOne(rig, options);
    EXPECT_EQ(found.record["outcome"], "ok");
    EXPECT_EQ(found.record["forced"], true);
    EXPECT_TRUE(found.record["check"].is_null()) << "no check: the tool's update from the start";
    EXPECT_GT(Erases(*rig.devices[0]), 0U);
    EXPECT_EQ(rig.devices[0]->RestartCount(), 1U);
    EXPECT_TRUE(found.view.alwaysWrite);
  }
}

// A unit that leaves in the middle of a check (at any read: the header, the firmware block, the
// middle, the last page) is never taken for current, and the check has changed none of its cells.
// Verification is used so that nothing is written after the check either.
TEST(StationCurrent, AUnitThatDropsOffMidCheckIsUnchangedAndNotCurrent) {
  const std::vector<std::uint8_t> image = ExpectedImage();
  constexpr unsigned kPages = IMAGE_SIZE / kPage;
  for (const unsigned read : {1U, 2U, 5U, 9U, kPages / 2, kPages - 1, kPages}) {
    SCOPED_TRACE(read);
    StationRig rig(1);
    sim::EmulatedDevice& device = *rig.devices[0];
    Hold(device, image);
    device.AddFaultRule(sim::When(NthRead(read), sim::UnplugDevice()));
    const std::vector<std::uint8_t> before = Memory(device);
    StationOptions options;
    options.verify = true;
    const Finding found = RunOne(rig, options);
    EXPECT_EQ(found.record["kind"], "verify");
    EXPECT_EQ(found.record["outcome"], "unreadable");
    EXPECT_NE(found.view.state, SlotState::kCurrent);
    EXPECT_EQ(found.view.unitsCurrent, 0U);
    EXPECT_EQ(Memory(device), before) << "byte for byte as it came";
    EXPECT_EQ(Erases(device), 0U);
    EXPECT_EQ(device.RestartCount(), 0U);
  }
}

// In an update, a unit that drops off mid-check goes on to the update, which fails: never current.
TEST(StationCurrent, AnUpdateWhoseUnitDropsOffMidCheckFails) {
  const std::vector<std::uint8_t> image = ExpectedImage();
  StationRig rig(1);
  sim::EmulatedDevice& device = *rig.devices[0];
  Hold(device, image);
  device.AddFaultRule(sim::When(NthRead(1000), sim::UnplugDevice()));
  const std::vector<std::uint8_t> before = Memory(device);
  const Finding found = RunOne(rig);
  EXPECT_EQ(found.record["outcome"], "failed");
  EXPECT_EQ(found.record["check"]["result"], "unreadable");
  EXPECT_EQ(found.view.unitsCurrent, 0U);
  EXPECT_EQ(Memory(device), before);
}

// Verification: every unit is read and compared, none written; each gets a record of kind verify.
TEST(StationCurrent, VerificationReadsEachUnitAndWritesNone) {
  const std::vector<std::uint8_t> image = ExpectedImage();
  StationRig rig(3);
  Hold(*rig.devices[0], image);
  Hold(*rig.devices[1], image);
  rig.devices[1]->Mtp().Bytes()[4000] ^= 0x10;
  Hold(*rig.devices[2], image);
  rig.devices[2]->AddFaultRule(
      sim::When(sim::IsOpcode(sim::opcode::kMtpRead), sim::DropAnswer(), sim::kForever));
  std::vector<std::vector<std::uint8_t>> before;
  for (const auto& device : rig.devices) before.push_back(Memory(*device));
  StationOptions options;
  options.verify = true;
  Station& station = rig.MakeStation(options);
  std::string error;
  ASSERT_TRUE(station.Start(error)) << error;
  station.StartAllPresent();
  ASSERT_TRUE(rig.WaitForResults(3));
  ASSERT_TRUE(WaitFor([&] { return station.Idle(); }));
  const auto records = Records(rig.RecordPath());
  ASSERT_EQ(records.size(), 3U);
  std::map<std::string, Json> byPort;
  for (const Json& record : records) byPort[record["port"].get<std::string>()] = record;
  EXPECT_EQ(byPort[rig.PortOf(0)]["outcome"], "current");
  EXPECT_EQ(byPort[rig.PortOf(1)]["outcome"], "different");
  EXPECT_EQ(byPort[rig.PortOf(1)]["check"]["offset"], 4000);
  EXPECT_EQ(byPort[rig.PortOf(2)]["outcome"], "unreadable");
  for (const auto& [port, record] : byPort) {
    EXPECT_EQ(record["kind"], "verify") << port;
    EXPECT_TRUE(record["ok"].is_null()) << port;
  }
  for (std::size_t i = 0; i < rig.devices.size(); ++i) {
    EXPECT_EQ(Memory(*rig.devices[i]), before[i]) << i;
    EXPECT_EQ(Erases(*rig.devices[i]), 0U) << i;
    EXPECT_EQ(rig.devices[i]->PrepareForWriteCount(), 0U) << i;
  }
  const StationState state = station.State();
  EXPECT_EQ(state.unitsCurrent, 1U);
  EXPECT_EQ(state.verifiedDifferent, 1U);
  EXPECT_EQ(state.verifiedUnreadable, 1U);
  EXPECT_EQ(state.updatesOk + state.updatesFailed, 0U);
  const TileWords words = TileWordsFor(ViewOf(station, rig.PortOf(1)), TileSituation{true, true});
  EXPECT_EQ(words.state, "DIFFERENT");
  EXPECT_EQ(words.mode, "VERIFY ONLY");
}

}  // namespace
}  // namespace torv::test
