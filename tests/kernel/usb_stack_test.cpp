// The Linux backend over a real USB stack: a HID gadget on the dummy host controller enumerates
// through usbcore and usbhid. Enumeration through the USB parent, the port, re-plugs on the same
// port, four devices at once, and the round-trip figure. Runs in the guest, as root, with udevd.
#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "kernel/usb_support.h"
#include "link/command_reports.h"
#include "link/device_link.h"
#include "platform/clock.h"
#include "platform/linux_hid_platform.h"
#include "sim/raw_host.h"
#include "station/port_bound_platform.h"
#include "torv/identifiers.h"
#include "update/update_engine.h"

namespace torv::kernel {
namespace {

// USB enumeration (debounce, reset, descriptors, usbhid's probe) takes about half a second.
constexpr std::uint32_t kEnumerationLimitMs = 5000;

std::string Hex8(std::uint16_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

HidInterfaceEntry EntryOf(HidPlatform& platform, const std::string& path) {
  HidEnumeration snapshot;
  if (platform.Enumerate(snapshot)) {
    for (const HidInterfaceEntry& entry : snapshot.entries) {
      if (entry.path == path) return entry;
    }
  }
  return {};
}

TEST(UsbEnumeration, ThroughTheUsbParentWithItsPortAndSerialAndBackOnTheSamePort) {
  GadgetDevice gadget({}, GadgetOn(0, "TORV-0001"));
  ASSERT_TRUE(gadget.started) << gadget.front.Error();
  LinuxHidPlatform backend;
  CheckingPlatform platform(backend);
  const auto plugged = SteadyClock::now();
  const std::string path = WaitForNode(platform, PRODUCT_VID, PRODUCT_PID, kEnumerationLimitMs);
  ASSERT_FALSE(path.empty());
  const double bindToNodeMs = MsSince(plugged);

  const Ancestry ancestry = AncestryOf(path);
  EXPECT_TRUE(ancestry.usbParent);
  EXPECT_EQ(ancestry.hidId, "0003:" + Hex8(PRODUCT_VID) + ":" + Hex8(PRODUCT_PID));
  const HidInterfaceEntry entry = EntryOf(platform, path);
  EXPECT_TRUE(entry.idsKnown);
  EXPECT_EQ(entry.vendorId, PRODUCT_VID);
  EXPECT_EQ(entry.productId, PRODUCT_PID);
  // The port is the usb_device's sysfs name: bus-port, with dotted hub ports below it.
  EXPECT_TRUE(std::regex_match(entry.port, std::regex(R"([0-9]+-[0-9]+(\.[0-9]+)*)"))) << entry.port;
  EXPECT_EQ(entry.serial, "TORV-0001");

  ExpectOpensAndReadsChipId(platform);
  if (HasFatalFailure()) return;
  // On the wire the report-ID byte is gone: the gadget reads 64 bytes. The host reads 64 and the
  // backend puts the 0 in front.
  EXPECT_EQ(gadget.front.GetCounters().outputSizes, (std::map<std::size_t, std::uint64_t>{{64, 1}}));
  const CheckingPlatform::Stats stats = platform.GetStats();
  EXPECT_EQ(stats.counts, (std::map<std::size_t, std::uint64_t>{{65, 1}}));
  EXPECT_EQ(stats.byteZeroNotZero, 0U);

  // A re-plug under another identity: a new USB device and HID device on the same port.
  ASSERT_TRUE(gadget.front.Unplug());
  ASSERT_TRUE(gadget.front.Plug(sim::Identity::kUpdateModeA));
  const std::string again = WaitForNode(platform, CHIP_VID, UPDATE_PID_A, kEnumerationLimitMs);
  ASSERT_FALSE(again.empty());
  const HidInterfaceEntry back = EntryOf(platform, again);
  EXPECT_EQ(back.port, entry.port);
  EXPECT_NE(AncestryOf(again).hidName, ancestry.hidName);
  EXPECT_TRUE(NodesWithIds(platform, PRODUCT_VID, PRODUCT_PID).empty());
  PrintFigure("usb_enumeration bind_to_node_ms=%.0f node=%s port=%s serial=%s hid=%s after_replug=%s(%s)",
              bindToNodeMs, path.c_str(), entry.port.c_str(), entry.serial.c_str(), ancestry.hidName.c_str(),
              again.c_str(), AncestryOf(again).hidName.c_str());
}

TEST(UsbFourDevices, EachOnItsOwnPortInAStableOrderDrivenByItsOwnLink) {
  std::vector<std::unique_ptr<GadgetDevice>> gadgets;
  for (int i = 0; i < 4; ++i) {
    gadgets.push_back(std::make_unique<GadgetDevice>(sim::DeviceOptions{}, GadgetOn(i)));
    ASSERT_TRUE(gadgets.back()->started) << i << ": " << gadgets.back()->front.Error();
  }
  LinuxHidPlatform platform;
  ASSERT_EQ(WaitForNodes(platform, PRODUCT_VID, PRODUCT_PID, 4, kEnumerationLimitMs).size(), 4U);

  // Identical devices without a serial: only the port tells them apart. Every enumeration gives
  // the same interfaces in the same order.
  std::vector<std::pair<std::string, std::string>> first;
  for (int round = 0; round < 3; ++round) {
    HidEnumeration snapshot;
    ASSERT_TRUE(platform.Enumerate(snapshot));
    std::vector<std::pair<std::string, std::string>> seen;
    for (const HidInterfaceEntry& entry : snapshot.entries) {
      if (entry.vendorId == PRODUCT_VID && entry.productId == PRODUCT_PID)
        seen.emplace_back(entry.path, entry.port);
    }
    if (round == 0) first = seen;
    EXPECT_EQ(seen, first) << "round " << round;
  }
  ASSERT_EQ(first.size(), 4U);
  std::set<std::string> ports;
  for (const auto& [path, port] : first) ports.insert(port);
  EXPECT_EQ(ports.size(), 4U);

  // A marker through each port's own link reaches that port's gadget and no other.
  constexpr std::uint32_t kScratchRegister = 0x80001000;
  RealClock clock;
  std::string mapping;
  for (std::size_t i = 0; i < first.size(); ++i) {
    PortBoundPlatform view(platform, first[i].second);
    DeviceLink link(view, clock);
    ASSERT_TRUE(
        OpenHidDevice(link, PRODUCT_VID, PRODUCT_PID, &link.reportedInputLen, &link.reportedOutputLen))
        << first[i].second;
    std::uint32_t marker = 0x7A000000U + static_cast<std::uint32_t>(i);
    EXPECT_TRUE(RegisterAccess(link, kScratchRegister, &marker, false, SEQ_START));
    CloseDevice(link);
  }
  std::set<std::uint32_t> markers;
  for (std::size_t g = 0; g < gadgets.size(); ++g) {
    const auto [value, commands] = gadgets[g]->front.WithDevice([&](sim::EmulatedDevice& d) {
      return std::pair{d.Register(kScratchRegister), d.CommandCounter()};
    });
    EXPECT_EQ(commands, 1U) << "gadget " << g;
    EXPECT_EQ(value & 0xFFFFFF00U, 0x7A000000U) << "gadget " << g;
    markers.insert(value);
    mapping += " " + first[value & 0xFFU].second + "->" + gadgets[g]->front.GetSetup().udc;
  }
  EXPECT_EQ(markers.size(), 4U);
  PrintFigure("usb_four_devices%s", mapping.c_str());
}

// What the device sends while no one on the host has its node open waits in the device (its
// endpoint holds one report, the rest queue behind it) and reaches the next opener ahead of the
// answer to that opener's first request, which is still found by its tag. (uhid and the emulated
// platform drop such reports instead: there is no endpoint to hold them.)
TEST(UsbReports, ReportsSentWhileTheNodeIsClosedComeBeforeTheNextOpenersAnswer) {
  GadgetDevice gadget({}, GadgetOn(0));
  ASSERT_TRUE(gadget.started) << gadget.front.Error();
  LinuxHidPlatform platform;
  const std::string path = WaitForNode(platform, PRODUCT_VID, PRODUCT_PID, kEnumerationLimitMs);
  ASSERT_FALSE(path.empty());
  constexpr std::uint32_t kSent = 3;
  gadget.front.WithDevice([&](sim::EmulatedDevice& d) {
    d.SendForeignReports(kSent, gadget.front.NowMs());
    return 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the front has written what hidg takes

  sim::RawHost host(platform, path);
  ASSERT_TRUE(host.Ok());
  ASSERT_EQ(host.Send(sim::RegisterReadRequest(7, REG_CHIP_ID)).status, IoStatus::kOk);
  std::uint32_t foreign = 0;
  sim::RawHost::Answer answer;
  for (int i = 0; i < 10; ++i) {
    answer = host.Receive(2000);
    if (answer.status != IoStatus::kOk || answer.Byte(kAnswerTagByte) == 7) break;
    ++foreign;
  }
  ASSERT_EQ(answer.status, IoStatus::kOk);
  EXPECT_EQ(answer.Byte(kAnswerTagByte), 7);
  EXPECT_EQ(answer.Le32(3), EXPECTED_CHIP_ID);
  EXPECT_LE(foreign, kSent);
  PrintFigure("usb_reports_while_closed sent=%u reached_the_next_opener=%u", kSent, foreign);
}

// Round trip of one register read through the link, the backend, hidraw, usbhid, the dummy host
// controller, the gadget and the front. The dummy controller does not keep the polling interval, so
// this is not what full-speed hardware gives.
TEST(UsbFigures, RegisterReadRoundTrip) {
  for (const std::uint32_t intervalMs : {0U, 1U}) {
    sim::DeviceOptions options;
    options.inputIntervalMs = intervalMs;
    GadgetDevice gadget(options, GadgetOn(0));
    ASSERT_TRUE(gadget.started) << gadget.front.Error();
    LinuxHidPlatform platform;
    ASSERT_FALSE(WaitForNode(platform, PRODUCT_VID, PRODUCT_PID, kEnumerationLimitMs).empty());
    MeasureRegisterRoundTrips(platform, "usb_register_round_trip_ms", intervalMs);
  }
}

}  // namespace
}  // namespace torv::kernel
