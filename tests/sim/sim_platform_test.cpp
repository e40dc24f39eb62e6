// The emulated platform against the hidraw rules: enumeration order and paths, per-handle queues,
// reads on virtual time, dead handles after unplug, hot-plug events and the knobs of the open tests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/emulated_platform.h"
#include "sim/raw_host.h"
#include "sim/single_device_rig.h"
#include "torv/identifiers.h"

namespace torv::sim {
namespace {

// Exercises the emulated platform through its public calls: enumerating, opening, reading,
// writing, plugging and the switches that force failures. Many tests run on a virtual clock, where
// a waiting read moves the time forward instead of sleeping, so times can be compared exactly;
// those on a real clock check only lower or upper bounds. A path leads to a node and an open
// handle belongs to that node, so after a re-plug a test needs the new path and a new host.
// Scheduled changes and queued reports take effect as the clock passes them, during a read or a
// call to ProcessEvents.
struct Interface {
  std::string path;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  ReportLengths lengths;
};

// Takes one snapshot, walks its indexes until kNoMoreItems, and opens each path just long enough
// to ask for IDs and report lengths. The IDs are also compared with those in the snapshot. It uses
// EXPECT throughout because gtest's ASSERT macros need a function returning void.
std::vector<Interface> Enumerate(EmulatedHidPlatform& platform) {
  std::vector<Interface> found;
  HidEnumeration snapshot;
  EXPECT_TRUE(platform.Enumerate(snapshot));
  for (std::uint32_t index = 0;; ++index) {
    Interface item;
    const InterfaceQuery query = snapshot.InterfacePath(index, item.path);
    if (query == InterfaceQuery::kNoMoreItems) break;
    EXPECT_EQ(query, InterfaceQuery::kOk);
    const HidHandle handle = platform.Open(item.path, OpenMode::kWrite);
    EXPECT_TRUE(IsValidHandle(handle));
    EXPECT_TRUE(platform.GetAttributes(handle, item.vid, item.pid));
    EXPECT_TRUE(platform.GetReportLengths(handle, item.lengths));
    // Closed before the next index, since an open handle would keep its node number taken after an
    // unplug.
    platform.Close(handle);
    EXPECT_EQ(snapshot.entries[index].vendorId, item.vid);  // known without opening, as udev knows it
    EXPECT_EQ(snapshot.entries[index].productId, item.pid);
    found.push_back(item);
  }
  return found;
}

TEST(EmulatedPlatform, EnumeratesByNodeNumberAndNumbersAreReusedLikeHidraw) {
  SingleDeviceRig rig;
  // The last two arguments are the input and output report lengths, made unequal so that a mix-up
  // of the two would show.
  rig.platform.AddInertInterface(0x1234, 0x5678, 33, 17);
  auto found = Enumerate(rig.platform);
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].path, "/dev/emu-hidraw0");
  EXPECT_EQ(found[0].vid, PRODUCT_VID);
  EXPECT_EQ(found[0].pid, PRODUCT_PID);
  EXPECT_EQ(found[0].lengths.input, 65);
  EXPECT_EQ(found[0].lengths.output, 65);
  EXPECT_EQ(found[1].path, "/dev/emu-hidraw1");
  EXPECT_EQ(found[1].vid, 0x1234);
  EXPECT_EQ(found[1].pid, 0x5678);
  EXPECT_EQ(found[1].lengths.input, 33);
  EXPECT_EQ(found[1].lengths.output, 17);

  // Nothing holds node 0 once the device has left: it comes back on the same number, ahead of the
  // inert interface, as the kernel's lowest-free hidraw minor.
  rig.platform.Unplug(rig.slot);
  rig.platform.Plug(rig.slot, Identity::kEvalBoard);
  found = Enumerate(rig.platform);
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].path, "/dev/emu-hidraw0");
  EXPECT_EQ(found[0].vid, CHIP_VID);
  EXPECT_EQ(found[0].pid, EVAL_BOARD_PID);
  // Shows that the helper left no handle open, so the stale handle opened next is the only one
  // holding a node.
  EXPECT_EQ(rig.platform.OpenHandleCount(), 0U);

  // A stale handle keeps its node taken: the next plug gets a new number, and the stale handle
  // stays dead.
  const HidHandle stale = rig.platform.Open(rig.platform.PathOf(rig.slot), OpenMode::kRead);
  rig.platform.Unplug(rig.slot);
  rig.platform.Plug(rig.slot);
  // The stale handle holds number 0 and the inert interface has number 1, which makes 2 the lowest
  // free one.
  EXPECT_EQ(rig.platform.PathOf(rig.slot), "/dev/emu-hidraw2");
  std::uint8_t buffer[65] = {};
  EXPECT_EQ(rig.platform.Read(stale, buffer, sizeof buffer, 10).status, IoStatus::kGone);
  rig.platform.Close(stale);
}

