/*
 * Finds and awaits HID nodes, looks up their udev ancestry, runs device checks shared by the
 * kernel tests and starts the test program. The waits are layered: WaitForNode asks WaitForNodes
 * for one path, which polls NodesWithIds, which filters a fresh ListNodes snapshot each time. The
 * link helpers open their own DeviceLink on the caller's platform and report through GoogleTest
 * assertions. main runs the tests or, given --connect, becomes the second process that competes
 * for a node and answers on its standard output.
 */
#include "kernel/guest_support.h"

#include <libudev.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "link/command_reports.h"
#include "link/device_link.h"
#include "platform/clock.h"
#include "platform/linux_hid_platform.h"
#include "torv/identifiers.h"
#include "update/update_engine.h"

namespace torv::kernel {

// Opens each listed path to read its ids and report lengths, and closes it again. A node that
// cannot be opened is left out, and a failed enumeration gives an empty list, just as having no
// devices does.
std::vector<NodeInfo> ListNodes(HidPlatform& platform) {
  std::vector<NodeInfo> nodes;
  HidEnumeration snapshot;
  if (!platform.Enumerate(snapshot)) return nodes;
  // The bound ends the loop even if the snapshot never reports its end.
  for (std::uint32_t index = 0; index < 256; ++index) {
    std::string path;
    const InterfaceQuery query = snapshot.InterfacePath(index, path);
    if (query == InterfaceQuery::kNoMoreItems || query == InterfaceQuery::kBroken) break;
    if (query != InterfaceQuery::kOk) continue;
    NodeInfo node;
    node.path = path;
    const HidHandle handle = platform.Open(path, OpenMode::kWrite);
    if (!IsValidHandle(handle)) continue;  // gone between the snapshot and now
    platform.GetAttributes(handle, node.vendorId, node.productId);
    node.lengthsKnown = platform.GetReportLengths(handle, node.lengths);
    platform.Close(handle);
    // Uses the snapshot's index, not the size of the result: once an entry has been skipped, the
    // two no longer agree.
    node.port = snapshot.entries[index].port;
    nodes.push_back(node);
  }
  return nodes;
}

std::vector<std::string> NodesWithIds(HidPlatform& platform, std::uint16_t vendorId,
                                      std::uint16_t productId) {
  std::vector<std::string> paths;
  for (const NodeInfo& node : ListNodes(platform)) {
    if (node.vendorId == vendorId && node.productId == productId) paths.push_back(node.path);
  }
  return paths;
}

// Looks at least once, even with a limit of 0. On time-out it returns the paths it has, so callers
// must check the size; it may also return more than `count`.
std::vector<std::string> WaitForNodes(HidPlatform& platform, std::uint16_t vendorId, std::uint16_t productId,
                                      std::size_t count, std::uint32_t limitMs) {
  const auto start = SteadyClock::now();
  for (;;) {
    std::vector<std::string> paths = NodesWithIds(platform, vendorId, productId);
    if (paths.size() >= count || MsSince(start) > limitMs) return paths;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string WaitForNode(HidPlatform& platform, std::uint16_t vendorId, std::uint16_t productId,
                        std::uint32_t limitMs) {
  const std::vector<std::string> paths = WaitForNodes(platform, vendorId, productId, 1, limitMs);
  return paths.empty() ? std::string() : paths.front();
}

// Leaves `found` false when udev has no hidraw device of that name. The parents belong to the node
// and are not released separately; their strings are copied into the result before the node is
// released.
Ancestry AncestryOf(const std::string& devnode) {
  Ancestry result;
  udev* context = udev_new();
  if (context == nullptr) return result;
  // "/dev/hidraw3" becomes "hidraw3". Without a slash, npos + 1 wraps to 0 and the whole name is
  // kept.
  const std::string sysname = devnode.substr(devnode.rfind('/') + 1);
  udev_device* node = udev_device_new_from_subsystem_sysname(context, "hidraw", sysname.c_str());
  if (node != nullptr) {
    result.found = true;
    result.usbParent = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device") != nullptr;
    if (udev_device* hid = udev_device_get_parent_with_subsystem_devtype(node, "hid", nullptr);
        hid != nullptr) {
      if (const char* name = udev_device_get_sysname(hid); name != nullptr) result.hidName = name;
      if (const char* id = udev_device_get_property_value(hid, "HID_ID"); id != nullptr) result.hidId = id;
    }
    udev_device_unref(node);
  }
  udev_unref(context);
  return result;
}

// Returns true once udev's event queue is empty and false if it is still busy at the limit.
// Without a queue object there is nothing to wait for and the result is true; without a udev
// context it is false.
bool SettleUdev(std::uint32_t limitMs) {
  udev* context = udev_new();
  if (context == nullptr) return false;
  udev_queue* queue = udev_queue_new(context);
  bool empty = queue == nullptr;
  const auto start = SteadyClock::now();
  // The queue is queried before the time is checked, so the result reflects the last query even
  // when the limit ends the loop.
  while (queue != nullptr && !(empty = udev_queue_get_queue_is_empty(queue) != 0) &&
         MsSince(start) < limitMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (queue != nullptr) udev_queue_unref(queue);
  udev_unref(context);
  return empty;
}

void ExpectOpensAndReadsChipId(HidPlatform& platform) {
  RealClock clock;
  DeviceLink link(platform, clock);
  std::uint16_t inputLength = 0;
  std::uint16_t outputLength = 0;
  // ASSERT_TRUE leaves only this function, so a caller must test HasFatalFailure before it goes
  // on. The checks after it are EXPECTs, so CloseDevice is still reached when one fails.
  ASSERT_TRUE(OpenHidDevice(link, PRODUCT_VID, PRODUCT_PID, &inputLength, &outputLength));
  EXPECT_EQ(inputLength, 65);
  EXPECT_EQ(outputLength, 65);
  std::uint32_t chipId = 0;
  EXPECT_TRUE(RegisterAccess(link, REG_CHIP_ID, &chipId, true, SEQ_START));
  EXPECT_EQ(chipId, EXPECTED_CHIP_ID);
  CloseDevice(link);
}

void MeasureRegisterRoundTrips(HidPlatform& platform, const char* figure, std::uint32_t intervalMs) {
  RealClock clock;
  DeviceLink link(platform, clock);
  ASSERT_TRUE(OpenHidDevice(link, PRODUCT_VID, PRODUCT_PID, &link.reportedInputLen, &link.reportedOutputLen));

  constexpr int kReads = 1000;
  std::vector<double> times;
  times.reserve(kReads);
  std::uint8_t tag = SEQ_START;
  int answered = 0;
  for (int i = 0; i < kReads; ++i) {
    std::uint32_t value = 0;
    const auto start = SteadyClock::now();
    if (RegisterAccess(link, REG_CHIP_ID, &value, true, tag) && value == EXPECTED_CHIP_ID) ++answered;
    // Failed reads are timed too, so the figures cover all kReads attempts; `answered` catches the
    // failures separately.
    times.push_back(MsSince(start));
    AdvanceSeq(tag);
  }
  EXPECT_EQ(answered, kReads);
  std::sort(times.begin(), times.end());
  // The indices rely on the sort above. For 1000 reads the median is times[500] and p99 is
  // times[989], the 990th smallest; multiplying before dividing keeps 99 / 100 from becoming 0.
  PrintFigure("%s interval_ms=%u n=%d median=%.3f p99=%.3f max=%.3f", figure, intervalMs, kReads,
              times[kReads / 2], times[kReads * 99 / 100 - 1], times.back());
}

// Runs a Qt event loop and tests `done` about every 10 ms until it holds or the limit passes.
// `done` is called repeatedly, and once more at the end, so it must bear repetition; that last
// call decides the result.
bool RunLoopUntil(const std::function<bool()>& done, std::uint32_t limitMs) {
  if (done()) return true;
  const auto start = SteadyClock::now();
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done() || MsSince(start) > limitMs) loop.quit();
  });
  poll.start();
  loop.exec();
  return done();
}

}  // namespace torv::kernel

