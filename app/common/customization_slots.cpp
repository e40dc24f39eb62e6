#include "app/common/customization_slots.h"

#include <cstddef>
#include <mutex>

#include "app/common/slot_format.h"
#include "torv/identifiers.h"

namespace torv {

// The slots live in writable initialised data (.data), where the tool finds and rewrites them in
// the file. Non-const with external linkage, so the compiler may not treat the initial bytes as
// constants; `used` keeps them even where nothing seems to read them. Every access goes through a
// volatile pointer below, so the optimiser can neither fold the marker nor the "patched?" test.
[[gnu::used]] constinit Slot TITLE_SLOT = MakeUnpatchedSlot(TITLE_MARKER);
[[gnu::used]] constinit Slot CUSTOMER_ID_SLOT = MakeUnpatchedSlot(CUSTOMER_ID_MARKER);
// The key as the patching tool reads it from the file; start-up unscrambles with these bytes.
[[gnu::used]] constinit const KeyRecord SLOT_KEY_RECORD = MakeKeyRecord(SLOT_KEY);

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

std::uint8_t LoadSlotKey() {
  const volatile std::uint8_t* record = SLOT_KEY_RECORD.data();
  return record[KEY_RECORD_KEY_OFFSET];
}

void UnscrambleStoredSlot(Slot& stored, std::string_view marker, std::uint8_t key) {
  Slot copy = LoadSlot(stored);
  if (UnscrambleSlot(copy, marker, key)) {
    StoreSlot(stored, copy);
  }
}

std::once_flag unscrambled;

}  // namespace

void UnscrambleCustomizationSlots() {
  std::call_once(unscrambled, [] {
    const std::uint8_t key = LoadSlotKey();
    UnscrambleStoredSlot(TITLE_SLOT, TITLE_MARKER, key);
    UnscrambleStoredSlot(CUSTOMER_ID_SLOT, CUSTOMER_ID_MARKER, key);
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
