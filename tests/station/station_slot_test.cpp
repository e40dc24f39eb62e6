// A slot's promises on the emulated bus: a result shows only once its record is on disk; a unit
// another program holds is left alone; every unplug makes the next unit a new one; a device that
// drops off during its update does not start again by itself; idle means nothing about to start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "sim/fault_rules.h"
#include "station/slot_words.h"
#include "support/no_fork.h"
#include "support/own_mount.h"
#include "support/station_rig.h"
#include "update/messages.h"

namespace torv::test {
namespace {

SlotView ViewOf(Station& station, const std::string& port) {
  for (const SlotView& view : station.Views()) {
    if (view.port == port) return view;
  }
  return {};
}

bool Shows(const SlotView& view, std::string_view text) {
  return std::find(view.texts.begin(), view.texts.end(), text) != view.texts.end();
}

unsigned Updates(const SlotView& view) { return view.updatesOk + view.updatesFailed; }

Station& StartStation(StationRig& rig, StationOptions options = {}) {
  Station& station = rig.MakeStation(std::move(options));
  std::string error;
  EXPECT_TRUE(station.Start(error)) << error;
  return station;
}

// Eight slots finishing close together, watched as fast as the views can be copied: no result (its
// state or its texts) is ever visible before its line is in the log.
TEST(StationSlot, AResultShowsOnlyAfterItsRecordIsWritten) {
  StationRig rig(8);
  Station& station = StartStation(rig);
  station.StartAllPresent();
  std::size_t polls = 0;
  std::size_t seenRecording = 0;
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<SlotView> views = station.Views();
    const std::size_t lines = ReadLines(rig.RecordPath()).size();  // read after the views: only grows
    unsigned shown = 0;
    for (const SlotView& view : views) {
      shown += Updates(view);
      if (view.state == SlotState::kUpdating || view.state == SlotState::kRecording) {
        EXPECT_TRUE(view.texts.empty()) << view.label << " shows texts before its result";
      }
      seenRecording += view.state == SlotState::kRecording ? 1 : 0;
    }
    EXPECT_LE(shown, lines) << "a result is shown without its record";
    ++polls;
    return shown == 8 && station.Idle();
  }));
  EXPECT_EQ(ReadLines(rig.RecordPath()).size(), 8U);
  for (const SlotView& view : station.Views()) EXPECT_TRUE(Shows(view, msg::UPDATE_OK)) << view.label;
  RecordProperty("polls", static_cast<int>(polls));
}

// A unit that another program holds when it arrives is that program's: shown as such, not started,
// not recorded, even once the other program lets go, until it is unplugged. Plugged in again, it is
// a new unit of ours.
TEST(StationSlot, AUnitHeldByAnotherProgramIsLeftAloneUntilUnplugged) {
  StationRig rig(0);
  const auto held = rig.AddDevice({}, false);
  Station& station = StartStation(rig);
  rig.platform.SetHeldUntil(held, UINT64_MAX);
  rig.platform.Plug(held);
  ASSERT_TRUE(WaitFor([&] { return ViewOf(station, rig.PortOf(0)).state == SlotState::kBusy; }));
  station.StartAllPresent();
  EXPECT_FALSE(station.StartSlot(rig.PortOf(0)));

  rig.platform.SetHeldUntil(held, 0);  // the other program is done with it, but it is still its unit
  station.DeviceChanged(true, rig.PortOf(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // > settle delay on the rig's clock
  EXPECT_EQ(ViewOf(station, rig.PortOf(0)).state, SlotState::kBusy);
  EXPECT_EQ(rig.devices[0]->CommandCounter(), 0U);
  EXPECT_TRUE(ReadLines(rig.RecordPath()).empty());
  EXPECT_TRUE(station.Idle());
  const auto events = rig.Events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const SlotEvent& e) { return e.kind == SlotEventKind::kBusy; }));

  rig.platform.Unplug(held);
  ASSERT_TRUE(WaitFor([&] { return ViewOf(station, rig.PortOf(0)).state == SlotState::kEmpty; }));
  rig.platform.Plug(held);
  ASSERT_TRUE(rig.WaitForResults(1));
  EXPECT_EQ(ViewOf(station, rig.PortOf(0)).state, SlotState::kOk);
  EXPECT_EQ(ReadLines(rig.RecordPath()).size(), 1U);
}

