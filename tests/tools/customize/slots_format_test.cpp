// The slot logic on plain buffers: unpatched defaults, the patch/unscramble round trip and its
// byte layout, and reads of arbitrary bytes that must stay inside the 260-byte slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/slot_format.h"
#include "torv/identifiers.h"

namespace torv {
namespace {

constexpr std::uint8_t KEY = 0x5A;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A slot patched with plain bytes and then unscrambled as the program does at start-up.
Slot PatchAndUnscramble(std::string_view marker, const std::vector<std::uint8_t>& plain, std::uint8_t key) {
  Slot slot = marker == TITLE_MARKER ? MakeUnpatchedSlot(TITLE_MARKER) : MakeUnpatchedSlot(CUSTOMER_ID_MARKER);
  EXPECT_TRUE(WriteScrambledSlot(slot, marker, plain, key));
  EXPECT_TRUE(IsSlotPatched(slot, marker));
  EXPECT_TRUE(UnscrambleSlot(slot, marker, key));
  return slot;
}

TEST(SlotFormat, UnpatchedSlotsHoldPrefixMarkerAndZerosAndGiveTheDefaults) {
  const Slot title = MakeUnpatchedSlot(TITLE_MARKER);
  EXPECT_EQ(std::string(title.begin(), title.begin() + 62), "50" + std::string(TITLE_MARKER));
  EXPECT_TRUE(std::all_of(title.begin() + 62, title.end(), [](std::uint8_t b) { return b == 0; }));

  Slot copy = title;
  EXPECT_FALSE(IsSlotPatched(title, TITLE_MARKER));
  EXPECT_FALSE(UnscrambleSlot(copy, TITLE_MARKER, KEY));
  EXPECT_EQ(copy, title);
  EXPECT_EQ(SlotTitleText(title, TITLE_MARKER, DEFAULT_TITLE), "Veltro-D FirmwareUpdater v1.8");

  const Slot customer = MakeUnpatchedSlot(CUSTOMER_ID_MARKER);
  EXPECT_FALSE(IsSlotPatched(customer, CUSTOMER_ID_MARKER));
  EXPECT_EQ(SlotCustomerIdText(customer, CUSTOMER_ID_MARKER, DEFAULT_CUSTOMER_ID),
            FormatCustomerId(DEFAULT_CUSTOMER_ID));
  // One slot's marker is not the other's: each slot is judged by its own.
  EXPECT_TRUE(IsSlotPatched(customer, TITLE_MARKER));
}

TEST(SlotFormat, FormatCustomerIdIsFourUpperCaseDigits) {
  EXPECT_EQ(FormatCustomerId(0x00AB), "00AB");
  EXPECT_EQ(FormatCustomerId(0), "0000");
  EXPECT_EQ(FormatCustomerId(0xFFFF), "FFFF");
  EXPECT_EQ(FormatCustomerId(0x1C05), "1C05");
}

TEST(SlotFormat, CustomerIdRoundTripAndScrambledLayout) {
  struct Case {
    std::uint16_t id;
    const char* text;
  };
  for (const Case c : {Case{0x00AB, "00AB"}, Case{0x0000, "0000"}, Case{0xFFFF, "FFFF"}, Case{0x5A5A, "5A5A"}}) {
    SCOPED_TRACE(c.text);
    const std::vector<std::uint8_t> plain = {static_cast<std::uint8_t>(c.id & 0xFF),
                                             static_cast<std::uint8_t>(c.id >> 8)};
    Slot scrambled = MakeUnpatchedSlot(CUSTOMER_ID_MARKER);
    ASSERT_TRUE(WriteScrambledSlot(scrambled, CUSTOMER_ID_MARKER, plain, KEY));
    // Span = bytes 0..26: "50", the value, zeros, all XORed; byte 27 on stays as it was.
    EXPECT_EQ(scrambled[0], '5' ^ KEY);
    EXPECT_EQ(scrambled[1], '0' ^ KEY);
    EXPECT_EQ(scrambled[2], plain[0] ^ KEY);
    EXPECT_EQ(scrambled[3], plain[1] ^ KEY);
    EXPECT_EQ(scrambled[26], KEY);
    EXPECT_EQ(scrambled[27], 0);

    const Slot slot = PatchAndUnscramble(CUSTOMER_ID_MARKER, plain, KEY);
    EXPECT_EQ(slot[0], '5');
    EXPECT_EQ(SlotCustomerIdText(slot, CUSTOMER_ID_MARKER, DEFAULT_CUSTOMER_ID), c.text);
  }
}

TEST(SlotFormat, SixtyCharacterTitleIsReturnedWholeAndEndsJustPastTheSpan) {
  const std::string title = "Zeta Audio Line Updater - Customer Build 0042 ~ QA Station Z";
  ASSERT_EQ(title.size(), 60U);
  const Slot slot = PatchAndUnscramble(TITLE_MARKER, Bytes(title), KEY);
  EXPECT_EQ(slot[61], 'Z');
  EXPECT_EQ(slot[62], 0);  // the marker's terminator, outside the span, never scrambled
  EXPECT_EQ(SlotTitleText(slot, TITLE_MARKER, DEFAULT_TITLE), title);
}

TEST(SlotFormat, ShortTitleCarriesItsTerminatorInsideTheSpan) {
  const Slot slot = PatchAndUnscramble(TITLE_MARKER, Bytes("Acme"), KEY);
  EXPECT_EQ(slot[6], 0);
  EXPECT_TRUE(std::all_of(slot.begin() + 6, slot.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(SlotTitleText(slot, TITLE_MARKER, DEFAULT_TITLE), "Acme");
}

TEST(SlotFormat, TitleStartingWithTheKeyCharacterStillCountsAsPatched) {
  // 'Z' is the key 0x5A: the first scrambled payload byte is zero, an empty text.
  Slot slot = MakeUnpatchedSlot(TITLE_MARKER);
  ASSERT_TRUE(WriteScrambledSlot(slot, TITLE_MARKER, Bytes("Zulu"), KEY));
  EXPECT_EQ(slot[2], 0);
  ASSERT_TRUE(UnscrambleSlot(slot, TITLE_MARKER, KEY));
  EXPECT_EQ(SlotTitleText(slot, TITLE_MARKER, DEFAULT_TITLE), "Zulu");
}

TEST(SlotFormat, ValueLongerThanTheSpanIsRefusedAndWritesNothing) {
  Slot slot = MakeUnpatchedSlot(TITLE_MARKER);
  const Slot before = slot;
  EXPECT_FALSE(WriteScrambledSlot(slot, TITLE_MARKER, std::vector<std::uint8_t>(61, 'a'), KEY));
  EXPECT_FALSE(WriteScrambledSlot(slot, CUSTOMER_ID_MARKER, std::vector<std::uint8_t>(26, 'a'), KEY));
  EXPECT_EQ(slot, before);
}

// Readers given arbitrary bytes: an exactly sized heap block, so that a read past the slot shows
// under AddressSanitizer; the results stay within their bounds.
TEST(SlotFormat, ArbitrarySlotsAreReadWithinBounds) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;  // written from byte 0; the rest of the slot is `fill`
    std::uint8_t fill;
    bool titlePatched;
    std::optional<std::string> title;  // unset: the 60 bytes from byte 2
    std::optional<std::string> customerId;
  };
  const std::string marker(TITLE_MARKER);
  const std::vector<Case> cases = {
      {"no terminator anywhere", {}, 0xFF, true, {}, "FFFF"},
      {"all zero", {}, 0x00, true, "", "0000"},
      {"marker without terminator", Bytes("50" + marker + "x"), 0x00, true, {}, {}},
      {"marker cut short", Bytes("50" + marker.substr(0, 59)), 0x00, true, marker.substr(0, 59), {}},
      {"marker, garbage prefix", Bytes("\xEE\xEE" + marker), 0x00, false, "Veltro-D FirmwareUpdater v1.8", {}},
      {"marker, garbage after its terminator", Bytes("50" + marker + std::string(1, '\0')), 0x77, false,
       "Veltro-D FirmwareUpdater v1.8", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = std::make_unique<std::uint8_t[]>(SLOT_SIZE);
    std::fill(block.get(), block.get() + SLOT_SIZE, c.fill);
    std::copy(c.bytes.begin(), c.bytes.end(), block.get());
    const SlotView view(block.get(), SLOT_SIZE);

    EXPECT_EQ(IsSlotPatched(view, TITLE_MARKER), c.titlePatched);
    const std::string title = SlotTitleText(view, TITLE_MARKER, DEFAULT_TITLE);
    EXPECT_LE(title.size(), TITLE_MAX_LENGTH);
    EXPECT_EQ(title, c.title.value_or(std::string(block.get() + 2, block.get() + 62)));
    const std::string customer = SlotCustomerIdText(view, CUSTOMER_ID_MARKER, DEFAULT_CUSTOMER_ID);
    ASSERT_EQ(customer.size(), 4U);
    if (c.customerId) {
      EXPECT_EQ(customer, *c.customerId);
    }

    const Slot before = [&] {
      Slot s{};
      std::copy(block.get(), block.get() + SLOT_SIZE, s.begin());
      return s;
    }();
    const bool changed = UnscrambleSlot(SlotSpan(block.get(), SLOT_SIZE), TITLE_MARKER, KEY);
    EXPECT_EQ(changed, c.titlePatched);
    for (std::size_t i = 0; i < SLOT_SIZE; ++i) {
      const bool inSpan = changed && i < 62;
      ASSERT_EQ(block[i], inSpan ? before[i] ^ KEY : before[i]) << "byte " << i;
    }
  }
}

}  // namespace
}  // namespace torv
