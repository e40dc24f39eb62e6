// Our packaged udev rules in the guest's udevd, on real USB devices: each of our identities gets
// "uaccess" in CURRENT_TAGS through the hid-parent lines and through the USB-parent lines alike,
// and a foreign device through neither. Gadgets come four at a time (four device controllers).
#include <memory>

#include "kernel/guest_udev.h"
#include "kernel/usb_support.h"
#include "platform/linux_hid_platform.h"
#include "sim/kernel/uhid_front.h"

namespace torv::kernel {
namespace {

TEST(UsbUdevRules, CurrentTagsGiveUaccessToOurIdentitiesThroughBothKindsOfLines) {
  const std::vector<RulesCase> all = RulesCases();
  LinuxHidPlatform platform;
  for (std::size_t first = 0; first < all.size(); first += 4) {
    const std::vector<RulesCase> batch(all.begin() + static_cast<long>(first),
                                       all.begin() + static_cast<long>(std::min(first + 4, all.size())));
    std::vector<std::unique_ptr<sim::UsbGadget>> gadgets;
    std::map<std::string, std::string> nodes;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      sim::UsbGadget::Config config;
      const sim::GadgetFront::Setup setup = GadgetOn(static_cast<int>(i));
      config.name = setup.gadgetName;
      config.udc = setup.udc;
      config.vendorId = batch[i].vendorId;
      config.productId = batch[i].productId;
      config.reportDescriptor = sim::VendorReportDescriptor(64, 64);
      gadgets.push_back(std::make_unique<sim::UsbGadget>());
      ASSERT_TRUE(gadgets.back()->Create(config)) << batch[i].name << ": " << gadgets.back()->Error();
      ASSERT_TRUE(gadgets.back()->Bind()) << batch[i].name << ": " << gadgets.back()->Error();
    }
    for (const RulesCase& c : batch) {
      const std::string node = WaitForNode(platform, c.vendorId, c.productId, 5000);
      ASSERT_FALSE(node.empty()) << c.name;
      ASSERT_TRUE(AncestryOf(node).usbParent) << c.name;
      nodes[c.name] = node;
    }
    ExpectUaccessForOursOnly(batch, nodes, true);
  }
}

}  // namespace
}  // namespace torv::kernel
