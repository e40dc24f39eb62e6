// The libudev device watcher on real uevents. The guest runs this once before udevd starts (the
// watcher falls back to the kernel's events) and once with udevd running; TORV_EXPECT_WATCHER_SOURCE
// says which.
#include <cstdlib>

#include "kernel/guest_support.h"
#include "link/device_link.h"
#include "platform/clock.h"
#include "platform/linux_hid_platform.h"
#include "torv/identifiers.h"
#include "ui/udev_device_watcher.h"

namespace torv::kernel {
namespace {

struct Change {
  bool arrived = false;
  double atMs = 0;        // since the plug change was asked for
  bool deviceOpens = false;  // what a probe run at that moment sees
};

TEST(Watcher, AddAndRemoveOfTheDeviceBecomeArrivalAndRemoval) {
  const char* expected = std::getenv("TORV_EXPECT_WATCHER_SOURCE");
  ASSERT_NE(expected, nullptr) << "the guest's init says which source to expect";

  // udevd passes events on only after its rules ran: a device an earlier test removed may still be
  // on its way.
  ASSERT_TRUE(SettleUdev());
  LinuxHidPlatform platform;
  RealClock clock;
  UdevDeviceWatcher watcher;
  ASSERT_TRUE(watcher.Start());
  EXPECT_EQ(watcher.Source(), std::string_view(expected));

  std::vector<Change> changes;
  auto since = SteadyClock::now();
  QObject::connect(&watcher, &DeviceWatcher::DeviceChanged, [&](bool arrived) {
    // The dialog probes as soon as it hears of a change: the node must already be usable then.
    DeviceLink probe(platform, clock);
    const bool opens = OpenHidDevice(probe, PRODUCT_VID, PRODUCT_PID, &probe.reportedInputLen, &probe.reportedOutputLen);
    CloseDevice(probe);
    changes.push_back({arrived, MsSince(since), opens});
  });

  sim::EmulatedDevice device;
  sim::UhidFront front(device);
  ASSERT_TRUE(front.Start(true));
  ASSERT_TRUE(RunLoopUntil([&] { return !changes.empty(); }, 5000));
  since = SteadyClock::now();
  ASSERT_TRUE(front.Unplug());
  ASSERT_TRUE(RunLoopUntil([&] { return changes.size() >= 2; }, 5000));
  RunLoopUntil([] { return false; }, 300);  // anything more would come now
  watcher.Stop();

  std::string seen;
  for (const Change& c : changes) {
    seen += (c.arrived ? " +" : " -") + std::to_string(c.atMs) + (c.deviceOpens ? "(opens)" : "(absent)");
  }
  ASSERT_EQ(changes.size(), 2U) << "changes:" << seen;
  EXPECT_TRUE(changes[0].arrived);
  EXPECT_TRUE(changes[0].deviceOpens);
  EXPECT_FALSE(changes[1].arrived);
  EXPECT_FALSE(changes[1].deviceOpens);
  PrintFigure("watcher source=%s arrival_ms=%.1f removal_ms=%.1f", expected, changes[0].atMs, changes[1].atMs);
}

}  // namespace
}  // namespace torv::kernel
