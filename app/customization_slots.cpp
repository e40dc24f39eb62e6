#include "app/customization_slots.h"

#include <cstddef>
#include <mutex>

#include "app/slot_format.h"
#include "torv/identifiers.h"

namespace torv {

// The slots live in writable initialised data (.data), where the tool finds and rewrites them in
// the file. Non-const with external linkage, so the compiler may not treat the initial bytes as
// constants; `used` keeps them even where nothing seems to read them. Every access goes through a
// volatile pointer below, so the optimiser can neither fold the marker nor the "patched?" test.
[[gnu::used]] constinit Slot TITLE_SLOT = MakeUnpatchedSlot(TITLE_MARKER);
[[gnu::used]] constinit Slot CUSTOMER_ID_SLOT = MakeUnpatchedSlot(CUSTOMER_ID_MARKER);

namespace {

Slot LoadSlot(const Slot& stored) {
  const volatile std::uint8_t* source = stored.data();
  Slot copy{};
  for (std::size_t i = 0; i < SLOT_SIZE; ++i) {
    copy[i] = source[i];
  }
  return copy;
}

void StoreSlot(Slot& stored, const Slot& value) {
  volatile std::uint8_t* target = stored.data();
  for (std::size_t i = 0; i < SLOT_SIZE; ++i) {
    target[i] = value[i];
  }
}

void UnscrambleStoredSlot(Slot& stored, std::string_view marker) {
  Slot copy = LoadSlot(stored);
  if (UnscrambleSlot(copy, marker, SLOT_KEY)) {
    StoreSlot(stored, copy);
  }
}

std::once_flag unscrambled;

}  // namespace

void UnscrambleCustomizationSlots() {
  std::call_once(unscrambled, [] {
    UnscrambleStoredSlot(TITLE_SLOT, TITLE_MARKER);
    UnscrambleStoredSlot(CUSTOMER_ID_SLOT, CUSTOMER_ID_MARKER);
  });
}

std::string CustomizedTitle() {
  UnscrambleCustomizationSlots();
  return SlotTitleText(LoadSlot(TITLE_SLOT), TITLE_MARKER, DEFAULT_TITLE);
}

std::string CustomizedCustomerIdText() {
  UnscrambleCustomizationSlots();
  return SlotCustomerIdText(LoadSlot(CUSTOMER_ID_SLOT), CUSTOMER_ID_MARKER, DEFAULT_CUSTOMER_ID);
}

}  // namespace torv