TEST(EmulatedPlatform, ReadTimeOutCostsExactlyTheTimeOutOfVirtualTimeAndNoPause) {
  SingleDeviceRig rig;
  RawHost host(rig.platform, rig.platform.PathOf(rig.slot));
  // Starts away from zero, so the expected end, 123 + 5000 = 5123, shows that the wait is added to
  // the current time.
  rig.clock.AdvanceMs(123);
  std::uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const IoResult result = rig.platform.Read(host.ReadHandle(), buffer, sizeof buffer, 5000);
  EXPECT_EQ(result.status, IoStatus::kTimeout);
  EXPECT_EQ(rig.clock.NowMs(), 5123U);
  // Time spent waiting in a read moves the clock but is not recorded as a pause.
  EXPECT_TRUE(rig.clock.Pauses().empty());
  EXPECT_EQ(buffer[0], 1) << "a time-out leaves the buffer alone";
  EXPECT_EQ(buffer[7], 8);
}

TEST(EmulatedPlatform, ReportsOfABurstArriveOneIntervalApart) {
  SingleDeviceRig rig;
  RawHost host(rig.platform, rig.platform.PathOf(rig.slot));
  // The three requests go out before any read, so their answers queue up as one burst.
  for (std::uint8_t tag = 1; tag <= 3; ++tag) host.Send(RegisterReadRequest(tag, 0x80007C14));
  const std::uint64_t start = rig.clock.NowMs();
  for (std::uint8_t tag = 1; tag <= 3; ++tag) {
    const RawHost::Answer answer = host.Receive();
    ASSERT_EQ(answer.status, IoStatus::kOk);
    EXPECT_EQ(answer.Byte(2), tag);
    // The first answer is there at once: tag 1 arrives at start, tag 2 at start + 1 and tag 3 at
    // start + 2.
    EXPECT_EQ(rig.clock.NowMs(), start + tag - 1U);
  }
}

TEST(EmulatedPlatform, EachHandleHasItsOwnQueueAndSeesOnlyReportsAfterItsOpen) {
  SingleDeviceRig rig;
  const std::string path = rig.platform.PathOf(rig.slot);
  RawHost first(rig.platform, path);
  first.Send(RegisterReadRequest(1, 0x80007C14));
  // Opened after the first request was sent, so its answer belongs to the first host's queue
  // alone.
  const HidHandle late = rig.platform.Open(path, OpenMode::kRead);
  rig.clock.AdvanceMs(10);
  first.Send(RegisterReadRequest(2, 0x80007C14));

  std::uint8_t buffer[128] = {};
  // A wait of 0 takes only what is already due. The first report this handle gives has tag 2, and
  // the next read finds nothing.
  ASSERT_EQ(rig.platform.Read(late, buffer, sizeof buffer, 0).status, IoStatus::kOk);
  EXPECT_EQ(buffer[2], 2);
  EXPECT_EQ(rig.platform.Read(late, buffer, sizeof buffer, 0).status, IoStatus::kTimeout);
  // The other handle's read of tag 2 took nothing from this queue: both answers are still here, in
  // order.
  EXPECT_EQ(first.Receive(0).Byte(2), 1);
  EXPECT_EQ(first.Receive(0).Byte(2), 2);
  rig.platform.Close(late);
}

TEST(EmulatedPlatform, ReadCutsAReportToTheBufferAndDropsItsRest) {
  SingleDeviceRig rig;
  RawHost host(rig.platform, rig.platform.PathOf(rig.slot));
  host.Send(RegisterReadRequest(4, 0x80007C14));
  const RawHost::Answer cut = host.Receive(0, 5);
  ASSERT_EQ(cut.status, IoStatus::kOk);
  // Five bytes hold the report ID, the opcode, the tag and the two low bytes of the chip ID, low
  // byte first.
  EXPECT_EQ(cut.bytes, (Bytes{0x00, 0x22, 0x04, static_cast<std::uint8_t>(EXPECTED_CHIP_ID & 0xFF),
                              static_cast<std::uint8_t>(EXPECTED_CHIP_ID >> 8)}));
  // The uncut part is not kept for a second read, so a short buffer loses the rest of the report
  // for good.
  EXPECT_EQ(host.Receive(0).status, IoStatus::kTimeout);
}

