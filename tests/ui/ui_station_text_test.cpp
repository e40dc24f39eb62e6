// What the station window writes besides its widgets: the tile's words for each state (what to do
// next above all), paths and outside texts as shown, elapsed times and the rate of finished updates
// over the last hour.
#include <gtest/gtest.h>

#include "station/slot_words.h"
#include "update/messages.h"

namespace torv {
namespace {

// Builds the view the core would hand over, with label, port and identity fixed so that a row
// differs only in what it passes. Serial, times and progress keep their defaults; tests that need
// them set them afterwards.
SlotView ViewOf(SlotState state, std::vector<std::string> texts = {}, unsigned ok = 0, unsigned failed = 0) {
  SlotView view;
  view.label = "A1";
  view.port = "1-1";
  view.state = state;
  // Filled in for an empty slot too, so the rows expecting "no device" or "unplugged" show that
  // those words come from the slot's state and not from a missing identity.
  view.identity = "normal firmware";
  view.texts = std::move(texts);
  view.updatesOk = ok;
  view.updatesFailed = failed;
  // True only when the whole list is the one OK text. An empty list, a failure's texts, or OK with
  // a second text beside it all leave it false, whatever the counts say.
  view.lastOk = view.texts == std::vector<std::string>{std::string(msg::UPDATE_OK)};
  return view;
}

// Two messages in the order they came; the tile joins them with a newline, which is the form
// `failedTexts` below expects.
const std::vector<std::string> kWriteFailed{std::string(msg::MTP_WRITE_FAILED),
                                            std::string(msg::WRITE_FAILED)};
const std::vector<std::string> kOk{std::string(msg::UPDATE_OK)};

TEST(StationTileText, EachStateSaysWhatItIsAndWhatToDoNext) {
  // One row: the view and switch that go in, then the words expected out. `look` is held apart
  // from the view's own state because the two can differ: a failed unit pulled out goes in as
  // kEmpty and must come out as kFailed.
  struct Case {
    const char* name;
    SlotView view;
    // Changes the advice alone: the rows paired on it (ready, failed, failed and pulled out)
    // expect the same state, texts and action either way.
    bool autoStart;
    const char* state;
    SlotState look;
    const char* device;
    std::string texts;
    const char* advice;
    TileAction action;
  };
  // Spelled out instead of being joined from the constants, so a changed message wording fails
  // here.
  const std::string failedTexts = "Fail to write!!\nUpdate failed!  Try Again!..";
  // The views carry leftovers on purpose. The busy and recording rows hold an OK text that must
  // not show, and "OK and pulled out" also counts an earlier failure, which must not turn the tile
  // to FAILED because the last update went well.
  const Case cases[] = {
      {"never used", ViewOf(SlotState::kEmpty), true, "EMPTY", SlotState::kEmpty, "no device", "", "",
       TileAction::kNone},
      {"ready, auto-start", ViewOf(SlotState::kReady), true, "READY", SlotState::kReady, "normal firmware",
       "", "", TileAction::kStart},
      {"ready, by hand", ViewOf(SlotState::kReady), false, "READY", SlotState::kReady, "normal firmware", "",
       "Press Start to update it.", TileAction::kStart},
      {"ready after a failed unit: its texts are not the new one's",
       ViewOf(SlotState::kReady, kWriteFailed, 0, 1), true, "READY", SlotState::kReady, "normal firmware", "",
       "", TileAction::kStart},
      {"failed, auto-start", ViewOf(SlotState::kFailed, kWriteFailed, 0, 1), true, "FAILED",
       SlotState::kFailed, "normal firmware", failedTexts,
       "Unplug, then plug in again to retry, or press Retry.", TileAction::kRetry},
      {"failed, by hand", ViewOf(SlotState::kFailed, kWriteFailed, 0, 1), false, "FAILED", SlotState::kFailed,
       "normal firmware", failedTexts, "Press Retry, or unplug, plug in again and press Start.",
       TileAction::kRetry},
      {"failed on a chip of another kind: no retry",
       ViewOf(SlotState::kFailed, {std::string(msg::CHIP_MISMATCH)}, 0, 1), true, "FAILED",
       SlotState::kFailed, "normal firmware", std::string(msg::CHIP_MISMATCH),
       "Do not retry: set this unit aside and call the engineer.", TileAction::kRetry},
      {"failed and pulled out: kept, nothing to retry on", ViewOf(SlotState::kEmpty, kWriteFailed, 3, 1),
       true, "FAILED", SlotState::kFailed, "unplugged", failedTexts,
       "Plug it in again to retry, or set it aside.", TileAction::kNone},
      {"failed and pulled out, by hand", ViewOf(SlotState::kEmpty, kWriteFailed, 0, 1), false, "FAILED",
       SlotState::kFailed, "unplugged", failedTexts,
       "Plug it in again and press Start to retry, or set it aside.", TileAction::kNone},
      {"OK and pulled out", ViewOf(SlotState::kEmpty, kOk, 1, 1), true, "EMPTY", SlotState::kEmpty,
       "no device", "Last update:\nUpdate OK!", "", TileAction::kNone},
      {"OK", ViewOf(SlotState::kOk, kOk, 1), true, "OK", SlotState::kOk, "normal firmware", "Update OK!",
       "Done: unplug it and plug in the next one.", TileAction::kNone},
      {"busy: another program's unit", ViewOf(SlotState::kBusy, kOk, 1), true, "IN USE ELSEWHERE",
       SlotState::kBusy, "normal firmware", "", "In use by another program: leave this unit alone.",
       TileAction::kNone},
      {"recording: no result before its record is on disk", ViewOf(SlotState::kRecording, kOk), true,
       "RECORDING", SlotState::kRecording, "normal firmware", "",
       "Writing the update record; the result follows.", TileAction::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TileWords words = TileWordsFor(c.view, TileSituation{c.autoStart});
    EXPECT_EQ(words.state, c.state);
    EXPECT_EQ(words.look, c.look);
    EXPECT_EQ(words.device, c.device);
    EXPECT_EQ(words.texts, c.texts);
    EXPECT_EQ(words.advice, c.advice);
    EXPECT_EQ(words.action, c.action);
    // Derived rather than tabled: an empty slot that still has a result to show has lost its
    // device. A port never used is empty with no texts, so it gives false; both
    // failed-and-pulled-out rows and the OK one give true.
    EXPECT_EQ(words.deviceGone, c.view.state == SlotState::kEmpty && !c.texts.empty());
  }

  // A running update, unlike a recording one, shows its texts at once.
  SlotView updating = ViewOf(SlotState::kUpdating, {std::string(msg::DEVICE_CANT_BE_WRITTEN)});
  // Past the end of the scale: the tile must hold it at 100 and not print 145 %.
  updating.progress = 145;
  const TileWords words = TileWordsFor(updating, {});
  EXPECT_EQ(words.state, "UPDATING 100 %");
  EXPECT_EQ(words.texts, "Device Can't be Written!!") << "texts as they come";
  EXPECT_EQ(words.advice, "Leave it plugged in.");
}

// One view is taken through failed, pulled out and ready, changing only its state. The record
// error stays set throughout, so its vanishing at the last step is the work of the state alone.
TEST(StationTileText, SerialAndMissingRecordAreShownWithTheUnitTheyBelongTo) {
  SlotView view = ViewOf(SlotState::kFailed, kWriteFailed, 0, 1);
  view.serial = "TV-0042";
  view.recordError = "cannot write to /x/updates.jsonl: No space left on device";
  // A default TileSituation means auto-start on, as the advice expected below shows.
  TileWords words = TileWordsFor(view, {});
  EXPECT_EQ(words.serial, "S/N TV-0042");
  EXPECT_EQ(words.advice,
            "Unplug, then plug in again to retry, or press Retry.\n"
            "NOT RECORDED: see the message at the top of the window.");

  view.state = SlotState::kEmpty;  // pulled out: still that unit's result
  EXPECT_EQ(TileWordsFor(view, {}).serial, "S/N TV-0042");
  EXPECT_NE(TileWordsFor(view, {}).advice.find("NOT RECORDED"), std::string::npos);
  view.state = SlotState::kReady;  // the next unit: neither the old record's loss nor its texts
  EXPECT_EQ(TileWordsFor(view, {}).advice.find("NOT RECORDED"), std::string::npos);

  view.serial = std::string(200, '7') + "\n\x1b[2J";  // outside input: bounded, no controls
  words = TileWordsFor(view, {});
  // The serial is held to 24 characters: 11 at the head, the ellipsis, 12 at the tail. The tail is
  // seven 7s and the five characters after them, with the newline and the escape each turned into
  // "?".
  EXPECT_EQ(words.serial, "S/N " + std::string(11, '7') + "\u2026" + std::string(7, '7') + "??[2J");
  EXPECT_EQ(TileWordsFor(ViewOf(SlotState::kEmpty), {}).serial, "") << "nothing to show on a port never used";
}

TEST(StationTileText, OutsideTextIsBoundedAndPrintable) {
  // Input and what is shown at a limit of 10. A control character becomes one "?", and so does the
  // three-byte override. Its literal is split in two because the "e" of "evil" would otherwise be
  // read as another digit of the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},  // UTF-8 passes
      {"a\tb\nc\x7f", "a?b?c?"},
      {"x\xe2\x80\xae"
       "evil",
       "x?evil"},                          // a right-to-left override would turn what follows round
      // Malformed and overlong bytes, a surrogate half: one U+FFFD per maximal subpart, as everywhere.
      {"\xc3(\xff\xc0\xaf", "\ufffd(\ufffd\ufffd\ufffd"},
      {"\xed\xa0\x80!", "\ufffd\ufffd\ufffd!"},
      {"abcdefghij", "abcdefghij"},        // exactly the limit
      {"abcdefghijk", "abcd\u2026ghijk"},  // one over: head, "...", tail
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(ShownText(text, 10), shown) << text;
  // Four characters in eight bytes, limit 3: one kept at each end around the ellipsis. The limit
  // counts characters, so a cut never leaves half of one.
  EXPECT_EQ(ShownText("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3), "\xc3\xa9\u2026\xc3\xa9")
      << "cut between characters";
}

TEST(StationTileText, TheHomeDirectoryIsShownAsTilde) {
  // The home directory is passed in, so the rows do not depend on who runs the test.
  struct Case {
    const char* text;
    const char* home;
    const char* shown;
  };
  // The home path is replaced wherever it stands as a whole path, even twice in one text:
  // "/home/opal" runs on past it, and in "/srv/home/op" it is only the middle of another path. A
  // trailing slash on it is ignored. An empty home, "/" and a relative one replace nothing, since
  // they would match far too much.
  const Case cases[] = {
      {"/home/op/.local/state/torv-station/updates.jsonl", "/home/op",
       "~/.local/state/torv-station/updates.jsonl"},
      {"/home/op/x", "/home/op/", "~/x"},
      {"cannot write to /home/op/x: No space left on device", "/home/op",
       "cannot write to ~/x: No space left on device"},
      {"/home/opal/x", "/home/op", "/home/opal/x"},  // not the home directory
      {"/srv/home/op/x", "/home/op", "/srv/home/op/x"},
      {"/tmp/x", "/", "/tmp/x"},
      {"/tmp/x", "", "/tmp/x"},
      {"relative/x", "relative", "relative/x"},
      {"/home/op", "/home/op", "~"},
      {"/root/a and /root/b", "/root", "~/a and ~/b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AbbreviateHome(c.text, c.home), c.shown) << c.text << " in " << c.home;
}
TEST(StationTileText, ElapsedTimes) {
  // Part seconds are dropped, not rounded: 3599999 ms stays 59:59. 725000 ms is 725 s, 12 minutes
  // and 5 seconds; from an hour on, the hours lead and the minutes take two digits.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0:00"},       {999, "0:00"},      {42000, "0:42"},
      {725000, "12:05"}, {3599999, "59:59"}, {3723000, "1:02:03"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(ElapsedText(ms), text) << ms;

  SlotView view;
  EXPECT_FALSE(SlotElapsedMs(view, 5000)) << "no update yet";
  view.state = SlotState::kUpdating;
  view.startedMs = 1000;
  EXPECT_EQ(SlotElapsedMs(view, 5000), 4000U) << "running: up to now";
  // Once ended, the time is 3000 - 1000 = 2000 ms, and the clock's 9000 no longer matters.
  view.state = SlotState::kEmpty;  // ended, then the device left: the last update's time stays
  view.endedMs = 3000;
  view.updatesFailed = 1;
  EXPECT_EQ(SlotElapsedMs(view, 9000), 2000U);
}

TEST(StationTileText, DevicesPerHourOverTheLastHour) {
  constexpr std::uint64_t kMin = 60000;
  // The meter starts at 1000, not 0, so every time below carries that offset; a meter that
  // measured from zero would be found out.
  ThroughputMeter meter(1000);
  // A first batch done within a minute gives no rate of hundreds an hour that then falls away.
  meter.Finished(1000 + 50000, 8);
  EXPECT_FALSE(meter.PerHour(1000 + kMin)) << "a minute: too little to go on";
  // Eight are finished, but no rate is given yet; the basis line still tells the count, so the
  // window has something to show meanwhile.
  EXPECT_FALSE(meter.PerHour(1000 + 11 * kMin)) << "under a quarter of an hour";
  EXPECT_EQ(meter.Basis(1000 + 11 * kMin), "8 so far");

  meter.Finished(1000 + 14 * kMin, 2);
  // 10 x 60 / 20 = 30. The span runs from the meter's start; counted from the first finish, 50 s
  // later, it would come to 31.
  EXPECT_EQ(meter.PerHour(1000 + 20 * kMin), 30U) << "10 in 20 minutes";
  EXPECT_EQ(meter.Basis(1000 + 20 * kMin), "10 in the last 20 min");

  // Two hours on: only the last hour counts, and it is a whole hour.
  for (int i = 0; i < 40; ++i) meter.Finished(1000 + 70 * kMin + static_cast<std::uint64_t>(i) * kMin);
  // The 40 finishes fall at minutes 70 to 109, inside the hour that ends at minute 120, while the
  // first 10 lie before it. Averaging all 50 over the two hours would give 25 instead of 40.
  const std::uint64_t later = 1000 + 120 * kMin;
  EXPECT_EQ(meter.InLastHour(later), 40U);
  EXPECT_EQ(meter.PerHour(later), 40U);
  EXPECT_EQ(meter.Basis(later), "40 in the last hour");
}

}  // namespace
}  // namespace torv