// Brief opens by another program (a listing, a probe) are not a held unit: at the arrival, and
// between our probe seeing the device back from its restart and our connect to it.
TEST(StationSlot, BriefOpensByAnotherProgramDoNotStopAnUpdate) {
  struct Case {
    const char* name;
    bool atArrival;
  };
  for (const Case& c : {Case{"at the arrival", true}, Case{"after the restart", false}}) {
    SCOPED_TRACE(c.name);
    StationRig rig(0);
    const auto unit = rig.AddDevice({}, false);
    Station& station = StartStation(rig);
    std::atomic<bool> restarted{false};
    std::atomic<bool> listed{false};
    const std::string port = rig.PortOf(0);
    rig.platform.SetHotplugCallback([&](bool arrived, const std::string& eventPort) {
      if (!arrived) restarted = true;
      station.DeviceChanged(arrived, eventPort);
    });
    // The other program's open lands right after one of ours: the next open of ours finds it busy.
    rig.platform.SetOpenHook([&](const std::string&) {
      if ((c.atArrival || restarted.load()) && !listed.exchange(true)) {
        rig.platform.SetHeldUntil(unit, rig.clock.NowMs() + 300);
      }
    });
    rig.platform.Plug(unit);
    ASSERT_TRUE(rig.WaitForResults(1));
    EXPECT_TRUE(listed.load());
    const SlotView view = ViewOf(station, port);
    EXPECT_EQ(view.state, SlotState::kOk);
    EXPECT_EQ(view.texts, std::vector<std::string>{std::string(msg::UPDATE_OK)});
    rig.platform.SetOpenHook(nullptr);
  }
}

// An unplug and a plug that both reach the slot before its thread looks: the unit is a new one,
// after a good update and after a failed one alike.
TEST(StationSlot, AUnitSwappedInAnInstantIsANewUnit) {
  for (const bool failFirst : {false, true}) {
    SCOPED_TRACE(failFirst ? "after a failure" : "after OK");
    StationRig rig(1);
    if (failFirst) rig.devices[0]->AddFaultRule(sim::AtCommand(2, sim::DropAnswer()));
    // The same emulated unit comes back written: every unit is written, as these count writes.
    StationOptions options;
    options.alwaysWrite = true;
    Station& station = StartStation(rig, options);
    station.StartAllPresent();
    ASSERT_TRUE(rig.WaitForResults(1));
    ASSERT_EQ(ViewOf(station, rig.PortOf(0)).state, failFirst ? SlotState::kFailed : SlotState::kOk);

    rig.platform.SetHotplugCallback(nullptr);  // both events are handed over below, back to back
    rig.platform.Unplug(0);
    rig.devices[0]->ClearFaultRules();
    rig.platform.Plug(0, sim::Identity::kNormalFirmware);
    station.DeviceChanged(false, rig.PortOf(0));
    station.DeviceChanged(true, rig.PortOf(0));
    ASSERT_TRUE(rig.WaitForResults(2));
    const SlotView view = ViewOf(station, rig.PortOf(0));
    EXPECT_EQ(view.state, SlotState::kOk);
    EXPECT_EQ(Updates(view), 2U);
    EXPECT_EQ(ReadLines(rig.RecordPath()).size(), 2U);
  }
}

