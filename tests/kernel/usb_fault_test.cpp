// Faults that only a real USB link shows: a device that stops reading (its receive buffers fill,
// then the host's write waits out usbhid's time-out), and a disconnect in the middle of the body
// write. Runs in the guest with udevd.
#include <algorithm>
#include <memory>

#include "kernel/guest_update_rig.h"
#include "kernel/usb_support.h"
#include "link/command_reports.h"

namespace torv::kernel {
namespace {

using UsbRig = UpdateRig<GadgetDevice>;

constexpr std::uint32_t kEnumerationLimitMs = 5000;
// The engine's pauses are there for a real chip's programming time; these cases need none of it.
constexpr std::uint32_t kPauseDivisor = 50;

std::string Texts(const std::vector<TimedMessage>& messages, std::size_t from = 0) {
  std::string text;
  for (std::size_t i = from; i < messages.size(); ++i) text += " \"" + messages[i].message.text + "\"";
  return text;
}

TEST(UsbStopsReading, TheUpdateFailsWithinTheTimeOutsAndExitDuringABlockedWriteClosesInTime) {
  // From update mode, so that the second Update needs no restart.
  sim::DeviceOptions options;
  options.identity = sim::Identity::kUpdateModeA;
  // The engine's pauses cut short: what counts here are the time-outs, which are real.
  UsbRig rig{kPauseDivisor, options, GadgetOn(0)};
  ASSERT_TRUE(rig.plugged.started) << rig.plugged.front.Error();
  ASSERT_FALSE(WaitForNode(rig.backend, CHIP_VID, UPDATE_PID_A, kEnumerationLimitMs).empty());
  ASSERT_TRUE(rig.Open());

  // 1. MTP: the device stops reading after the tenth body page. The next page, its one retry and
  // the clear-mode report go into the function's four receive buffers; each page waits out one
  // read time-out, then the worker gives up with the body write's texts.
  rig.dialog.record.SetChecked(IDC_MTP, true);
  rig.plugged.front.StopReadingAfter(NthBodyPage(10));
  ASSERT_TRUE(rig.Update(60000));
  const std::vector<TimedMessage> first = rig.Messages();
  ASSERT_EQ(first.size(), 2U) << Texts(first);
  EXPECT_EQ(first[0].message, (test::ShownMessage{std::string(msg::MTP_WRITE_FAILED),
                                                  std::string(msg::CAPTION_UPDATER), MessageIcon::kError}));
  EXPECT_EQ(first[1].message.text, msg::WRITE_FAILED);
  const std::uint64_t stoppedAt = rig.plugged.front.WithDevice([](sim::EmulatedDevice& d) {
    const auto outputs = d.GetTranscript().Outputs();
    return outputs.back().timeMs;
  });
  const double failedAfterMs = static_cast<double>(first[0].atMs) - static_cast<double>(stoppedAt);
  EXPECT_GE(failedAfterMs, 2.0 * READ_TIMEOUT_MS - 50);
  EXPECT_LT(failedAfterMs, 2.0 * READ_TIMEOUT_MS + 2000);
  const double longestFirstWriteMs = rig.platform.GetStats().longestWriteMs;

  // 2. I2C, the device still not reading: the EEPROM enable's request takes the last free buffer
  // and its answer never comes ("EEPROM Can't be Written!!"; the update goes on, as it always has);
  // then the worker's first request finds no buffer and blocks in write(). Exit then.
  rig.dialog.record.SetChecked(IDC_MTP, false);
  rig.dialog.record.SetChecked(IDC_I2C, true);
  rig.platform.ResetStats();
  bool commandDone = false;
  QTimer::singleShot(0, &rig.dialog, [&] {
    rig.engine.OnUpdate();
    commandDone = true;
  });
  ASSERT_TRUE(RunLoopUntil([&] { return commandDone && rig.platform.WriteWaitingMs() > 1000; }, 30000))
      << "no write blocked:" << Texts(rig.Messages(), first.size());
  const auto exitAt = SteadyClock::now();
  rig.Close();
  const double shutdownMs = MsSince(exitAt);
  const bool workerEnded = rig.engine.m_workerStopped.Load();
  RunLoopUntil([&] { return rig.platform.WriteWaitingMs() == 0.0; }, 10000);
  const CheckingPlatform::Stats stats = rig.platform.GetStats();
  const std::vector<TimedMessage> second = rig.Messages();
  ASSERT_GE(second.size(), first.size() + 1);
  EXPECT_EQ(second[first.size()].message,
            (test::ShownMessage{std::string(msg::EEPROM_CANT_BE_WRITTEN),
                                std::string(msg::CAPTION_WRITE_EEPROM_STARS), MessageIcon::kError}));
  // The blocked write failed after usbhid's time-out of about 5 s; the window closed within the
  // shutdown's 6 s wait, with the worker ended.
  EXPECT_EQ(stats.longestWriteStatus, IoStatus::kError);
  EXPECT_GE(stats.longestWriteMs, 4500.0);
  EXPECT_LT(stats.longestWriteMs, 6000.0);
  EXPECT_LT(shutdownMs, static_cast<double>(WORKER_EXIT_WAIT_MS));
  EXPECT_TRUE(workerEnded);
  PrintFigure(
      "usb_stops_reading mtp_failed_after_stop_ms=%.0f longest_write_in_mtp_ms=%.0f blocked_write_ms=%.0f "
      "blocked_write_status=%d exit_to_closed_ms=%.0f worker_ended=%d messages=%s",
      failedAfterMs, longestFirstWriteMs, stats.longestWriteMs, static_cast<int>(stats.longestWriteStatus),
      shutdownMs, workerEnded ? 1 : 0, Texts(second).c_str());
}

TEST(UsbUnplug, InTheMiddleOfTheBodyWriteFailsAtOnceAndTheNextUpdateSucceeds) {
  UsbRig rig{kPauseDivisor, sim::DeviceOptions{}, GadgetOn(0)};
  ASSERT_TRUE(rig.plugged.started) << rig.plugged.front.Error();
  ASSERT_FALSE(WaitForNode(rig.backend, PRODUCT_VID, PRODUCT_PID, kEnumerationLimitMs).empty());
  rig.dialog.record.SetChecked(IDC_MTP, true);
  rig.plugged.front.WithDevice([](sim::EmulatedDevice& d) {
    return d.AddFaultRule(sim::When(NthBodyPage(300), sim::UnplugDevice()));
  });
  ASSERT_TRUE(rig.Open());
  ASSERT_TRUE(rig.Update(60000));
  const std::vector<TimedMessage> failed = rig.Messages();
  ASSERT_EQ(failed.size(), 2U) << Texts(failed);
  EXPECT_EQ(failed[0].message.text, msg::MTP_WRITE_FAILED);
  EXPECT_EQ(failed[1].message.text, msg::WRITE_FAILED);
  const std::uint64_t unpluggedAt = rig.plugged.front.WithDevice([](sim::EmulatedDevice& d) {
    const auto& entries = d.GetTranscript().Entries();
    const auto it = std::find_if(entries.rbegin(), entries.rend(), [](const sim::TranscriptEntry& e) {
      return e.direction == sim::Direction::kUnplugged;
    });
    return it == entries.rend() ? std::uint64_t{0} : it->timeMs;
  });
  ASSERT_GT(unpluggedAt, 0U);
  // At once: no read waits out its time-out on a device that has gone.
  const double boxAfterMs = static_cast<double>(failed[0].atMs) - static_cast<double>(unpluggedAt);
  EXPECT_LT(boxAfterMs, 1000.0);
  EXPECT_EQ(rig.platform.GetStats().Count(IoStatus::kTimeout), 0U);

  // Plugged in again (still in update mode): once the dialog has heard of it, the next Update goes
  // through. (The removal may not have been heard yet: wait for a probe after the plug.)
  const std::size_t probesBefore = rig.probes.size();
  ASSERT_TRUE(rig.plugged.front.Plug());
  ASSERT_TRUE(RunLoopUntil(
      [&] {
        return std::any_of(rig.probes.begin() + static_cast<long>(probesBefore), rig.probes.end(),
                           [](const Probe& p) { return p.arrived && p.updateModePresent; });
      },
      kEnumerationLimitMs));
  ASSERT_TRUE(rig.Update(60000));
  const std::vector<TimedMessage> all = rig.Messages();
  ASSERT_EQ(all.size(), 3U) << Texts(all);
  EXPECT_EQ(all.back().message, kUpdateOk);
  EXPECT_EQ(rig.plugged.front.WithDevice([&](sim::EmulatedDevice& d) {
    const auto& cells = d.Mtp().Bytes();
    return std::vector<std::uint8_t>(cells.begin(), cells.begin() + static_cast<long>(IMAGE_SIZE));
  }),
            rig.Image());
  rig.Close();
  PrintFigure("usb_unplug_mid_body box_after_unplug_ms=%.0f next_update_wall_s=%.1f", boxAfterMs,
              rig.wallMs / 1000.0);
}

}  // namespace
}  // namespace torv::kernel