TEST(EmulatedPlatform, WritesAndBadHandlesFailAsOnLinux) {
  SingleDeviceRig rig;
  const auto inert = rig.platform.AddInertInterface(0x1111, 0x2222);
  RawHost host(rig.platform, rig.platform.PathOf(rig.slot));
  const std::uint8_t one[1] = {0};
  // A single byte, a length of zero and a null buffer are each refused with kError before anything
  // is sent.
  EXPECT_EQ(rig.platform.Write(host.WriteHandle(), one, 1).status, IoStatus::kError);
  EXPECT_EQ(rig.platform.Write(host.WriteHandle(), one, 0).status, IoStatus::kError);
  EXPECT_EQ(rig.platform.Write(host.WriteHandle(), nullptr, 65).status, IoStatus::kError);
  EXPECT_EQ(rig.device.CommandCounter(), 0U) << "refused writes never reach the device";
  const Bytes request = RegisterReadRequest(1, 0x80007C14);
  // A number that was never a handle gives kError, unlike a handle whose device has left, which
  // gives kGone.
  EXPECT_EQ(rig.platform.Write(12345, request.data(), request.size()).status, IoStatus::kError);
  std::uint8_t buffer[4] = {};
  EXPECT_EQ(rig.platform.Read(12345, buffer, sizeof buffer, 100).status, IoStatus::kError);
  rig.platform.Close(12345);
  rig.platform.Close(INVALID_HID_HANDLE);
  // Closing an unknown or invalid handle is ignored and leaves no entry in the list of closes.
  EXPECT_TRUE(rig.platform.Closes().empty());

  RawHost quiet(rig.platform, rig.platform.PathOf(inert));
  // An inert interface takes the full 65-byte report as a real one would, but nothing ever
  // answers.
  const IoResult written = quiet.Send(request);
  EXPECT_EQ(written.status, IoStatus::kOk);
  EXPECT_EQ(written.count, 65U);
  EXPECT_EQ(quiet.Receive(50).status, IoStatus::kTimeout);
}

TEST(EmulatedPlatform, UnplugKillsHandlesAtOnceAndForGood) {
  SingleDeviceRig rig;
  RawHost host(rig.platform, rig.platform.PathOf(rig.slot));
  host.Send(RegisterReadRequest(1, 0x80007C14));  // an answer waits in the queue
  rig.platform.Unplug(rig.slot);
  const std::uint64_t start = rig.clock.NowMs();
  // The waiting answer is not handed out first: once the device has left, the handle gives kGone
  // even with a report in its queue.
  EXPECT_EQ(host.Receive().status, IoStatus::kGone);
  EXPECT_EQ(host.Send(RegisterReadRequest(2, 0x80007C14)).status, IoStatus::kGone);
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  ReportLengths lengths;
  EXPECT_FALSE(rig.platform.GetAttributes(host.WriteHandle(), vid, pid));
  EXPECT_FALSE(rig.platform.GetReportLengths(host.WriteHandle(), lengths));
  // None of the failed calls above spent any virtual time, not even the read with its default
  // wait.
  EXPECT_EQ(rig.clock.NowMs(), start);

  rig.platform.Plug(rig.slot);
  EXPECT_EQ(host.Receive().status, IoStatus::kGone) << "the old node stays dead after a re-plug";
  RawHost fresh(rig.platform, rig.platform.PathOf(rig.slot));
  EXPECT_EQ(fresh.Exchange(RegisterReadRequest(3, 0x80007C14)).Byte(2), 3);
}

// A policy for a full queue, with the tags expected at the front and back of the queue after tags
// 1 to 70 were sent.
struct OverflowCase {
  QueueOverflow policy;
  std::uint8_t firstTag;
  std::uint8_t lastTag;
};

