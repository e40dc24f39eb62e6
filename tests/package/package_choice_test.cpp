// The choice of one package per unit: three packages (two chip revisions of one customer's product,
// and another customer's product on the same chip), units that match one each, an unmatched unit,
// units that only the chip check can decide, and an ambiguous pair.
#include "package/package_choice.h"

#include <gtest/gtest.h>

#include <vector>

namespace torv::package {
namespace {

// Builds manifests in memory and hands ChoosePackage pointers to them with the facts of one unit,
// then compares the outcome, the matching indexes and the reason text. No package file, signature
// or image is involved. The manifests made here share the chip ID and the loader and update mode
// USB identities, so only the normal firmware identity, the revision and the customer can differ.
// A unit in normal mode is therefore narrowed by USB first, while one in another mode depends on
// its chip revision.
Manifest Product(std::string name, UsbId normalFirmware, std::uint8_t revision, std::uint16_t customer) {
  Manifest manifest;
  manifest.name = std::move(name);
  manifest.version = "1.0";
  manifest.product.normalFirmware = normalFirmware;
  manifest.product.loader = {0x1209, 0x0003};
  manifest.product.updateModeA = {0x1209, 0x0004};
  manifest.product.updateModeB = {0x1209, 0x0005};
  manifest.product.chipId = 0x7A51;
  manifest.product.chipRevision = revision;
  manifest.product.customerId = customer;
  return manifest;
}

constexpr UsbId ACME{0x1209, 0x0006};
constexpr UsbId BOLT{0x1209, 0x0016};
// The same values Product gives updateModeA and loader, so a unit seen with either identity
// matches all the packages by USB.
constexpr UsbId UPDATE_MODE{0x1209, 0x0004};
constexpr UsbId LOADER{0x1209, 0x0003};
constexpr std::size_t NONE = 99;

TEST(PackageChoice, ThreePackagesTwoRevisionsTwoCustomers) {
  const std::vector<Manifest> packages = {
      Product("acme-rev2", ACME, 2, 0x00C5),
      Product("acme-rev3", ACME, 3, 0x00C5),
      Product("bolt-rev2", BOLT, 2, 0x00AB),
  };
  std::vector<const Manifest*> manifests;
  for (const Manifest& m : packages) manifests.push_back(&m);

  // Empty braces in facts stand for a value not read yet. matches holds indexes into packages in
  // list order: both acme packages have chip 0x7A51, so reading the chip ID without the revision
  // still leaves {0, 1} and kNeedChip. A no-match reason lists only the facts that were read.
  const struct {
    const char* what;
    UnitFacts facts;
    ChoiceOutcome outcome;
    std::size_t chosen;
    std::vector<std::size_t> matches;
    const char* reason;
  } cases[] = {
      {"acme unit, rev 2", {ACME, 0x7A51, 2}, ChoiceOutcome::kChosen, 0, {0}, ""},
      {"acme unit, rev 3", {ACME, 0x7A51, 3}, ChoiceOutcome::kChosen, 1, {1}, ""},
      {"bolt unit, rev 2", {BOLT, 0x7A51, 2}, ChoiceOutcome::kChosen, 2, {2}, ""},
      {"a revision no package names",
       {ACME, 0x7A51, 4},
       ChoiceOutcome::kNoMatch,
       NONE,
       {},
       "no released image for this unit: chip 0x7A51 rev 4, USB 1209:0006"},
      {"bolt unit of a revision only acme has",
       {BOLT, 0x7A51, 3},
       ChoiceOutcome::kNoMatch,
       NONE,
       {},
       "no released image for this unit: chip 0x7A51 rev 3, USB 1209:0016"},
      {"another chip",
       {ACME, 0x7A52, 2},
       ChoiceOutcome::kNoMatch,
       NONE,
       {},
       "no released image for this unit: chip 0x7A52 rev 2, USB 1209:0006"},
      {"a USB identity no package has, before the chip check",
       {{0x1209, 0x0099}, {}, {}},
       ChoiceOutcome::kNoMatch,
       NONE,
       {},
       "no released image for this unit: USB 1209:0099"},
      {"acme before the chip check", {ACME, {}, {}}, ChoiceOutcome::kNeedChip, NONE, {0, 1}, ""},
      {"in update mode, rev 3: only acme-rev3", {UPDATE_MODE, 0x7A51, 3}, ChoiceOutcome::kChosen, 1, {1}, ""},
      {"as the loader, rev 2: two customers' packages",
       {LOADER, 0x7A51, 2},
       ChoiceOutcome::kAmbiguous,
       NONE,
       {0, 2},
       "more than one released image for this unit: acme-rev2 1.0, bolt-rev2 1.0 (chip 0x7A51 rev 2, USB "
       "1209:0003)"},
      {"chip ID read, revision not", {ACME, 0x7A51, {}}, ChoiceOutcome::kNeedChip, NONE, {0, 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Choice choice = ChoosePackage(manifests, c.facts);
    EXPECT_EQ(choice.outcome, c.outcome);
    EXPECT_EQ(choice.matches, c.matches);
    EXPECT_EQ(choice.reason, c.reason);
    if (c.outcome == ChoiceOutcome::kChosen) {
      EXPECT_EQ(choice.index, c.chosen);
    }
  }
}

TEST(PackageChoice, TwoPackagesForOneUnitAreAmbiguousAndNoPackagesIsNoMatch) {
  const Manifest first = Product("acme", ACME, 2, 0x00C5);
  Manifest second = Product("acme-hotfix", ACME, 2, 0x00C5);
  // Product sets version 1.0, so this makes the two differ in name and version alone, which cannot
  // decide between them.
  second.version = "1.0.1";
  const std::vector<const Manifest*> pair = {&first, &second};
  const Choice choice = ChoosePackage(pair, {ACME, 0x7A51, 2});
  EXPECT_EQ(choice.outcome, ChoiceOutcome::kAmbiguous);
  EXPECT_EQ(choice.reason,
            "more than one released image for this unit: acme 1.0, acme-hotfix 1.0.1 (chip 0x7A51 rev 2, USB "
            "1209:0006)");

  const std::vector<const Manifest*> none;
  EXPECT_EQ(ChoosePackage(none, {ACME, 0x7A51, 2}).outcome, ChoiceOutcome::kNoMatch);
  // UsbCandidates looks at USB identities alone: an unknown one gives an empty list, a shared one
  // gives both indexes.
  EXPECT_TRUE(UsbCandidates(pair, {0x1209, 0x0099}).empty());
  EXPECT_EQ(UsbCandidates(pair, UPDATE_MODE), (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace torv::package
