/*
 * Describes the main dialog's controls as a table and converts dialog units to pixels.
 * DialogTemplate102 builds the table on its first call and returns that same vector from then on.
 * DialogUnitsToPixels scales a place and size through MulDivRound, with the font's base units
 * supplied by the caller.
 */
#include "ui/dialog_template.h"

#include <cstdio>
#include <cstdlib>

#include "torv/identifiers.h"
#include "update/dialog_services.h"

namespace torv {

namespace {

// The vendor ID comes from CHIP_VID, padded to four hex digits (0x12 would show as 0012); the
// product IDs are fixed text.
std::string EvbCheckText() {
  char vid[8] = {};
  std::snprintf(vid, sizeof vid, "%04X", static_cast<unsigned>(CHIP_VID));
  return std::string("Use EVB VID (0x") + vid + ") and PID (0x0001, High Speed), PID (0x0002, Full Speed)";
}

// Rows fill ControlTemplate by position, so a field added or moved there must be matched in each
// row here.
std::vector<ControlTemplate> BuildTemplate() {
  using K = ControlKind;
  using A = TextAlign;
  // id, kind, text, x, y, w, h, tabStop, groupStart, border, align, visibleInTemplate
  return {
      {IDC_EXIT, K::kDefaultPushButton, "Exit", 246, 92, 66, 14, true, false, false, A::kCenter, true},
      {IDC_FILE_LABEL, K::kStaticText, "File Name", 7, 9, 32, 8, false, true, false, A::kLeft, false},
      {IDC_FILE_NAME, K::kEdit, "", 42, 7, 252, 14, true, false, true, A::kLeft, false},
      {IDC_BROWSE, K::kPushButton, "...", 296, 7, 16, 14, true, false, false, A::kCenter, false},
      {IDC_UPDATE, K::kPushButton, "Write EEPROM", 246, 34, 66, 14, true, false, false, A::kCenter, true},
      {IDC_PROGRESS, K::kProgressBar, "", 7, 49, 305, 19, false, false, true, A::kLeft, true},
      {IDC_VENDOR_LABEL, K::kStaticText, "Vendor ID", 7, 36, 33, 8, false, true, false, A::kLeft, true},
      {IDC_VENDOR_ID, K::kEdit, "", 43, 34, 40, 14, true, false, true, A::kCenter, true},
      {IDC_PRODUCT_LABEL, K::kStaticText, "Product ID", 93, 36, 35, 8, false, true, false, A::kLeft, true},
      {IDC_PRODUCT_ID, K::kEdit, "", 131, 34, 40, 14, true, false, true, A::kCenter, true},
      {IDC_UNUSED_TEXT, K::kStaticText, "00", 27, 97, 24, 8, false, true, false, A::kCenter, false},
      {IDC_CUSTOMER_ID, K::kStaticText, "00", 7, 97, 21, 8, false, true, false, A::kCenter, false},
      {IDC_EEPROM_WP, K::kCheckBox, " EEPROM WP", 179, 36, 58, 10, true, false, false, A::kLeft, false},
      {IDC_STATUS_MARK, K::kStaticText, "", 20, 97, 16, 8, false, true, false, A::kRight, true},
      {IDC_ERASE, K::kPushButton, "Erase EEPROM", 171, 93, 60, 14, true, false, false, A::kCenter, false},
      {IDC_EVB, K::kCheckBox, EvbCheckText(), 7, 22, 271, 10, true, false, false, A::kLeft, true},
      {IDC_NONE, K::kGroupBox, "", 53, 76, 121, 29, false, false, false, A::kLeft, false},
      {IDC_I2C, K::kRadioButton, " I2C", 61, 87, 29, 10, false, false, false, A::kLeft, false},
      {IDC_MTP, K::kRadioButton, " MTP", 94, 87, 29, 10, false, false, false, A::kLeft, false},
      {IDC_SPI, K::kRadioButton, " SPI", 132, 87, 29, 10, false, false, false, A::kLeft, false},
  };
}

}  // namespace

// The local static is initialized once, even if threads race for the first call.
const std::vector<ControlTemplate>& DialogTemplate102() {
  static const std::vector<ControlTemplate> controls = BuildTemplate();
  return controls;
}

int MulDivRound(int a, int b, int c) {
  if (c == 0) return 0;
  const long long product = static_cast<long long>(a) * b;
  // Rounding works on magnitudes, so both signs behave alike: 7 * 6 / 4 gives (42 + 2) / 4 = 11,
  // and -7 * 6 / 4 gives -11.
  const long long half = std::llabs(static_cast<long long>(c)) / 2;
  const bool negative = (product < 0) != (c < 0);
  const long long magnitude = (std::llabs(product) + half) / std::llabs(static_cast<long long>(c));
  return static_cast<int>(negative ? -magnitude : magnitude);
}

// Each value is rounded on its own, so edges can differ by a pixel: with base.x 6, x 7 and width 7
// end at 11 + 11 = 22, while 14 units scale to 21.
PixelRect DialogUnitsToPixels(int x, int y, int width, int height, DialogBaseUnits base) {
  return {MulDivRound(x, base.x, 4), MulDivRound(y, base.y, 8), MulDivRound(width, base.x, 4),
          MulDivRound(height, base.y, 8)};
}

}  // namespace torv