// Of 70 answers 64 fit, so 6 are lost. Dropping the newest keeps 1 to 64, dropping the oldest
// keeps 7 to 70.
TEST(EmulatedPlatform, InputQueueHolds64Reports) {
  for (const OverflowCase& c :
       {OverflowCase{QueueOverflow::kDropNewest, 1, 64}, OverflowCase{QueueOverflow::kDropOldest, 7, 70}}) {
    SingleDeviceRig rig;
    rig.platform.SetQueueOverflow(c.policy);
    RawHost host(rig.platform, rig.platform.PathOf(rig.slot));
    for (std::uint8_t tag = 1; tag <= 70; ++tag) host.Send(RegisterReadRequest(tag, 0x80007C14));
    // Seventy reports one interval apart need 69 ms, so after 100 ms the last one is due.
    // ProcessEvents then moves them into the queues without a read making room in between.
    rig.clock.AdvanceMs(100);
    rig.platform.ProcessEvents();
    EXPECT_EQ(rig.platform.DroppedReports(), 12U) << "6 on each of the host's two handles";
    EXPECT_EQ(host.Receive(0).Byte(2), c.firstTag);
    RawHost::Answer last;
    // One report was read above, so 63 more reads bring up the 64th, and the read after that must
    // time out.
    for (int i = 1; i < 64; ++i) last = host.Receive(0);
    EXPECT_EQ(last.Byte(2), c.lastTag);
    EXPECT_EQ(host.Receive(0).status, IoStatus::kTimeout);
  }
}

TEST(EmulatedPlatform, EnumerationKnobs) {
  SingleDeviceRig rig;
  const auto second = rig.platform.AddInertInterface(CHIP_VID, LOADER_PID);
  rig.platform.AddInertInterface(CHIP_VID, UPDATE_PID_A);
  std::string path;

  HidEnumeration snapshot;
  rig.platform.SetEnumerationFails(true);
  EXPECT_FALSE(rig.platform.Enumerate(snapshot));
  // A failed enumeration leaves an empty snapshot, so the list ends at index 0 even though three
  // interfaces are plugged in.
  EXPECT_EQ(snapshot.InterfacePath(0, path), InterfaceQuery::kNoMoreItems);
  rig.platform.SetEnumerationFails(false);

  // Overrides the result for single indexes. Neither kFailed nor kBroken ends the list: index 3 is
  // still the first to say kNoMoreItems, so a caller can go on past a bad entry.
  rig.platform.SetIndexResult(1, InterfaceQuery::kFailed);
  rig.platform.SetIndexResult(2, InterfaceQuery::kBroken);
  ASSERT_TRUE(rig.platform.Enumerate(snapshot));
  EXPECT_EQ(snapshot.InterfacePath(0, path), InterfaceQuery::kOk);
  EXPECT_EQ(snapshot.InterfacePath(1, path), InterfaceQuery::kFailed);
  EXPECT_EQ(snapshot.InterfacePath(2, path), InterfaceQuery::kBroken);
  EXPECT_EQ(snapshot.InterfacePath(3, path), InterfaceQuery::kNoMoreItems);
  // The enumeration that was made to fail counts as begun too.
  EXPECT_EQ(rig.platform.EnumerationsBegun(), 2U);

  const std::string secondPath = rig.platform.PathOf(second);
  // The failure is set per slot and per mode, so the same path can still be opened for writing
  // below.
  rig.platform.SetOpenFails(second, OpenMode::kRead);
  EXPECT_EQ(rig.platform.Open(secondPath, OpenMode::kRead), INVALID_HID_HANDLE);
  const HidHandle write = rig.platform.Open(secondPath, OpenMode::kWrite);
  ASSERT_TRUE(IsValidHandle(write));
  rig.platform.SetAttributesFail(second);
  rig.platform.SetReportLengthsFail(second);
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  ReportLengths lengths;
  EXPECT_FALSE(rig.platform.GetAttributes(write, vid, pid));
  EXPECT_FALSE(rig.platform.GetReportLengths(write, lengths));
  // OpenPath fails like Open but also gives the reason: a refused open on an existing node is
  // kAccessDenied, a path with no node behind it is kNoDevice.
  OpenStatus status;
  EXPECT_EQ(rig.platform.OpenPath(secondPath, OpenMode::kRead, status), INVALID_HID_HANDLE);
  EXPECT_EQ(status.error, OpenError::kAccessDenied);
  EXPECT_EQ(rig.platform.OpenPath("/dev/emu-hidraw99", OpenMode::kWrite, status), INVALID_HID_HANDLE);
  EXPECT_EQ(status.error, OpenError::kNoDevice);
  rig.platform.Close(write);

  const auto opens = rig.platform.Opens();
  // Refused opens are logged as well, with an invalid handle, and so are those made through
  // OpenPath. Only the one handle that was really open shows up among the closes.
  ASSERT_EQ(opens.size(), 4U);
  EXPECT_EQ(opens[0].mode, OpenMode::kRead);
  EXPECT_EQ(opens[0].handle, INVALID_HID_HANDLE);
  EXPECT_EQ(opens[1].handle, write);
  EXPECT_EQ(opens[3].path, "/dev/emu-hidraw99");
  EXPECT_EQ(rig.platform.Closes(), std::vector<HidHandle>{write});
  EXPECT_EQ(rig.platform.OpenHandleCount(), 0U);
}