// A unit swapped while the last one's result is being heard (the unplug and plug made from inside
// the event sink, on the slot's thread): every unit plugged in is taken as new and updated by
// itself, whether the plug follows at once or only once the slot has said "left".
TEST(StationSlot, EveryUnitPluggedAsAResultIsHeardIsUpdated) {
  constexpr unsigned kRounds = 4;
  for (const bool plugAtLeft : {false, true}) {
    SCOPED_TRACE(plugAtLeft ? "plugged when the slot says left" : "swapped at the result");
    StationRig rig(1);
    StationOptions options;
    options.alwaysWrite = true;  // the same emulated unit comes back written; each round writes it
    Station& station = rig.MakeStation(options);
    std::atomic<unsigned> results{0};
    std::atomic<bool> awaitingLeft{false};
    station.SetEventSink([&](const SlotEvent& event) {
      if (event.kind == SlotEventKind::kResult && ++results < kRounds) {
        rig.platform.Unplug(0);
        if (plugAtLeft) {
          awaitingLeft = true;
        } else {
          rig.platform.Plug(0, sim::Identity::kNormalFirmware);
        }
      } else if (event.kind == SlotEventKind::kLeft && awaitingLeft.exchange(false)) {
        rig.platform.Plug(0, sim::Identity::kNormalFirmware);
      }
    });
    std::string error;
    ASSERT_TRUE(station.Start(error)) << error;
    station.StartAllPresent();
    ASSERT_TRUE(WaitFor([&] { return results >= kRounds && station.Idle(); }))
        << results << " of " << kRounds << " units updated; the slot is "
        << SlotStateKey(ViewOf(station, rig.PortOf(0)).state);
    const SlotView view = ViewOf(station, rig.PortOf(0));
    EXPECT_EQ(view.updatesOk, kRounds);
    EXPECT_EQ(view.state, SlotState::kOk);
    EXPECT_EQ(ReadLines(rig.RecordPath()).size(), kRounds);
  }
}

// Operators on four slots swapping units as fast as the slots allow, in the ordinary way (unplug
// once the result shows, wait for the slot to say the unit left, plug the next one), with small
// random gaps: no slot is ever left with a unit that is not updated.
TEST(StationSlot, ASwapSoakLeavesNoUnitUnupdated) {
  constexpr std::size_t kSlots = 4;
  constexpr unsigned kRounds = 12;
  StationRig rig(kSlots);
  StationOptions options;
  options.alwaysWrite = true;  // the same emulated units come back written; each round writes them
  Station& station = rig.MakeStation(options);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<unsigned> results(kSlots, 0);
  std::vector<unsigned> lefts(kSlots, 0);
  station.SetEventSink([&](const SlotEvent& event) {
    const std::size_t slot = static_cast<std::size_t>(std::stoul(event.port.substr(2)) - 1);
    {
      const std::lock_guard lock(mutex);
      if (event.kind == SlotEventKind::kResult) ++results[slot];
      if (event.kind == SlotEventKind::kLeft) ++lefts[slot];
    }
    changed.notify_all();
  });
  std::string error;
  ASSERT_TRUE(station.Start(error)) << error;
  station.StartAllPresent();
  std::atomic<bool> stuck{false};
  std::vector<std::thread> operators;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    operators.emplace_back([&, slot] {
      std::minstd_rand random(static_cast<unsigned>(slot) + 1);
      const auto gap = [&] { std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000)); };
      for (unsigned round = 1; round < kRounds; ++round) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return results[slot] >= round; })) {
          stuck = true;
          return;
        }
        const unsigned leftBefore = lefts[slot];
        lock.unlock();
        gap();
        rig.platform.Unplug(slot);
        lock.lock();
        if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return lefts[slot] > leftBefore; })) {
          stuck = true;
          return;
        }
        lock.unlock();
        gap();
        rig.platform.Plug(slot, sim::Identity::kNormalFirmware);
      }
    });
  }
  for (std::thread& thread : operators) thread.join();
  ASSERT_FALSE(stuck) << "a slot stopped taking units";
  ASSERT_TRUE(WaitFor([&] {
    const std::lock_guard lock(mutex);
    return std::all_of(results.begin(), results.end(), [](unsigned count) { return count >= kRounds; }) &&
           station.Idle();
  }));
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    const SlotView view = ViewOf(station, rig.PortOf(slot));
    EXPECT_EQ(Updates(view), kRounds) << view.label << " is " << SlotStateKey(view.state);
  }
  EXPECT_EQ(ReadLines(rig.RecordPath()).size(), kSlots * kRounds);
}

