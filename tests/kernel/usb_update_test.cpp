// Whole updates over the real USB stack: the engine from OnUpdate, the Linux backend, hidraw,
// usbhid, the dummy host controller and a HID gadget with the emulated device behind it. The
// restart is a real USB disconnect and re-enumeration on the same port, and the watcher acts on
// udevd's events for the usb_device and the hidraw node alike.
#include <algorithm>
#include <tuple>

#include "kernel/guest_update_rig.h"
#include "kernel/usb_support.h"
#include "link/command_reports.h"

namespace torv::kernel {
namespace {

using UsbRig = UpdateRig<GadgetDevice>;

constexpr std::uint32_t kEnumerationLimitMs = 5000;

std::string PortOf(HidPlatform& platform, std::uint16_t vendorId, std::uint16_t productId) {
  HidEnumeration snapshot;
  if (!platform.Enumerate(snapshot)) return {};
  for (const HidInterfaceEntry& entry : snapshot.entries) {
    if (entry.vendorId == vendorId && entry.productId == productId) return entry.port;
  }
  return {};
}

struct Outcome {
  std::vector<std::uint8_t> memory;  // the first IMAGE_SIZE bytes of the chosen memory
  sim::Identity identity;
  unsigned restarts;
  std::vector<sim::TranscriptEntry> outputs;
};

Outcome OutcomeOf(UsbRig& rig, bool mtp) {
  return rig.plugged.front.WithDevice([mtp](sim::EmulatedDevice& d) {
    const auto& cells = mtp ? d.Mtp().Bytes() : d.EepromMemory().Bytes();
    return Outcome{{cells.begin(), cells.begin() + static_cast<long>(IMAGE_SIZE)},
                   d.CurrentIdentity(),
                   d.RestartCount(),
                   d.GetTranscript().Outputs()};
  });
}

// Every input report that reached the link: report ID 0 in byte 0, the whole 64-byte report after
// it; and every output report reached the gadget as 64 bytes, the report-ID byte stripped.
void ExpectEveryReportWellFormed(UsbRig& rig) {
  const CheckingPlatform::Stats stats = rig.platform.GetStats();
  EXPECT_GT(stats.reads, 0U);
  EXPECT_EQ(stats.byteZeroNotZero, 0U);
  EXPECT_EQ(stats.counts, (std::map<std::size_t, std::uint64_t>{{65, stats.Count(IoStatus::kOk)}}));
  const auto sizes = rig.plugged.front.GetCounters().outputSizes;
  EXPECT_EQ(sizes.size(), 1U);
  EXPECT_EQ(sizes.count(64), 1U);
}

TEST(UsbUpdate, MtpFromNormalFirmwareThroughARealDisconnectAndBackOnTheSamePort) {
  UsbRig rig{1, sim::DeviceOptions{}, GadgetOn(0)};
  ASSERT_TRUE(rig.plugged.started) << rig.plugged.front.Error();
  ASSERT_FALSE(WaitForNode(rig.backend, PRODUCT_VID, PRODUCT_PID, kEnumerationLimitMs).empty());
  const std::string portBefore = PortOf(rig.backend, PRODUCT_VID, PRODUCT_PID);
  ASSERT_FALSE(portBefore.empty());
  rig.dialog.record.SetChecked(IDC_MTP, true);
  UeventLog log;
  ASSERT_TRUE(log.Started());

  ASSERT_TRUE(rig.RunUpdate(120000)) << "the Update button never came back";
  EXPECT_EQ(rig.dialog.record.Messages(), std::vector<test::ShownMessage>{kUpdateOk});
  EXPECT_EQ(rig.dialog.record.Progress().back(), 100);
  const Outcome outcome = OutcomeOf(rig, true);
  EXPECT_EQ(outcome.memory, rig.Image());
  EXPECT_EQ(outcome.identity, sim::Identity::kUpdateModeA);
  EXPECT_EQ(outcome.restarts, 1U);

  // Back under UPDATE_PID_A on the same port, found by a probe that ran on one of the watcher's
  // events before the worker's first command, well before the re-enumeration timer.
  EXPECT_EQ(PortOf(rig.backend, CHIP_VID, UPDATE_PID_A), portBefore);
  const auto restart = std::find_if(outcome.outputs.begin(), outcome.outputs.end(), [](const auto& e) {
    return e.Opcode() == OP_CONTROL && e.Byte(3) == CONTROL_RESTART;
  });
  ASSERT_NE(restart, outcome.outputs.end());
  const auto firstWorker = std::find_if(restart, outcome.outputs.end(), [](const auto& e) {
    return e.identity == sim::Identity::kUpdateModeA;
  });
  ASSERT_NE(firstWorker, outcome.outputs.end());
  const std::uint64_t gateMs = firstWorker->timeMs - restart->timeMs;
  EXPECT_LT(gateMs, REENUM_PERIOD_MS);
  const auto arrivalsAfterRestart = std::count_if(rig.probes.begin(), rig.probes.end(), [&](const Probe& p) {
    return p.arrived && p.atMs >= restart->timeMs && p.atMs <= firstWorker->timeMs;
  });
  EXPECT_GE(arrivalsAfterRestart, 2) << "one probe for the usb_device and one for the hidraw node";
  EXPECT_TRUE(std::any_of(rig.probes.begin(), rig.probes.end(), [&](const Probe& p) {
    return p.arrived && p.updateModePresent && p.atMs >= restart->timeMs && p.atMs <= firstWorker->timeMs;
  })) << "no probe on an arrival saw the update-mode device";
  // udevd told of both the USB device and the node, each way.
  for (const char* action : {"remove", "add"}) {
    for (const char* subsystem : {"usb", "hidraw"}) {
      EXPECT_GE(log.Count(action, subsystem), 1U) << action << " " << subsystem;
    }
  }
  ExpectEveryReportWellFormed(rig);
  std::string events;
  for (const auto& e : log.Events()) events += " " + e.action + ":" + e.subsystem + ":" + e.name;
  PrintFigure(
      "usb_update_mtp wall_s=%.1f pauses_s=%.1f restart_to_worker_ms=%llu probes=%zu port=%s events=%s",
      rig.wallMs / 1000.0, static_cast<double>(rig.clock.AskedMs()) / 1000.0,
      static_cast<unsigned long long>(gateMs), rig.probes.size(), portBefore.c_str(), events.c_str());
}

TEST(UsbUpdate, I2cFromNormalFirmware) {
  sim::DeviceOptions options;
  options.requireEepromWriteEnable = true;
  UsbRig rig{1, options, GadgetOn(0)};
  ASSERT_TRUE(rig.plugged.started) << rig.plugged.front.Error();
  ASSERT_FALSE(WaitForNode(rig.backend, PRODUCT_VID, PRODUCT_PID, kEnumerationLimitMs).empty());
  rig.dialog.record.SetChecked(IDC_MTP, false);
  rig.dialog.record.SetChecked(IDC_I2C, true);

  ASSERT_TRUE(rig.RunUpdate(120000)) << "the Update button never came back";
  EXPECT_EQ(rig.dialog.record.Messages(), std::vector<test::ShownMessage>{kUpdateOk});
  const Outcome outcome = OutcomeOf(rig, false);
  EXPECT_EQ(outcome.memory, rig.Image());
  EXPECT_EQ(outcome.restarts, 0U);
  ExpectEveryReportWellFormed(rig);
  PrintFigure("usb_update_i2c wall_s=%.1f pauses_s=%.1f", rig.wallMs / 1000.0,
              static_cast<double>(rig.clock.AskedMs()) / 1000.0);
}

// The regression case of the enumeration defect on the real event storm: each update restarts the
// device, whose disconnect and re-enumeration give the watcher several events, each running a probe
// while the worker connects. The engine's pauses are cut to a fiftieth and the model neither spaces
// its answers (the dummy controller ignores the polling interval anyway) nor waits long before it
// comes back; the disconnects, re-enumerations, open delays and events stay real.
TEST(UsbUpdate, TwentyMtpUpdatesInARowWithoutAFalseFailure) {
  sim::DeviceOptions options;
  options.restartReplugDelayMs = 200;
  options.inputIntervalMs = 0;
  UsbRig rig{50, options, GadgetOn(0)};
  ASSERT_TRUE(rig.plugged.started) << rig.plugged.front.Error();
  ASSERT_FALSE(WaitForNode(rig.backend, PRODUCT_VID, PRODUCT_PID, kEnumerationLimitMs).empty());
  rig.dialog.record.SetChecked(IDC_MTP, true);
  ASSERT_TRUE(rig.Open());
  UeventLog log;

  constexpr int kUpdates = 20;
  int ok = 0;
  std::vector<double> walls;
  std::string failures;
  std::string gates;
  for (int round = 0; round < kUpdates; ++round) {
    // The next device on the line: plugged in running its normal firmware, its memory old.
    if (round > 0) {
      ASSERT_TRUE(rig.plugged.front.Unplug());
      rig.plugged.front.WithDevice([](sim::EmulatedDevice& d) {
        for (std::size_t i = 0; i < sim::kMtpSize; ++i) d.Mtp().Bytes()[i] = sim::OldFirmwareByte(i);
        d.GetTranscript().Clear();  // each device's own record
        return 0;
      });
      ASSERT_TRUE(rig.plugged.front.Plug(sim::Identity::kNormalFirmware));
    }
    const std::size_t messagesBefore = rig.dialog.record.Messages().size();
    const std::size_t probesBefore = rig.probes.size();
    ASSERT_TRUE(RunLoopUntil([&] { return !NodesWithIds(rig.backend, PRODUCT_VID, PRODUCT_PID).empty(); },
                             kEnumerationLimitMs));
    // The operator presses Update once the arrival was heard (the dialog would have probed).
    RunLoopUntil([&] { return rig.probes.size() > probesBefore && !rig.engine.m_updateModePresent.Load(); },
                 2000);
    const bool finished = rig.Update(60000);
    const auto messages = rig.dialog.record.Messages();
    const Outcome outcome = OutcomeOf(rig, true);
    const bool updated = finished && messages.size() == messagesBefore + 1 && messages.back() == kUpdateOk &&
                         outcome.memory == rig.Image();
    if (updated) {
      ++ok;
    } else {
      failures += " round " + std::to_string(round) + ":";
      for (std::size_t i = messagesBefore; i < messages.size(); ++i)
        failures += " \"" + messages[i].text + "\"";
    }
    walls.push_back(rig.wallMs);
    // Restart to the worker's first command: the gate the probes open (the timer would take 10 s).
    const auto restart = std::find_if(outcome.outputs.begin(), outcome.outputs.end(), [](const auto& e) {
      return e.Opcode() == OP_CONTROL && e.Byte(3) == CONTROL_RESTART;
    });
    const auto worker = std::find_if(restart, outcome.outputs.end(),
                                     [](const auto& e) { return e.identity == sim::Identity::kUpdateModeA; });
    ASSERT_NE(worker, outcome.outputs.end()) << "round " << round;
    const std::uint64_t gateMs = worker->timeMs - restart->timeMs;
    gates += " " + std::to_string(gateMs);
    if (gateMs >= REENUM_PERIOD_MS) {
      std::string seen;
      for (std::size_t i = probesBefore; i < rig.probes.size(); ++i) {
        const Probe& p = rig.probes[i];
        seen += " " + std::string(p.arrived ? "+" : "-") + std::to_string(p.atMs) +
                (p.updateModePresent ? "A" : "");
      }
      for (const auto& e : log.Events()) seen += " " + e.action + ":" + e.subsystem;
      ADD_FAILURE() << "round " << round
                    << ": the re-enumeration timer, not a probe, let the worker go on; restart at "
                    << restart->timeMs << ", probes:" << seen;
    }
  }
  rig.Close();
  EXPECT_EQ(ok, kUpdates) << failures;
  std::string each;
  for (const double wall : walls) each += " " + std::to_string(static_cast<int>(wall));
  std::sort(walls.begin(), walls.end());
  PrintFigure(
      "usb_update_mtp_in_a_row updates=%d ok=%d false_failures=%d median_wall_s=%.1f max_wall_s=%.1f "
      "probes=%zu walls_ms=%s restart_to_worker_ms=%s",
      kUpdates, ok, kUpdates - ok, walls[walls.size() / 2] / 1000.0, walls.back() / 1000.0, rig.probes.size(),
      each.c_str(), gates.c_str());
}

}  // namespace
}  // namespace torv::kernel