TEST(EmulatedPlatform, ThreeHundredInterfacesAreAllEnumerable) {
  VirtualClock clock;
  EmulatedHidPlatform platform(clock);
  for (int i = 0; i < 300; ++i) platform.AddInertInterface(0x0F00, static_cast<std::uint16_t>(i));
  HidEnumeration snapshot;
  ASSERT_TRUE(platform.Enumerate(snapshot));
  std::string path;
  EXPECT_EQ(snapshot.InterfacePath(299, path), InterfaceQuery::kOk);
  // Shows that nodes are ordered by number. Sorted as text, hidraw99 would stand last, not
  // hidraw299.
  EXPECT_EQ(path, "/dev/emu-hidraw299");
  // Ports are numbered from 1 and nodes from 0, so index 299 has port 300.
  EXPECT_EQ(snapshot.entries[299].port, "1-300");
  EXPECT_EQ(snapshot.entries[299].productId, 299);
  EXPECT_EQ(snapshot.InterfacePath(300, path), InterfaceQuery::kNoMoreItems);
}

TEST(EmulatedPlatform, ScheduledPlugChangesFireOnceTheClockHasPassedThem) {
  SingleDeviceRig rig;
  std::vector<bool> plugs;
  std::vector<std::size_t> seenOnArrival;
  rig.platform.SetHotplugCallback([&](bool arrived, const std::string&) {
    plugs.push_back(arrived);
    // The callback may use the platform, as the dialog's probe does.
    if (arrived) seenOnArrival.push_back(Enumerate(rig.platform).size());
  });
  RawHost host(rig.platform, rig.platform.PathOf(rig.slot));
  rig.platform.ScheduleUnplug(rig.slot, 300);
  rig.platform.SchedulePlug(rig.slot, 900, Identity::kUpdateModeB);
  // The next event is the earlier of the two that are scheduled; the plug at 900 waits behind it.
  EXPECT_EQ(rig.platform.NextEventMs(), 300U);

  // A read waiting on the device ends when it leaves, at the time it leaves.
  EXPECT_EQ(host.Receive(5000).status, IoStatus::kGone);
  EXPECT_EQ(rig.clock.NowMs(), 300U);
  EXPECT_EQ(plugs, std::vector<bool>{false});

  // From 300 this goes to 899, one millisecond short of the plug, and the device must still be
  // gone. The single step that follows reaches 900.
  rig.clock.AdvanceMs(599);
  rig.platform.ProcessEvents();
  EXPECT_FALSE(rig.platform.IsPlugged(rig.slot));
  rig.clock.AdvanceMs(1);
  rig.platform.ProcessEvents();
  EXPECT_EQ(plugs, (std::vector<bool>{false, true}));
  // The callback found one interface, so the device can already be listed and opened when its
  // arrival is reported.
  EXPECT_EQ(seenOnArrival, std::vector<std::size_t>{1});
  EXPECT_EQ(rig.device.CurrentIdentity(), Identity::kUpdateModeB);
  EXPECT_FALSE(rig.platform.NextEventMs().has_value());
}

