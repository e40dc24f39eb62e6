// Prints what a program linked with the customization slots reads from them, one value a line:
//   title=<CustomizedTitle()>
//   customer_id=<CustomizedCustomerIdText()>
// The round-trip test patches a copy of this file with torv-customize and runs the copy.
#include <cstdio>

#include "app/common/customization_slots.h"

int main() {
  torv::UnscrambleCustomizationSlots();
  std::printf("title=%s\ncustomer_id=%s\n", torv::CustomizedTitle().c_str(),
              torv::CustomizedCustomerIdText().c_str());
  return 0;
}
