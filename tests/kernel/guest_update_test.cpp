// Whole updates on the real stack: the engine from OnUpdate, the Linux backend, hidraw, uhid and the
// emulated device behind it, the libudev watcher driving the probes and a real re-enumeration timer,
// all on a Qt event loop that plays the dialog thread.
#include <algorithm>
#include <tuple>

#include "kernel/guest_update_rig.h"
#include "link/command_reports.h"

namespace torv::kernel {
namespace {

using UhidRig = UpdateRig<PluggedDevice>;

std::string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

// Every input report that reached the link: report ID 0 in byte 0, the whole 64-byte report after it.
void ExpectEveryInputReportWellFormed(UhidRig& rig) {
  const CheckingPlatform::Stats stats = rig.platform.GetStats();
  EXPECT_GT(stats.reads, 0U);
  EXPECT_EQ(stats.byteZeroNotZero, 0U);
  EXPECT_EQ(stats.countOverCapacity, 0U);
  EXPECT_EQ(stats.counts, (std::map<std::size_t, std::uint64_t>{{65, stats.Count(IoStatus::kOk)}}));
  const sim::UhidFront::Counters front = rig.plugged.front.GetCounters();
  const std::size_t outputs =
      rig.plugged.front.WithDevice([](sim::EmulatedDevice& d) { return d.GetTranscript().Outputs().size(); });
  EXPECT_EQ(front.outputSizes, (std::map<std::size_t, std::uint64_t>{{65, outputs}}));
  EXPECT_EQ(front.inputsFailed, 0U);
}

bool IsEraseMode(const sim::TranscriptEntry& e) {
  const int mode = (e.Byte(3) & 0xF) | (e.Byte(4) & 0xF) << 4;
  return mode == 0x12 || mode == 0x22 || mode == 0x42 || mode == 0x82;
}

TEST(Update, MtpFromNormalFirmwareThroughRestartAndReplug) {
  UhidRig rig{1, sim::DeviceOptions{}};
  ASSERT_TRUE(rig.plugged.started);
  const std::string before = WaitForNode(rig.backend, PRODUCT_VID, PRODUCT_PID);
  ASSERT_FALSE(before.empty());
  const std::string hidBefore = AncestryOf(before).hidName;
  rig.dialog.record.SetChecked(IDC_MTP, true);

  ASSERT_TRUE(rig.RunUpdate(120000)) << "the Update button never came back";
  EXPECT_EQ(rig.dialog.record.Messages(), std::vector<test::ShownMessage>{kUpdateOk});
  EXPECT_EQ(rig.dialog.record.Progress().back(), 100);

  struct Seen {
    std::vector<std::uint8_t> mtp;
    sim::Identity identity;
    unsigned prepares;
    unsigned restarts;
    std::vector<sim::TranscriptEntry> outputs;
  };
  const Seen seen = rig.plugged.front.WithDevice([](sim::EmulatedDevice& d) {
    const auto& cells = d.Mtp().Bytes();
    return Seen{{cells.begin(), cells.begin() + static_cast<long>(IMAGE_SIZE)}, d.CurrentIdentity(),
                d.PrepareForWriteCount(), d.RestartCount(), d.GetTranscript().Outputs()};
  });
  EXPECT_EQ(seen.mtp, rig.Image());
  EXPECT_EQ(seen.identity, sim::Identity::kUpdateModeA);
  EXPECT_EQ(seen.prepares, 2U);
  EXPECT_EQ(seen.restarts, 1U);
  const auto modes = std::count_if(seen.outputs.begin(), seen.outputs.end(),
                                   [](const auto& e) { return e.Opcode() == OP_MTP_MODE && IsEraseMode(e); });
  EXPECT_EQ(modes, 8) << "two erase rounds of four quarters";

  // The device left and came back under UPDATE_PID_A; a probe run on the watcher's arrival saw it,
  // and the worker went on well before the re-enumeration timer would have let it.
  const auto restart = std::find_if(seen.outputs.begin(), seen.outputs.end(), [](const auto& e) {
    return e.Opcode() == OP_CONTROL && e.Byte(3) == CONTROL_RESTART;
  });
  ASSERT_NE(restart, seen.outputs.end());
  const auto firstWorker = std::find_if(restart, seen.outputs.end(),
                                        [](const auto& e) { return e.identity == sim::Identity::kUpdateModeA; });
  ASSERT_NE(firstWorker, seen.outputs.end());
  const std::uint64_t gateMs = firstWorker->timeMs - restart->timeMs;
  EXPECT_GE(gateMs, sim::DeviceOptions{}.restartReplugDelayMs);
  EXPECT_LT(gateMs, REENUM_PERIOD_MS);
  const auto sawUpdateMode = std::find_if(rig.probes.begin(), rig.probes.end(), [&](const Probe& p) {
    return p.arrived && p.updateModePresent && p.atMs >= restart->timeMs && p.atMs <= firstWorker->timeMs;
  });
  EXPECT_NE(sawUpdateMode, rig.probes.end()) << "no probe on an arrival saw the update-mode device";
  EXPECT_TRUE(std::any_of(rig.probes.begin(), rig.probes.end(), [](const Probe& p) { return !p.arrived; }));
  EXPECT_EQ(rig.plugged.front.GetCounters().creates, 2U);

  // A new HID device under the update-mode IDs (its hidraw number may be the old one: the kernel
  // hands out the lowest free number, and nothing held the old node open).
  const std::string after = WaitForNode(rig.backend, CHIP_VID, UPDATE_PID_A, 1000);
  ASSERT_FALSE(after.empty());
  const std::string hidAfter = AncestryOf(after).hidName;
  EXPECT_NE(hidAfter, hidBefore);
  EXPECT_EQ(hidAfter.substr(0, 14), "0003:" + Hex4(CHIP_VID) + ":" + Hex4(UPDATE_PID_A)) << hidAfter;
  EXPECT_TRUE(NodesWithIds(rig.backend, PRODUCT_VID, PRODUCT_PID).empty());
  ExpectEveryInputReportWellFormed(rig);
  PrintFigure(
      "update_mtp wall_s=%.1f pauses_s=%.1f restart_to_worker_ms=%llu probes=%zu timer_ticks=%d before=%s(%s) "
      "after=%s(%s)",
      rig.wallMs / 1000.0, static_cast<double>(rig.clock.AskedMs()) / 1000.0, static_cast<unsigned long long>(gateMs),
      rig.probes.size(), rig.dialog.ticks,
              before.c_str(), hidBefore.c_str(), after.c_str(), hidAfter.c_str());
}

TEST(Update, I2cFromNormalFirmware) {
  sim::DeviceOptions options;
  options.requireEepromWriteEnable = true;  // the EEPROM takes writes only once the engine enabled them
  UhidRig rig{1, options};
  ASSERT_TRUE(rig.plugged.started);
  ASSERT_FALSE(WaitForNode(rig.backend, PRODUCT_VID, PRODUCT_PID).empty());
  rig.dialog.record.SetChecked(IDC_MTP, false);
  rig.dialog.record.SetChecked(IDC_I2C, true);

  ASSERT_TRUE(rig.RunUpdate(120000)) << "the Update button never came back";
  EXPECT_EQ(rig.dialog.record.Messages(), std::vector<test::ShownMessage>{kUpdateOk});
  EXPECT_EQ(rig.dialog.record.Progress().back(), 100);
  const auto [eeprom, prepares, restarts] = rig.plugged.front.WithDevice([](sim::EmulatedDevice& d) {
    const auto& cells = d.EepromMemory().Bytes();
    return std::tuple{std::vector<std::uint8_t>(cells.begin(), cells.begin() + static_cast<long>(IMAGE_SIZE)),
                      d.PrepareForWriteCount(), d.RestartCount()};
  });
  EXPECT_EQ(eeprom, rig.Image());
  EXPECT_EQ(prepares, 2U);
  EXPECT_EQ(restarts, 0U);
  EXPECT_EQ(rig.plugged.front.GetCounters().creates, 1U);
  ExpectEveryInputReportWellFormed(rig);
  PrintFigure("update_i2c wall_s=%.1f pauses_s=%.1f", rig.wallMs / 1000.0,
              static_cast<double>(rig.clock.AskedMs()) / 1000.0);
}

}  // namespace
}  // namespace torv::kernel