namespace {

// `--connect VID PID [--hold]`: a second program of ours, for the tests of the node locks. Connects
// as the tool does, prints "found" or "not found"; with --hold keeps the device until its standard
// input closes. The backend's own refusal line goes to standard error.
int RunConnectChild(int argc, char** argv) {
  // Exit status 2 means missing arguments. Found and not found both end with 0, so the parent must
  // read the printed line.
  if (argc < 4) return 2;
  const auto vendorId = static_cast<std::uint16_t>(std::stoul(argv[2], nullptr, 16));
  const auto productId = static_cast<std::uint16_t>(std::stoul(argv[3], nullptr, 16));
  const bool hold = argc > 4 && std::strcmp(argv[4], "--hold") == 0;
  torv::LinuxHidPlatform platform;
  torv::RealClock clock;
  torv::DeviceLink link(platform, clock);
  const bool found =
      torv::OpenHidDevice(link, vendorId, productId, &link.reportedInputLen, &link.reportedOutputLen);
  // std::endl flushes, so the parent gets the answer through the pipe before this process waits on
  // its standard input.
  std::cout << (found ? "found" : "not found") << std::endl;
  if (found && hold) {
    // Lines are read and dropped; only the end of the input, when the parent closes its end of the
    // pipe, releases the device.
    for (std::string line; std::getline(std::cin, line);) {
    }
  }
  torv::CloseDevice(link);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the test setup, so the child neither creates a Qt application nor runs any tests.
  if (argc > 1 && std::strcmp(argv[1], "--connect") == 0) return RunConnectChild(argc, argv);
  // The watcher's notifier and the engine's timer need a Qt event loop; nothing here draws.
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
