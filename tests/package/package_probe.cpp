// A program with the program record and the customization slots, as torv-updater has them, without
// Qt: torv-package create --from-program reads it, torv-customize makes customized copies of it.
#include <cstdio>

#include "app/common/customization_slots.h"
#include "image/embedded_image.h"

int main() {
  torv::UnscrambleCustomizationSlots();
  std::printf("customer_id=%s image_byte_0=%u\n", torv::CustomizedCustomerIdText().c_str(),
              static_cast<unsigned>(torv::EmbeddedImage()[0]));
  return 0;
}
