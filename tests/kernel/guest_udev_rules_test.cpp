// Our packaged udev rules in the guest's udevd, on uhid devices. A uhid device has no USB parent,
// so only the rules file's hid-parent lines (KERNELS=="0003:VVVV:PPPP.*") can match it; the
// USB-parent lines (ATTRS{idVendor}, ATTRS{idProduct}) are proved in the USB tier. Runs with udevd.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "kernel/guest_support.h"
#include "kernel/guest_udev.h"
#include "platform/linux_hid_platform.h"
#include "sim/kernel/uhid_front.h"

namespace torv::kernel {
namespace {

// A bare uhid device under any IDs, with our vendor report layout; it answers nothing.
class BareUhidDevice {
 public:
  BareUhidDevice(std::uint16_t vendorId, std::uint16_t productId)
      : m_fd(open("/dev/uhid", O_RDWR | O_CLOEXEC)) {
    if (m_fd < 0) return;
    const std::vector<std::uint8_t> descriptor = sim::VendorReportDescriptor(64, 64);
    uhid_event event{};
    event.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char*>(event.u.create2.name), sizeof event.u.create2.name,
                  "bare %04x:%04x", vendorId, productId);
    event.u.create2.rd_size = static_cast<std::uint16_t>(descriptor.size());
    event.u.create2.bus = BUS_USB;
    event.u.create2.vendor = vendorId;
    event.u.create2.product = productId;
    std::memcpy(event.u.create2.rd_data, descriptor.data(), descriptor.size());
    m_created = write(m_fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
  }
  ~BareUhidDevice() {
    if (m_fd >= 0) close(m_fd);  // closing /dev/uhid destroys the device
  }
  BareUhidDevice(const BareUhidDevice&) = delete;
  BareUhidDevice& operator=(const BareUhidDevice&) = delete;
  bool Created() const { return m_created; }

 private:
  int m_fd = -1;
  bool m_created = false;
};

TEST(UdevRules, CurrentTagsGiveUaccessToOurIdentitiesThroughTheHidParentLines) {
  const std::vector<RulesCase> cases = RulesCases();
  std::vector<std::unique_ptr<BareUhidDevice>> devices;
  for (const RulesCase& c : cases) {
    devices.push_back(std::make_unique<BareUhidDevice>(c.vendorId, c.productId));
    ASSERT_TRUE(devices.back()->Created()) << c.name;
  }
  LinuxHidPlatform platform;
  std::map<std::string, std::string> nodes;
  for (const RulesCase& c : cases) {
    const std::string node = WaitForNode(platform, c.vendorId, c.productId);
    ASSERT_FALSE(node.empty()) << c.name;
    ASSERT_FALSE(AncestryOf(node).usbParent) << c.name;
    nodes[c.name] = node;
  }
  ExpectUaccessForOursOnly(cases, nodes, false);
}

}  // namespace
}  // namespace torv::kernel
