// Random inputs, fixed seeds: slot bytes as a patched program file may hold them, and damaged
// program files fed to the patcher. Run under AddressSanitizer to catch any read out of bounds;
// without it, the invariants below still hold or fail.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/common/slot_format.h"
#include "tests/tools/customize/slots_elf_fixture.h"
#include "tools/customize/slot_patcher.h"

namespace torv {
namespace {

using Rng = std::mt19937;

std::uint8_t RandomByte(Rng& rng) { return static_cast<std::uint8_t>(rng() & 0xFFU); }

// A slot that is random, or unpatched / freshly patched with a few bytes changed.
void RandomSlot(Rng& rng, std::uint8_t* slot) {
  std::string_view marker = rng() % 2 == 0 ? TITLE_MARKER : CUSTOMER_ID_MARKER;
  Slot start = marker == TITLE_MARKER ? MakeUnpatchedSlot(TITLE_MARKER) : MakeUnpatchedSlot(CUSTOMER_ID_MARKER);
  switch (rng() % 3) {
    case 0:
      for (auto& b : start) b = RandomByte(rng);
      break;
    case 1: {
      std::vector<std::uint8_t> plain(rng() % (marker.size() + 1));
      for (auto& b : plain) b = RandomByte(rng);
      WriteScrambledSlot(start, marker, plain, static_cast<std::uint8_t>(1 + rng() % 255));
      break;
    }
    default:
      break;
  }
  for (auto flips = static_cast<unsigned>(rng() % 4); flips > 0; --flips) {
    start[rng() % SLOT_SIZE] = RandomByte(rng);
  }
  std::copy(start.begin(), start.end(), slot);
}

TEST(SlotsFuzz, ReadersAndUnscrambleStayInsideArbitrarySlots) {
  Rng rng(20240611);
  for (int round = 0; round < 50000; ++round) {
    auto block = std::make_unique<std::uint8_t[]>(SLOT_SIZE);  // exact size: ASan sees overruns
    RandomSlot(rng, block.get());
    const SlotView view(block.get(), SLOT_SIZE);
    for (std::string_view marker : {TITLE_MARKER, CUSTOMER_ID_MARKER}) {
      const bool patched = IsSlotPatched(view, marker);
      const std::string title = SlotTitleText(view, marker, "fallback");
      ASSERT_LE(title.size(), TITLE_MAX_LENGTH);
      ASSERT_EQ(title.find('\0'), std::string::npos);
      if (!patched) {
        ASSERT_EQ(title, "fallback");
      }
      const std::string id = SlotCustomerIdText(view, marker, 0x1234);
      ASSERT_EQ(id.size(), 4U);
      ASSERT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;

      Slot before{};
      std::copy(block.get(), block.get() + SLOT_SIZE, before.begin());
      const std::uint8_t key = static_cast<std::uint8_t>(1 + rng() % 255);
      ASSERT_EQ(UnscrambleSlot(SlotSpan(block.get(), SLOT_SIZE), marker, key), patched);
      for (std::size_t i = 0; i < SLOT_SIZE; ++i) {
        const bool inSpan = patched && i < SLOT_PAYLOAD_OFFSET + marker.size();
        ASSERT_EQ(block[i], inSpan ? before[i] ^ key : before[i]);
      }
      std::copy(before.begin(), before.end(), block.get());
    }
  }
}

// Damaged program files: the patcher either refuses and leaves the bytes alone, or changes only
// the scrambled spans of the two slots it found.
TEST(SlotsFuzz, PatcherRefusesOrChangesOnlyTheSpansOfDamagedFiles) {
  Rng rng(7051);
  const std::vector<std::uint8_t> good = test::TestElf().Build();
  int patchedCount = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> file = good;
    for (auto flips = static_cast<unsigned>(1 + rng() % 6); flips > 0; --flips) {
      // Mostly the headers, sometimes the slots.
      const std::size_t at = rng() % 4 == 0 ? rng() % file.size() : rng() % (64 + 3 * 56);
      file[at] = RandomByte(rng);
    }
    if (rng() % 8 == 0) {
      file.resize(rng() % (rng() % 2 == 0 ? 64 : file.size()));  // cut headers as well as data
    }
    const std::vector<std::uint8_t> input = file;
    std::size_t offset = 0;
    std::string locateError;
    // Also reached without the ELF header check in front of it.
    const bool titleFound = customize::LocateSlot(input, TITLE_MARKER, "title", offset, locateError);
    ASSERT_TRUE(titleFound || !locateError.empty());
    customize::PatchRequest request;
    request.title = "Fuzz title";
    request.customerId = static_cast<std::uint16_t>(rng() & 0xFFFFU);
    if (rng() % 4 == 0) {  // mostly the program's own key, which is what patches
      request.key = static_cast<std::uint8_t>(1 + rng() % 255);
    }
    std::string error;
    if (!customize::PatchProgram(file, request, error)) {
      ASSERT_FALSE(error.empty());
      ASSERT_EQ(file, input);
      continue;
    }
    ++patchedCount;
    std::size_t title = 0;
    std::size_t customer = 0;
    ASSERT_TRUE(customize::LocateSlot(input, TITLE_MARKER, "title", title, error));
    ASSERT_TRUE(customize::LocateSlot(input, CUSTOMER_ID_MARKER, "customer id", customer, error));
    ASSERT_EQ(file.size(), input.size());
    for (std::size_t i = 0; i < file.size(); ++i) {
      const bool inSpans = (i >= title && i < title + 62) || (i >= customer && i < customer + 27);
      if (!inSpans) {
        ASSERT_EQ(file[i], input[i]) << "byte " << i;
      }
    }
  }
  // The damage is light enough that some files still get patched: both outcomes were exercised.
  EXPECT_GT(patchedCount, 0);
  EXPECT_LT(patchedCount, 20000);
  RecordProperty("patched", patchedCount);
}

}  // namespace
}  // namespace torv