// A device that drops off the bus during its update and is back a moment later: the slot shows the
// failure and waits for Retry or a new plug, every time.
TEST(StationSlot, ADeviceThatDropsOffDuringItsUpdateStaysFailed) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    StationRig rig(1);
    // Well into the body write, after the restart; back 50 ms later.
    rig.devices[0]->AddFaultRule(sim::AtCommand(300, sim::UnplugDevice(50)));
    Station& station = StartStation(rig);
    station.StartAllPresent();
    ASSERT_TRUE(rig.WaitForResults(1));
    ASSERT_TRUE(WaitFor([&] { return rig.platform.IsPlugged(0); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several settle delays
    SlotView view = ViewOf(station, rig.PortOf(0));
    EXPECT_EQ(view.state, SlotState::kFailed);
    EXPECT_EQ(Updates(view), 1U);
    EXPECT_FALSE(Shows(view, msg::UPDATE_OK));

    ASSERT_TRUE(station.StartSlot(rig.PortOf(0)));  // Retry
    ASSERT_TRUE(rig.WaitForResults(2));
    view = ViewOf(station, rig.PortOf(0));
    EXPECT_EQ(view.state, SlotState::kOk);
    EXPECT_EQ(Updates(view), 2U);
  }
}

// While an arrived device settles, the station is not idle: a caller that stops on "idle" must not
// cut that update short. Once no new updates are taken, the settling device no longer counts.
TEST(StationSlot, ASettlingArrivalIsNotIdle) {
  StationRig rig(0);
  const auto late = rig.AddDevice({}, false);
  StationOptions options;
  options.settleMs = 20000;  // 1 s on the rig's clock
  Station& station = StartStation(rig, options);
  rig.platform.Plug(late);
  ASSERT_TRUE(WaitFor([&] { return ViewOf(station, rig.PortOf(0)).state == SlotState::kReady; }));
  EXPECT_FALSE(station.Idle());
  station.StopNewStarts();
  EXPECT_TRUE(WaitFor([&] { return station.Idle(); }));
  EXPECT_EQ(rig.devices[0]->CommandCounter(), 0U);
}

// A record log on a small disk with room for two records: two updates run and are recorded, the
// others do not start, and the station says why. No update runs without room for its record.
TEST(StationSlot, UpdatesStopBeforeTheyStartWhenTheLogHasNoRoom) {
  SKIP_WITHOUT_FORK();
  TempDir dir;
  const std::string mount = dir.Path() + "/mnt";
  ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
  std::string skip;
  const std::string findings = RunOnOwnMount(
      mount, "tmpfs", "size=64k",
      [&](Findings& f) {
        StationRig rig(6);
        StationOptions options;
        options.recordPath = mount + "/updates.jsonl";
        Station& station = rig.MakeStation(options);
        std::string error;
        f.Expect(station.Start(error), "start: " + error);
        const std::string filler = mount + "/filler";
        f.Expect(FillUp(filler), "the file system did not fill up");
        // Two records' room (a longest line and a newline each) takes three pages, a third record's four.
        struct stat info {};
        f.Expect(stat(filler.c_str(), &info) == 0 && truncate(filler.c_str(), info.st_size - 3 * 4096) == 0,
                 "could not make room for two records");
        station.StartAllPresent();
        f.Expect(WaitFor([&] { return !station.RecordError().empty() && station.Idle(); }),
                 "the station did not stop taking updates");
        const std::vector<SlotView> views = station.Views();
        unsigned updated = 0;
        for (std::size_t i = 0; i < views.size(); ++i) {
          const bool ran = Updates(views[i]) > 0;
          updated += ran ? 1 : 0;
          f.Expect(ran ? views[i].state == SlotState::kOk : views[i].state == SlotState::kReady,
                   views[i].label + " is " + SlotStateKey(views[i].state));
          if (!ran) f.Expect(rig.devices[i]->CommandCounter() == 0, views[i].label + " was driven");
        }
        f.Expect(updated == 2, "updates run: " + std::to_string(updated));
        f.Expect(ReadLines(options.recordPath).size() == updated, "a result without its record");
        f.Expect(station.RecordError().find("has no room for another record") != std::string::npos,
                 "reason: " + station.RecordError());
      },
      skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(findings, "");
}

}  // namespace
}  // namespace torv::test
