// Text from outside (a serial number, a label, a device's text) through every output the station
// has: the window's tile, the page's JSON, the journal, the record log and the ports-file check.
// Whatever it holds, what is shown is valid UTF-8 with no control and no mark that reorders the
// text, and what is stored keeps the text without letting it work a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/station/service_link.h"
#include "app/station/web/station_json.h"
#include "station/records/update_record.h"
#include "text/outside_text.h"
#include "station/slot_words.h"

namespace torv::test {
namespace {

// No fault at all: well-formed, and nothing that is never shown.
bool Clean(std::string_view text) {
  TextFault fault;
  ScanShowableText(text, fault);
  return fault.kind == TextFault::Kind::kNone;
}

// Valid UTF-8, whatever characters it holds.
bool WellFormed(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (!NextCharacter(text, at)) return false;
  }
  return true;
}

TEST(OutsideText, EveryOutputShowsTrickyTextSafely) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;  // on a tile (ShownText, 24 characters)
    bool acceptedAsLabel;
  };
  const std::vector<Case> cases = {
      {"plain", "SN-0042", "SN-0042", true},
      {"non-Latin letters", "\xE7\xB7\x9A" "3-\xC3\xA9", "\xE7\xB7\x9A" "3-\xC3\xA9", true},
      {"right-to-left override", "12\xE2\x80\xAE" "34", "12?34", false},
      {"isolate", "\xE2\x81\xA6" "ab\xE2\x81\xA9", "?ab?", false},
      {"escape sequence", "\x1B[31mred", "?[31mred", false},
      {"C1 control", "a\xC2\x9B" "b", "a?b", false},
      {"newline", "one\ntwo", "one?two", false},
      {"overlong slash", "a\xC0\xAF" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b", false},
      {"surrogate", "x\xED\xA0\x80y", "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy", false},
      {"truncated at the end", "ab\xE2\x82", "ab\xEF\xBF\xBD", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"long", std::string(40, 'A') + "TAIL", std::string(11, 'A') + "\xE2\x80\xA6" + "AAAAAAAATAIL", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window's tile.
    const std::string tile = ShownText(c.text, 24);
    EXPECT_EQ(tile, c.shown);
    EXPECT_TRUE(Clean(tile)) << tile;

    // The page: the serial as the API gives it.
    SlotView view;
    view.label = "A1";
    view.port = "1-1";
    view.state = SlotState::kReady;
    view.serial = c.text;
    const std::string json = SlotJson(view, 0, true);
    EXPECT_TRUE(Clean(json)) << json;
    EXPECT_EQ(json.find("\xE2\x80\xAE"), std::string::npos);

    // The journal's fields: a line break may stay (the journal carries it), nothing else.
    SlotJournalFields fields;
    fields.slot = "A1";
    fields.serial = c.text;
    for (std::string item : SlotJournalItems(6, "slot A1 [1-1] arrived " + c.text, fields)) {
      std::replace(item.begin(), item.end(), '\n', ' ');
      EXPECT_TRUE(Clean(item)) << item;
    }

    // The record keeps what the device said, escaped where it could work a terminal.
    const std::string stored = JsonString(c.text);
    EXPECT_TRUE(WellFormed(stored)) << stored;
    EXPECT_TRUE(Clean(stored)) << stored;

    // A label in the ports file is refused unless it is clean.
    TextFault fault;
    ScanShowableText(c.text, fault);
    EXPECT_EQ(fault.kind == TextFault::Kind::kNone, c.acceptedAsLabel);
  }
}

// A record keeps a mark that reorders text as an escape, not as the mark itself, and not as '?'.
TEST(OutsideText, RecordsEscapeWhatTheyMustNotShow) {
  EXPECT_EQ(JsonString("12\xE2\x80\xAE" "34"), "\"12\\u202e34\"");
  EXPECT_EQ(JsonString("a\xC2\x85" "b\x7F"), "\"a\\u0085b\\u007f\"");
  EXPECT_EQ(JsonString("\xE7\xB7\x9A"), "\"\xE7\xB7\x9A\"");
  EXPECT_EQ(JsonString("\xFF"), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace torv::test
