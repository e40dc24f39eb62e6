// Which package is for a unit, from what the unit says of itself: first its USB identity as it
// presented itself (normal firmware, loader or update mode), then the chip ID and revision the chip
// check reads. Exactly one package must match on all three; no match, or more than one, is a
// refusal with its reason, never a guess. Pure logic: no files, no devices.
//
// Every identity field of a package is required (the manifest reader refuses one that leaves a
// field out), so no field matches "anything": a unit matches a package only on equal values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "package/manifest.h"

namespace torv::package {

struct UnitFacts {
  UsbId usb;                            // as the unit presented itself
  std::optional<std::uint16_t> chipId;  // unset until the chip check has read it
  std::optional<std::uint8_t> chipRevision;
};

enum class ChoiceOutcome {
  kChosen,     // exactly one package: `index`
  kNoMatch,    // none is for this unit
  kAmbiguous,  // more than one is: `matches`
  kNeedChip,   // the chip facts are not given yet and `matches` are still candidates
};

struct Choice {
  ChoiceOutcome outcome = ChoiceOutcome::kNoMatch;
  std::size_t index = 0;             // kChosen: into the manifests given
  std::vector<std::size_t> matches;  // every match, in the order given
  // kNoMatch / kAmbiguous: one line for the slot, the record and the journal, such as
  // "no released image for this unit: chip 0x7A51 rev 3, USB 1209:0006".
  std::string reason;
};

// The packages whose USB identities include the unit's (normal firmware, loader or either update
// mode): the candidates before the chip check, and the devices a station must look for.
std::vector<std::size_t> UsbCandidates(std::span<const Manifest* const> manifests, UsbId usb);

// The choice on the facts given. Without both chip facts it can only say kNoMatch (nothing has the
// unit's USB identity: refuse before the chip check) or kNeedChip; a station erases nothing before
// it has kChosen, which needs all three facts.
Choice ChoosePackage(std::span<const Manifest* const> manifests, const UnitFacts& facts);

}  // namespace torv::package
