// Our packaged udev rules as a real udevd applies them in the guest: which hidraw nodes end up with
// the "uaccess" tag, through which of the rules file's lines. Shared by the uhid and the USB tier.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace torv::kernel {

// Where the guest's image puts the packaged rules file, and where a variant of it overrides it.
inline constexpr const char* kPackagedRules = "/lib/udev/rules.d/70-torv-updater.rules";
inline constexpr const char* kOverrideRules = "/etc/udev/rules.d/70-torv-updater.rules";

// One device to check: our identities and two foreign ones.
struct RulesCase {
  std::string name;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  bool ours = false;
};
std::vector<RulesCase> RulesCases();

// The packaged file whole, or with only the lines that match through the hid parent
// (KERNELS=="0003:VVVV:PPPP.*") or only those that match through the USB parent (ATTRS{idVendor}).
enum class RulesVariant { kPackaged, kHidParentLinesOnly, kUsbParentLinesOnly };
const char* NameOf(RulesVariant variant);

// Puts the variant in place, reloads udevd's rules, re-runs them for every hidraw node (a "change"
// event) and waits until udevd is done. False when a step failed.
bool ApplyRulesVariant(RulesVariant variant);

// What udev's database holds for a hidraw node: TAGS (every tag a rule ever gave it, kept until the
// device goes) and CURRENT_TAGS (the tags of the last event only).
struct NodeTags {
  bool found = false;
  bool uaccess = false;
  bool currentUaccess = false;
};
NodeTags TagsOf(const std::string& devnode);

// Checks every variant against the nodes of `cases` (name -> node): CURRENT_TAGS must hold uaccess
// exactly for our devices, except that the USB-parent lines give nothing to a node without a USB
// parent. Prints one figure line per variant. Leaves the packaged rules in force.
void ExpectUaccessForOursOnly(const std::vector<RulesCase>& cases,
                              const std::map<std::string, std::string>& nodes, bool usbParent);

}  // namespace torv::kernel
