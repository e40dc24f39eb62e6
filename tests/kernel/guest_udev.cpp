/*
 * Builds the list of device identities to check, switches udevd between variants of the rules
 * file, and reads back the tags udev holds for each hidraw node. ExpectUaccessForOursOnly ties
 * these together: for each variant it applies the rules, then looks up each case's node by name
 * and compares its tags with the expectation. The rules files and udevd's loaded rules are
 * system-wide state, so a variant stays in force until the next one is applied.
 */
#include "kernel/guest_udev.h"

#include <gtest/gtest.h>
#include <libudev.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "image/image_tags.h"
#include "kernel/guest_support.h"
#include "torv/identifiers.h"

namespace torv::kernel {

// Names serve as keys into the caller's node map, so they must stay unique, and the first entry
// must be one of ours because its node is shown at the end of the check.
std::vector<RulesCase> RulesCases() {
  std::vector<RulesCase> cases = {
      {"normal firmware", PRODUCT_VID, PRODUCT_PID, true},
      {"loader", CHIP_VID, LOADER_PID, true},
      {"update mode A", CHIP_VID, UPDATE_PID_A, true},
      {"update mode B", CHIP_VID, UPDATE_PID_B, true},
      {"evaluation board HS", CHIP_VID, EVB_HS_PRODUCT_ID, true},
      {"evaluation board FS", CHIP_VID, EVB_FS_PRODUCT_ID, true},
  };
  const auto taken = [&](std::uint16_t vid, std::uint16_t pid) {
    return std::any_of(cases.begin(), cases.end(),
                       [&](const RulesCase& c) { return c.vendorId == vid && c.productId == pid; });
  };
  // Foreign devices next to ours: our chip vendor with a product we do not know, and our product ID
  // under another vendor (the identifiers are build settings, so search instead of hard-coding).
  std::uint16_t pid = 0x0100;
  while (taken(CHIP_VID, pid)) ++pid;
  // Flipping the top bit guarantees a different vendor to start from: 0x1234 would give 0x9234.
  std::uint16_t vid = static_cast<std::uint16_t>(PRODUCT_VID ^ 0x8000U);
  while (taken(vid, PRODUCT_PID)) ++vid;
  cases.push_back({"foreign product", CHIP_VID, pid, false});
  cases.push_back({"foreign vendor", vid, PRODUCT_PID, false});
  return cases;
}

const char* NameOf(RulesVariant variant) {
  switch (variant) {
    case RulesVariant::kPackaged:
      return "packaged";
    case RulesVariant::kHidParentLinesOnly:
      return "KERNELS-lines-only";
    case RulesVariant::kUsbParentLinesOnly:
      return "ATTRS-lines-only";
  }
  return "?";
}

namespace {

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status != 0) std::printf("guest: '%s' exited with %d\n", command.c_str(), status);
  return status;
}

}  // namespace

bool ApplyRulesVariant(RulesVariant variant) {
  // A file in /etc/udev/rules.d replaces the one of the same name in /lib, so removing it is all
  // the packaged variant needs.
  std::remove(kOverrideRules);
  if (variant != RulesVariant::kPackaged) {
    std::ifstream in(kPackagedRules);
    if (!in) return false;
    // Filtering drops the other parent's lines; lines with neither text, such as comments, stay in
    // both variants.
    const char* dropped = variant == RulesVariant::kHidParentLinesOnly ? "ATTRS{idVendor}" : "KERNELS==";
    std::ostringstream kept;
    for (std::string line; std::getline(in, line);) {
      if (line.find(dropped) == std::string::npos) kept << line << '\n';
    }
    if (Run("mkdir -p /etc/udev/rules.d") != 0) return false;
    std::ofstream out(kOverrideRules);
    out << kept.str();
    if (!out) return false;
  }
  // The order matters: trigger must run after the reload to apply the new rules, and it only
  // queues events, so settle waits for them before tags are read.
  return Run("udevadm control --reload") == 0 &&
         Run("udevadm trigger --action=change --subsystem-match=hidraw") == 0 &&
         Run("udevadm settle --timeout=20") == 0;
}

NodeTags TagsOf(const std::string& devnode) {
  NodeTags tags;
  udev* context = udev_new();
  if (context == nullptr) return tags;
  // "/dev/hidraw3" becomes "hidraw3"; without a slash, npos + 1 wraps to 0 and the whole string is
  // kept.
  const std::string sysname = devnode.substr(devnode.rfind('/') + 1);
  if (udev_device* node = udev_device_new_from_subsystem_sysname(context, "hidraw", sysname.c_str())) {
    tags.found = true;
    tags.uaccess = udev_device_has_tag(node, "uaccess") > 0;
    tags.currentUaccess = udev_device_has_current_tag(node, "uaccess") > 0;
    udev_device_unref(node);
  }
  udev_unref(context);
  return tags;
}

void ExpectUaccessForOursOnly(const std::vector<RulesCase>& cases,
                              const std::map<std::string, std::string>& nodes, bool usbParent) {
  for (const RulesVariant variant :
       {RulesVariant::kHidParentLinesOnly, RulesVariant::kUsbParentLinesOnly, RulesVariant::kPackaged}) {
    SCOPED_TRACE(NameOf(variant));
    ASSERT_TRUE(ApplyRulesVariant(variant));
    // On uhid (usbParent false) the ATTRS-only variant must therefore leave even our own devices
    // untagged.
    const bool linesReachNode = variant != RulesVariant::kUsbParentLinesOnly || usbParent;
    std::string seen;
    for (const RulesCase& c : cases) {
      const auto node = nodes.find(c.name);
      ASSERT_NE(node, nodes.end()) << c.name;
      const NodeTags tags = TagsOf(node->second);
      ASSERT_TRUE(tags.found) << c.name << " " << node->second;
      // TAGS could still show uaccess from an earlier variant, so only the current tags tell what
      // this one did.
      EXPECT_EQ(tags.currentUaccess, c.ours && linesReachNode) << c.name << " " << node->second;
      seen += " " + std::string(tags.currentUaccess ? "+" : "-") + c.name;
    }
    PrintFigure("udev_current_tags_uaccess variant=%s usb_parent=%d:%s", NameOf(variant), usbParent ? 1 : 0,
                seen.c_str());
  }
  // What an engineer would look at: udevadm's own view of one of our nodes.
  const std::string command = "udevadm info " + nodes.at(cases.front().name) + " | grep TAGS";
  // The child process writes to the same stdout directly, so buffered text must go out first to
  // keep the order.
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0) std::printf("(udevadm info found no TAGS line)\n");
}

}  // namespace torv::kernel