TEST(EmulatedPlatform, OnARealClockReadsWaitAndAWriteFromAnotherThreadWakesThem) {
  RealClock clock;
  // The clock and the device are declared before the platform, so they are destroyed after it and
  // it never outlives what it works with.
  EmulatedDevice device;
  EmulatedHidPlatform platform(clock);
  const auto slot = platform.AttachDevice(device);
  RawHost host(platform, platform.PathOf(slot));

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(host.Receive(30).status, IoStatus::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));

  started = std::chrono::steady_clock::now();
  std::thread writer([&] {
    // Gives the main thread time to be waiting inside Receive, so the write has to wake a read
    // that is already blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    host.Send(RegisterReadRequest(5, 0x80007C14));
  });
  const RawHost::Answer answer = host.Receive(5000);
  writer.join();
  EXPECT_EQ(answer.status, IoStatus::kOk);
  EXPECT_EQ(answer.Byte(2), 5);
  // Well under the 5000 ms time-out: a read that slept through its whole wait would fail here even
  // with the right answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
}

TEST(EmulatedPlatform, InterruptedReadsAndWritesEndAtOnceUntilResumed) {
  RealClock clock;
  EmulatedDevice device;
  EmulatedHidPlatform platform(clock);
  const auto slot = platform.AttachDevice(device);
  RawHost host(platform, platform.PathOf(slot));
  // One complete exchange first, to show the path works. It also sets the device's command count
  // to 1, which is compared below.
  ASSERT_EQ(host.Send(RegisterReadRequest(5, 0x80007C14)).status, IoStatus::kOk);
  ASSERT_EQ(host.Receive(5000).status, IoStatus::kOk);

  const auto started = std::chrono::steady_clock::now();
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    platform.InterruptReads();
  });
  // The result is kError and not kTimeout, so a caller can tell an interrupted read from a silent
  // device.
  EXPECT_EQ(host.Receive(5000).status, IoStatus::kError);  // the waiting read ends
  interrupter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  // Every later read and write too; the write does not reach the device.
  EXPECT_EQ(host.Send(RegisterReadRequest(6, 0x80007C14)).status, IoStatus::kError);
  EXPECT_EQ(host.Receive(5000).status, IoStatus::kError);
  // Still only the first command: the write refused during the interruption is not kept for later
  // either, as the answer after resuming has tag 7.
  EXPECT_EQ(device.CommandCounter(), 1U);

  platform.ResumeReads();
  ASSERT_EQ(host.Send(RegisterReadRequest(7, 0x80007C14)).status, IoStatus::kOk);
  const RawHost::Answer answer = host.Receive(5000);
  EXPECT_EQ(answer.status, IoStatus::kOk);
  EXPECT_EQ(answer.Byte(2), 7);
}

// As a USB gadget that stops reading: its receive buffers take four reports, then the host's write
// waits out usbhid's time-out and fails. Reading again, the device gets the four in order.
TEST(EmulatedPlatform, ADeviceThatStopsReadingBlocksTheFifthWriteForTheTimeOut) {
  VirtualClock clock;
  EmulatedDevice device;
  EmulatedHidPlatform platform(clock);
  const auto slot = platform.AttachDevice(device);
  RawHost host(platform, platform.PathOf(slot));
  // From here the device takes nothing in: the platform holds what is written, up to
  // kReceiveBuffers reports.
  platform.SetReading(slot, false);

  const std::uint64_t start = clock.NowMs();
  for (std::uint8_t tag = 1; tag <= kReceiveBuffers; ++tag) {
    EXPECT_EQ(host.Send(RegisterReadRequest(tag, 0x80007C14)).status, IoStatus::kOk) << int{tag};
  }
  // Writes that still find a free buffer return at once and cost no virtual time.
  EXPECT_EQ(clock.NowMs(), start);
  EXPECT_EQ(host.Send(RegisterReadRequest(9, 0x80007C14)).status, IoStatus::kError);
  EXPECT_EQ(clock.NowMs(), start + kStalledWriteTimeoutMs);
  // The held reports were accepted on the host's side but not yet carried out, which is also why
  // the next read finds no answer.
  EXPECT_EQ(device.CommandCounter(), 0U);
  EXPECT_EQ(host.Receive(100).status, IoStatus::kTimeout);

  platform.SetReading(slot, true);
  // Switching reading back on carries out the held commands straight away, before any read. The
  // write with tag 9 failed and is not among them.
  EXPECT_EQ(device.CommandCounter(), kReceiveBuffers);
  for (std::uint8_t tag = 1; tag <= kReceiveBuffers; ++tag) {
    const RawHost::Answer answer = host.Receive(100);
    ASSERT_EQ(answer.status, IoStatus::kOk);
    EXPECT_EQ(answer.Byte(2), tag);
  }

  // Leaving the bus drops what was held: the device comes back empty-handed.
  platform.SetReading(slot, false);
  ASSERT_EQ(host.Send(RegisterReadRequest(10, 0x80007C14)).status, IoStatus::kOk);
  platform.Unplug(slot);
  platform.Plug(slot);
  platform.SetReading(slot, true);
  // The count has not moved, so the held write with tag 10 was dropped by the unplug although the
  // host had been told kOk.
  EXPECT_EQ(device.CommandCounter(), kReceiveBuffers);
}

