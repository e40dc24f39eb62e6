// Dialog template 102 as data: every control of the main dialog with its ID, kind, text, place and
// size in dialog units, in template order (which is also the tab order). The dialog is built from
// this table, so the table is the one place that says what the window holds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace torv {

inline constexpr int IDC_EXIT = 1;  // IDOK: the default button, labelled "Exit"
inline constexpr int IDC_FILE_LABEL = 1008;
inline constexpr int IDC_FILE_NAME = 1000;
inline constexpr int IDC_BROWSE = 1001;
inline constexpr int IDC_VENDOR_LABEL = 1025;
inline constexpr int IDC_PRODUCT_LABEL = 1026;
inline constexpr int IDC_UNUSED_TEXT = 1006;
inline constexpr int IDC_EEPROM_WP = 1009;
inline constexpr int IDC_SPI = 1015;
inline constexpr int IDC_NONE = -1;  // the group box has no ID of its own

inline constexpr int TEMPLATE_WIDTH_DLU = 319;
inline constexpr int TEMPLATE_HEIGHT_DLU = 114;
inline constexpr const char* TEMPLATE_CAPTION = "Kelvar Write EEPROM (MP)";
inline constexpr int TEMPLATE_FONT_POINTS = 8;

enum class ControlKind {
  kDefaultPushButton,
  kPushButton,
  kStaticText,
  kEdit,
  kProgressBar,
  kCheckBox,
  kRadioButton,
  kGroupBox,
};

enum class TextAlign { kLeft, kCenter, kRight };

struct ControlTemplate {
  int id = IDC_NONE;
  ControlKind kind = ControlKind::kStaticText;
  std::string text;
  int x = 0;  // dialog units
  int y = 0;
  int width = 0;
  int height = 0;
  bool tabStop = false;
  bool groupStart = false;
  bool border = false;
  TextAlign align = TextAlign::kLeft;
  bool visibleInTemplate = true;
};

// The controls of template 102 in template order.
const std::vector<ControlTemplate>& DialogTemplate102();

// Horizontal and vertical dialog base units of a font, in pixels: the average width of the Latin
// letters (rounded as the classic dialog manager does) and the line height.
struct DialogBaseUnits {
  int x = 0;
  int y = 0;
};

// a * b / c rounded to the nearest integer, halves away from zero; 0 when c is 0.
int MulDivRound(int a, int b, int c);

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

// Dialog units to pixels: x and width scale by base.x / 4, y and height by base.y / 8.
PixelRect DialogUnitsToPixels(int x, int y, int width, int height, DialogBaseUnits base);

}  // namespace torv
