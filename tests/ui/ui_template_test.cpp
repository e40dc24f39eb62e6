// Dialog-unit conversion, the template table and the udev event filter: plain functions.
#include <gtest/gtest.h>

#include <set>

#include "ui/dialog_template.h"
#include "ui/udev_device_watcher.h"
#include "update/dialog_services.h"

namespace torv {
namespace {

// Each row is one product and quotient. 7*6/4 is 10.5 and gives 11, -5*6/4 is -7.5 and gives -8,
// so halves move away from zero on both sides. A zero divisor gives 0 instead of trapping, and the
// last row's product of 10^10 needs an intermediate wider than 32 bits.
TEST(DialogUnits, MulDivRoundsHalvesAwayFromZero) {
  struct Case {
    int a, b, c, expected;
  };
  for (const Case& k : std::vector<Case>{{246, 6, 4, 369}, {7, 6, 4, 11}, {5, 6, 4, 8}, {1, 6, 4, 2}, {1, 2, 4, 1},
                                         {-1, 2, 4, -1}, {-5, 6, 4, -8}, {9, 13, 8, 15}, {3, 13, 8, 5}, {1, 1, 0, 0},
                                         {100000, 100000, 100000, 100000}}) {
    SCOPED_TRACE(testing::Message() << k.a << "*" << k.b << "/" << k.c);
    EXPECT_EQ(MulDivRound(k.a, k.b, k.c), k.expected);
  }
}

TEST(DialogUnits, ConvertsWithTheFontsBaseUnits) {
  // The base units of the classic 8-point dialog font at 96 dpi: 6 by 13.
  const DialogBaseUnits classic{6, 13};
  // Horizontal values scale by 6/4 and vertical ones by 13/8, so y = 92 becomes 149.5 and rounds
  // to 150.
  EXPECT_EQ(DialogUnitsToPixels(246, 92, 66, 14, classic), (PixelRect{369, 150, 99, 23}));  // Exit
  // Width is converted by itself, not as the difference of two converted edges: 305 gives 457.5,
  // so 458, while the edges at 312 and 7 would give 468 - 11 = 457.
  EXPECT_EQ(DialogUnitsToPixels(7, 49, 305, 19, classic), (PixelRect{11, 80, 458, 31}));    // progress bar
  EXPECT_EQ(DialogUnitsToPixels(0, 0, 319, 114, classic), (PixelRect{0, 0, 479, 185}));     // the dialog
  const DialogBaseUnits large{8, 16};
  // With an 8 by 16 base both factors are exactly 2, so nothing is rounded.
  EXPECT_EQ(DialogUnitsToPixels(20, 97, 16, 8, large), (PixelRect{40, 194, 32, 16}));  // status mark
}

TEST(DialogTemplateTable, HoldsTemplate102InOrder) {
  const std::vector<ControlTemplate>& controls = DialogTemplate102();
  std::vector<int> ids;
  for (const ControlTemplate& c : controls) ids.push_back(c.id);
  // Comparing vectors pins the order as well as the ids, so moving an entry in the table fails
  // here.
  EXPECT_EQ(ids, (std::vector<int>{1, 1008, 1000, 1001, 1002, 1003, 1025, 1004, 1026, 1005, 1006, 1007, 1009,
                                   1010, 1011, 1012, IDC_NONE, 1013, 1014, 1015}));
  std::set<int> visible;
  for (const ControlTemplate& c : controls) {
    SCOPED_TRACE(c.id);
    if (c.visibleInTemplate) visible.insert(c.id);
    // Every control lies inside the 319 by 114 dialog.
    EXPECT_LE(c.x + c.width, TEMPLATE_WIDTH_DLU);
    EXPECT_LE(c.y + c.height, TEMPLATE_HEIGHT_DLU);
  }
  EXPECT_EQ(visible, (std::set<int>{1, 1002, 1003, 1025, 1004, 1026, 1005, 1010, 1012}));
  EXPECT_EQ(controls.front().kind, ControlKind::kDefaultPushButton);
}

// The result has three states: true for an arrival, false for a removal, and nullopt for an event
// to ignore. A usb event counts only with devtype usb_device, while hidraw nodes count with no
// devtype at all.
TEST(UeventFilter, ReportsAddAndRemoveOfUsbDevicesAndHidrawNodesOnly) {
  struct Case {
    const char* action;
    const char* subsystem;
    const char* devtype;
    std::optional<bool> expected;
  };
  // Must outlive the table, which keeps only the pointer from c_str().
  const std::string longAction(4096, 'a');
  const std::vector<Case> cases{
      {"add", "usb", "usb_device", true},
      {"remove", "usb", "usb_device", false},
      {"add", "hidraw", nullptr, true},
      {"remove", "hidraw", nullptr, false},
      {"add", "usb", "usb_interface", std::nullopt},
      {"bind", "usb", "usb_device", std::nullopt},
      {"change", "hidraw", nullptr, std::nullopt},
      {"add", "input", nullptr, std::nullopt},
      {"add", "hid", nullptr, std::nullopt},
      {nullptr, "hidraw", nullptr, std::nullopt},
      {"add", nullptr, nullptr, std::nullopt},
      {"addx", "hidraw", nullptr, std::nullopt},
      {longAction.c_str(), "hidraw", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // Null fields are replaced before printing, because a std::string can't be built from a null
    // pointer, and the 4096-character action is cut to 8.
    SCOPED_TRACE(testing::Message() << (c.action ? std::string(c.action).substr(0, 8) : "(null)") << " "
                                    << (c.subsystem ? c.subsystem : "(null)") << " "
                                    << (c.devtype ? c.devtype : "(null)"));
    EXPECT_EQ(ClassifyUevent(c.action, c.subsystem, c.devtype), c.expected);
  }
}

}  // namespace
}  // namespace torv
