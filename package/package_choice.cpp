/*
 * Finds the package for a unit by narrowing the manifests, first by USB identity and then by
 * whichever chip facts are set. ChoosePackage filters the indexes from UsbCandidates and turns the
 * number left into an outcome. Indexes refer to the caller's span, so they hold only while its
 * order is unchanged.
 */
#include "package/package_choice.h"

namespace torv::package {
namespace {

std::string UnitText(const UnitFacts& facts) {
  std::string text;
  if (facts.chipId) {
    text += "chip " + FormatHex(*facts.chipId, 4);
    if (facts.chipRevision) text += " rev " + std::to_string(*facts.chipRevision);
    text += ", ";
  }
  return text + "USB " + FormatUsbId(facts.usb);
}

std::string PackageList(std::span<const Manifest* const> manifests, const std::vector<std::size_t>& indexes) {
  std::string text;
  for (std::size_t index : indexes) {
    if (!text.empty()) text += ", ";
    text += manifests[index]->name + " " + manifests[index]->version;
  }
  return text;
}

}  // namespace

std::vector<std::size_t> UsbCandidates(std::span<const Manifest* const> manifests, UsbId usb) {
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    if (HasUsbId(manifests[i]->product, usb)) candidates.push_back(i);
  }
  return candidates;
}

Choice ChoosePackage(std::span<const Manifest* const> manifests, const UnitFacts& facts) {
  Choice choice;
  for (std::size_t index : UsbCandidates(manifests, facts.usb)) {
    const ProductIdentity& product = manifests[index]->product;
    // An unset chip fact excludes nothing, so its candidates stay in matches until the chip check
    // supplies it.
    const bool chipMatches = !facts.chipId || product.chipId == *facts.chipId;
    const bool revisionMatches = !facts.chipRevision || product.chipRevision == *facts.chipRevision;
    if (chipMatches && revisionMatches) choice.matches.push_back(index);
  }
  // Tested before the missing facts, because further facts can only remove candidates: an empty
  // list is final.
  if (choice.matches.empty()) {
    choice.outcome = ChoiceOutcome::kNoMatch;
    choice.reason = "no released image for this unit: " + UnitText(facts);
    return choice;
  }
  // Even a single match must wait here, since the chip check may still exclude it.
  if (!facts.chipId || !facts.chipRevision) {
    choice.outcome = ChoiceOutcome::kNeedChip;
    return choice;
  }
  // With manifests for revisions 3 and 4 of one chip and USB identity, a revision 3 unit leaves
  // one match, and its index is chosen.
  if (choice.matches.size() == 1) {
    choice.outcome = ChoiceOutcome::kChosen;
    choice.index = choice.matches.front();
    return choice;
  }
  choice.outcome = ChoiceOutcome::kAmbiguous;
  choice.reason = "more than one released image for this unit: " + PackageList(manifests, choice.matches) +
                  " (" + UnitText(facts) + ")";
  return choice;
}

}  // namespace torv::package