TEST(EmulatedPlatform, OnARealClockTheEventThreadCarriesOutARestartByItself) {
  RealClock clock;
  DeviceOptions options;
  options.restartReplugDelayMs = 40;
  EmulatedDevice device(options);
  EmulatedHidPlatform platform(clock);
  const auto slot = platform.AttachDevice(device);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<bool> plugs;
  platform.SetHotplugCallback([&](bool in, const std::string&) {
    // The callback runs on the event thread while the test reads the list from its own, so both
    // take the mutex.
    const std::lock_guard<std::mutex> lock(mutex);
    plugs.push_back(in);
    arrived.notify_all();
  });
  // Started only after the callback is set, so the thread cannot report a change with nobody
  // listening.
  platform.StartEventThread();
  {
    RawHost host(platform, platform.PathOf(slot));
    host.Send(ControlRequest(1, 0xEF));
  }
  const auto started = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate also covers events that came before the wait began: a notification sent earlier
  // is lost, but the size of the list is not.
  EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return plugs.size() == 2; }));
  // The timer starts after the request was sent, so part of the 40 ms may already have passed; the
  // bound of 30 leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));
  EXPECT_EQ(plugs, (std::vector<bool>{false, true}));
  // The callback needs this mutex, so it is released before the event thread is stopped; otherwise
  // a callback in progress could not finish.
  lock.unlock();
  EXPECT_EQ(device.CurrentIdentity(), Identity::kUpdateModeA);
  platform.StopEventThread();
}

TEST(EmulatedPlatform, TwoThreadsOnTwoDevicesEachGetTheirOwnAnswers) {
  VirtualClock clock;
  EmulatedDevice normal;
  DeviceOptions updateOptions;
  updateOptions.identity = Identity::kUpdateModeA;
  EmulatedDevice update(updateOptions);
  EmulatedHidPlatform platform(clock);
  const auto a = platform.AttachDevice(normal);
  const auto b = platform.AttachDevice(update);
  // One counter per thread. Each thread changes only its own element, so no lock is needed, and
  // the totals are read after both joins.
  std::vector<int> wrong(2, 0);
  auto run = [&platform, &wrong](EmulatedHidPlatform::SlotId slot, int which) {
    RawHost host(platform, platform.PathOf(slot));
    std::uint8_t tag = 1;
    for (int i = 0; i < 300; ++i) {
      // The tag goes up before it is used, so the first one is 2, and after 240 comes 1. With 300
      // commands the tags wrap once, and tag 0 is not used.
      tag = tag >= 240 ? 1 : static_cast<std::uint8_t>(tag + 1);
      RawHost::Answer answer = host.Exchange(RegisterReadRequest(tag, 0x80007C14));
      // Answers of this device to earlier commands may still be queued: skip them by tag.
      while (answer.status == IoStatus::kOk && answer.Byte(2) != tag) answer = host.Receive();
      // The chip ID follows the tag as four bytes, low byte first, starting at byte 3. A failed
      // read and a wrong value both count as wrong.
      if (answer.status != IoStatus::kOk || answer.Le32(3) != EXPECTED_CHIP_ID)
        ++wrong[static_cast<std::size_t>(which)];
    }
  };
  std::thread first(run, a, 0);
  std::thread second(run, b, 1);
  first.join();
  second.join();
  EXPECT_EQ(wrong, (std::vector<int>{0, 0}));
  // Exactly 300 on each device shows that no command was lost or went to the other one.
  EXPECT_EQ(normal.CommandCounter(), 300U);
  EXPECT_EQ(update.CommandCounter(), 300U);
}

}  // namespace
}  // namespace torv::sim
