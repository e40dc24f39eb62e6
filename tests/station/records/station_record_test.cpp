// The update records and their log: valid UTF-8 and strict JSON whatever the texts hold, a bounded
// line, room taken ahead on a small file system that fills up, and a log that follows rotation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "station/records/update_record.h"
#include "support/no_fork.h"
#include "support/own_mount.h"
#include "support/station_rig.h"
#include "support/strict_json.h"

namespace torv::test {
namespace {

// U+FFFD in UTF-8, three bytes; the tables and checks below expect it wherever input bytes do not
// form a character.
const std::string kFffd = "\xEF\xBF\xBD";

// Repeats a piece of several bytes, such as a whole UTF-8 character, which the filling constructor
// of std::string cannot do. Zero times gives an empty string.
std::string Repeat(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Each row goes through JsonString and is checked for the exact literal, for valid UTF-8 and for
// strict JSON. Rows whose input is well-formed must also decode back to the same bytes.
TEST(JsonString, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string input;
    std::string inside;  // the literal between its quotes
  };
  // The number of R in a row is the number of pieces replaced. F0 9F 98 is the start of a real
  // character, so it falls as one piece; in E0 80 AF the 80 may not follow E0, so each of the
  // three bytes falls alone.
  const std::string R = kFffd;
  // Some literals are split after a hex escape because the next character is itself a hex digit:
  // written together, \xFC and the f of "f-1" would be read as one escape.
  const std::vector<Case> cases = {
      {"Pr\xFC"
       "f-1",
       "Pr" + R + "f-1"},
      {"\x80", R},  // stray continuation bytes
      {"\x80\xBF", R + R},
      {"a\xC3", "a" + R},      // truncated at the end
      {"\xE2\x82x", R + "x"},  // truncated, one for the maximal subpart
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x41", R + "A"},
      {"\xC3"
       "A",
       R + "A"},
      {"\xC0\xAF", R + R},  // overlong forms
      {"\xC1\xBF", R + R},
      {"\xE0\x80\xAF", R + R + R},
      {"\xF0\x80\x80\xAF", R + R + R + R},
      {"\xED\xA0\x80", R + R + R},  // surrogates
      {"\xED\xBF\xBF", R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xF5\x80\x80\x80", R + R + R + R},
      {"\xFE\xFF", R + R},
      // The standard's example of maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      // Well-formed characters pass as they are, at both ends of each range.
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xC2\xA0\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF",
       "\xC2\xA0\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
      // Controls are escaped, C1 included.
      {std::string("\0\x01\r\x1F\x7F", 5), "\\u0000\\u0001\\u000d\\u001f\\u007f"},
      {"\xC2\x80\xC2\x9B\xC2\x9F", "\\u0080\\u009b\\u009f"},
      {"\"\\\n\t/", "\\\"\\\\\\n\\t/"},
  };
  for (const Case& c : cases) {
    const std::string json = JsonString(c.input);
    EXPECT_EQ(json, "\"" + c.inside + "\"") << testing::PrintToString(c.input);
    EXPECT_TRUE(IsUtf8(json)) << testing::PrintToString(c.input);
    std::string why;
    EXPECT_TRUE(StrictJson::Check(json, &why)) << why << ": " << testing::PrintToString(json);
    // Replacement loses the original bytes, so the round trip can be asked of well-formed input
    // alone.
    if (IsUtf8(c.input)) {
      EXPECT_EQ(StrictJson::DecodeString(json), c.input) << "kept as it was";
    }
  }
}

// The members of a record line, for a look at one at a time.
std::map<std::string, std::string> Members(const std::string& line) {
  StrictJson::Members members;
  std::string why;
  EXPECT_TRUE(StrictJson::Check(line, &why, &members)) << why << "\n" << line;
  std::map<std::string, std::string> map;
  // The value is kept as its raw JSON text: strings still have their quotes and escapes and need
  // DecodeString, while a number compares directly. The copy lets the map outlive the temporary
  // line that callers pass in.
  for (const auto& [key, value] : members) map[key] = std::string(value);
  return map;
}

// Fills the record with texts far past any sensible length, many of them made of bytes that grow
// when written as JSON, so that a limit counted on the input rather than on the output would show
// as a line that is too long.
TEST(UpdateRecord, BadTextsMakeValidUtf8AndBoundedLines) {
  UpdateRecord record;
  // Start and end lie exactly three seconds apart, which is the 3000 that durationMs must show at
  // the end of the test.
  record.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765863859123));
  record.end = record.start + std::chrono::seconds(3);
  record.slot =
      "Pr\xFC"
      "f-1";
  record.host = std::string(1000, '\x01');      // each byte six bytes of JSON
  record.serial = Repeat("\xE2\x82\xAC", 300);  // three bytes a character
  // No byte of this is valid UTF-8: each one turns into a three-byte replacement character, so the
  // text triples.
  record.port = Repeat("\xFF", 500);
  record.identity = Repeat("\"", 500);
  record.memory = std::string(500, 'M');
  record.imageSha256 = std::string(500, 'a');
  record.version = Repeat("\xC2\x9B", 500);
  // The number at the front tells the texts apart once most are dropped, and the backslashes
  // double when escaped.
  for (int i = 0; i < 40; ++i) record.texts.push_back("text " + std::to_string(i) + std::string(500, '\\'));
  record.id = std::string(100, 'i');
  record.outcome = UpdateOutcome::kRefused;
  record.refusal = std::string(1000, '\x01');
  record.package = RecordPackage{std::string(500, '"'), std::string(500, '"'), std::string(500, 'b'),
                                 std::string(500, 'K'), RecordPackage::Trust::kUnsigned};
  record.kind = RecordKind::kVerify;
  record.check = RecordCheck{RecordCheck::Result::kUnreadable, 0xFFFFFFFF, 0xFFFFFFFF};
  // Three tags more than the limit. The keys start from different letters, so none is a duplicate
  // of another.
  for (std::size_t i = 0; i < RECORD_MAX_TAGS + 3; ++i) {
    record.tags.emplace_back(std::string(100, static_cast<char>('a' + i)), std::string(500, '\x01'));
  }
  const std::string line = FormatRecord(record);
  EXPECT_LE(line.size(), kMaxRecordLine);
  // The lower bound keeps the upper one honest: a formatter that dropped the long fields
  // altogether would pass the check above but fail here.
  EXPECT_GT(line.size(), kMaxRecordLine * 3 / 4) << "every field at its bound";
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  EXPECT_TRUE(IsUtf8(line));
  // The newline ends the line in the log and is no part of the JSON object, so it is cut off
  // before parsing.
  auto members = Members(line.substr(0, line.size() - 1));
  EXPECT_EQ(StrictJson::DecodeString(members["slot"]), "Pr" + kFffd + "f-1");
  // Cut at a character boundary: whole euro signs, and no escape cut in two.
  const auto serial = StrictJson::DecodeString(members["serial"]);
  ASSERT_TRUE(serial.has_value());
  // An empty serial would equal zero repeats and slip through the comparison that follows.
  EXPECT_FALSE(serial->empty());
  // The division rounds down, so a cut inside a character shows: seven bytes would be compared
  // with two euro signs, which are six.
  EXPECT_EQ(*serial, Repeat("\xE2\x82\xAC", serial->size() / 3));
  // The raw literal has two outer quotes and two bytes for each escaped quote, so half its size
  // less one is the count: four quotes take 10 bytes, and 10 / 2 - 1 = 4.
  EXPECT_EQ(StrictJson::DecodeString(members["identity"]),
            std::string(members["identity"].size() / 2 - 1, '"'));
  // Of 40 texts the first 11 and the last stand.
  const std::string& texts = members["texts"];
  // Twelve texts are parted by eleven commas; the texts themselves hold none, so counting
  // characters is enough.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), ','), 11) << texts;
  // The search runs from the opening quote to the first escaped backslash, so the number is
  // matched whole and at the start of a text.
  EXPECT_NE(texts.find("\"text 10\\\\"), std::string::npos);
  EXPECT_EQ(texts.find("\"text 11\\\\"), std::string::npos);
  EXPECT_NE(texts.find("\"text 39\\\\"), std::string::npos);
  EXPECT_EQ(members["durationMs"], "3000");
}

TEST(UpdateRecord, DurationOfTimesOutOfOrderOrFarApart) {
  using Clock = std::chrono::system_clock;
  struct Case {
    Clock::time_point start;
    Clock::time_point end;
    const char* duration;
  };
  const Clock::time_point epoch{};
  // The span between the smallest and the largest time point does not fit the clock's signed
  // duration, so a plain subtraction would overflow; 0 is expected in both directions. The last
  // row shows that part milliseconds are dropped, not rounded: 2999 microseconds give 2.
  const std::vector<Case> cases = {
      {epoch + std::chrono::seconds(5), epoch, "0"},  // the clock was set back
      {Clock::time_point::min(), Clock::time_point::max(), "0"},
      {Clock::time_point::max(), Clock::time_point::min(), "0"},
      {epoch, epoch + std::chrono::microseconds(2999), "2"},
  };
  for (const Case& c : cases) {
    UpdateRecord record;
    record.start = c.start;
    record.end = c.end;
    const std::string line = FormatRecord(record);
    EXPECT_LE(line.size(), kMaxRecordLine);
    EXPECT_EQ(Members(line.substr(0, line.size() - 1))["durationMs"], c.duration) << line;
  }
}

// A record line of the longest kind FormatRecord makes (about kMaxRecordLine bytes), numbered.
std::string LongLine(int number) {
  // The same number must give the same line on each call, since the tests build a line once to
  // append it and again to compare. For that reason no current time is put in the record here.
  UpdateRecord record;
  record.slot = "slot " + std::to_string(number);
  record.host = std::string(1000, '\x01');
  record.serial = std::string(1000, '\x01');
  for (int i = 0; i < 16; ++i) record.texts.push_back(std::string(500, '\x02'));
  return FormatRecord(record);
}

std::string WithoutNewline(const std::string& line) { return line.substr(0, line.size() - 1); }

// Three records are reserved in the first file, then one is written there and two after the path
// has changed under the open log. Both ways a rotation can leave the path, gone by rename or by
// unlink, must end in a fresh file.
TEST(RecordLog, FollowsRotation) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "renamed");
    TempDir dir;
    const std::string path = dir.Path() + "/updates.jsonl";
    const std::string old = path + ".1";
    RecordLog log;
    std::string error;
    ASSERT_TRUE(log.Open(path, error)) << error;
    ASSERT_TRUE(log.ReserveRoom(error)) << error;
    ASSERT_TRUE(log.ReserveRoom(error)) << error;
    ASSERT_TRUE(log.ReserveRoom(error)) << error;
    ASSERT_TRUE(log.Append("{\"n\":1}\n", error)) << error;
    // Neither call touches the log's open descriptor, which still leads to the old file: Append
    // has to notice by itself that the path no longer does.
    ASSERT_EQ(removed ? unlink(path.c_str()) : rename(path.c_str(), old.c_str()), 0);
    ASSERT_TRUE(log.Append(LongLine(2), error)) << error;
    ASSERT_TRUE(log.Append("{\"n\":3}\n", error)) << error;
    EXPECT_EQ(ReadLines(path), (std::vector<std::string>{WithoutNewline(LongLine(2)), "{\"n\":3}"}));
    if (!removed) {
      EXPECT_EQ(ReadLines(old), std::vector<std::string>{"{\"n\":1}"});
    }
    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 077 the mode expected below is 0640 & ~077 = 0600.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640U & ~mask) << "the new file is made as Open makes it";
  }
}

// One RecordLog object goes through a refused reopening and then a successful one, so a failure
// must not leave it unusable.
TEST(RecordLog, ReopensAsOpenDoes) {
  TempDir dir;
  const std::string path = dir.Path() + "/updates.jsonl";
  RecordLog log;
  std::string error;
  ASSERT_TRUE(log.Open(path, error)) << error;
  ASSERT_TRUE(log.Append("{\"n\":1}\n", error)) << error;
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);

  // A symbolic link planted at the path is not followed: the record is refused, the target untouched.
  const std::string target = dir.Path() + "/target";
  // The temporary stream closes at the end of the statement, so the byte is in the file before the
  // log comes near it.
  std::ofstream(target) << "x";
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EXPECT_FALSE(log.Append("{\"n\":2}\n", error));
  EXPECT_NE(error.find("cannot open " + path), std::string::npos) << error;
  EXPECT_FALSE(log.ReserveRoom(error)) << "no room is taken in a log that cannot be reopened";
  EXPECT_EQ(ReadLines(target), std::vector<std::string>{"x"});

  // A file put there by someone else with a torn last line: mended, then appended to.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // The text has no newline at its end. Mending means ending that line, not deleting it: the
  // fragment stays as a line of its own and record 3 starts on the next.
  std::ofstream(path) << "{\"torn";
  ASSERT_TRUE(log.Append("{\"n\":3}\n", error)) << error;
  EXPECT_EQ(ReadLines(path), (std::vector<std::string>{"{\"torn", "{\"n\":3}"}));
  // Record 2 is in neither file: a refused record is not held back and written later.
  EXPECT_EQ(ReadLines(path + ".1"), std::vector<std::string>{"{\"n\":1}"});
}

TEST(RecordLog, RefusesALineLongerThanItsRoom) {
  TempDir dir;
  const std::string path = dir.Path() + "/updates.jsonl";
  RecordLog log;
  std::string error;
  EXPECT_FALSE(log.ReserveRoom(error)) << "not open";
  ASSERT_TRUE(log.Open(path, error)) << error;
  // The limit counts the newline: kMaxRecordLine characters and a newline are one byte too many,
  // while one character fewer fits exactly.
  EXPECT_FALSE(log.Append(std::string(kMaxRecordLine, 'x') + "\n", error));
  EXPECT_NE(error.find("longer than"), std::string::npos) << error;
  EXPECT_TRUE(log.Append(std::string(kMaxRecordLine - 1, 'x') + "\n", error)) << error;
  EXPECT_EQ(ReadLines(path), std::vector<std::string>{std::string(kMaxRecordLine - 1, 'x')});
}

TEST(RecordLogOnASmallDisk, ReservedRecordsAreWrittenWhenItFills) {
  SKIP_WITHOUT_FORK();
  TempDir dir;
  const std::string mount = dir.Path() + "/mnt";
  ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
  std::string skip;
  // The body notes its failures in Findings, which come back as one string; empty means that all
  // held. A reason in skip is looked at first, because without the mount the findings say nothing.
  const std::string findings = RunOnOwnMount(
      mount, "tmpfs", "size=64k",
      [&](Findings& f) {
        const std::string path = mount + "/updates.jsonl";
        RecordLog log;
        std::string error;
        f.Expect(log.Open(path, error), "open: " + error);
        // Room has to be taken before the filler file eats the rest of the 64k; the three appends
        // further down live on it.
        for (int i = 0; i < 3; ++i) f.Expect(log.ReserveRoom(error), "reserve: " + error);
        f.Expect(FillUp(mount + "/filler"), "the file system did not fill up");
        f.Expect(!log.ReserveRoom(error), "a fourth record had room on a full disk");
        f.Expect(
            error == "the record log " + path + " has no room for another record: No space left on device",
            "reason: " + error);
        std::vector<std::string> expected;
        for (int i = 0; i < 3; ++i) {
          f.Expect(log.Append(LongLine(i), error), "append " + std::to_string(i) + ": " + error);
          expected.push_back(WithoutNewline(LongLine(i)));
        }
        // Past the room taken (and what its last block has left), a record is refused whole, not torn.
        bool refused = false;
        // How many more records fit is not fixed, so each one accepted joins the expected lines
        // and the loop stops at the first refusal. The bound of 16 ends it should none be refused.
        for (int i = 3; i < 16 && !refused; ++i) {
          refused = !log.Append(LongLine(i), error);
          if (!refused) expected.push_back(WithoutNewline(LongLine(i)));
        }
        f.Expect(refused, "records without room went on being written on a full disk");
        f.Expect(error.find("No space left on device") != std::string::npos, "reason: " + error);
        // Equality also shows that the refused record left no partial line behind.
        f.Expect(ReadLines(path) == expected, "the lines are not the records whole");
      },
      skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(findings, "");
}

TEST(RecordLogOnASmallDisk, RoomMovesToTheFileAfterRotation) {
  SKIP_WITHOUT_FORK();
  TempDir dir;
  const std::string mount = dir.Path() + "/mnt";
  ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
  std::string skip;
  const std::string findings = RunOnOwnMount(
      mount, "tmpfs", "size=64k",
      [&](Findings& f) {
        const std::string path = mount + "/updates.jsonl";
        RecordLog log;
        std::string error;
        f.Expect(log.Open(path, error), "open: " + error);
        f.Expect(log.Append("{\"n\":0}\n", error), "append 0: " + error);
        // Two reservations, for records 1 and 2, are made while the path still leads to the old
        // file.
        f.Expect(log.ReserveRoom(error) && log.ReserveRoom(error), "reserve: " + error);
        f.Expect(rename(path.c_str(), (path + ".1").c_str()) == 0, "rename");
        // This append comes before the disk is filled on purpose: it moves the log to the new
        // file, where the room still owed to record 2 must be taken while there is some. Had it
        // stayed with the old file, the next append would fail.
        f.Expect(log.Append(LongLine(1), error), "append 1: " + error);
        f.Expect(FillUp(mount + "/filler"), "the file system did not fill up");
        f.Expect(log.Append(LongLine(2), error), "append 2 on the full disk: " + error);
        f.Expect(ReadLines(path) ==
                     std::vector<std::string>{WithoutNewline(LongLine(1)), WithoutNewline(LongLine(2))},
                 "the new file does not hold records 1 and 2 whole");
        f.Expect(ReadLines(path + ".1") == std::vector<std::string>{"{\"n\":0}"}, "the old file changed");
      },
      skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(findings, "");
}

// ramfs cannot allocate ahead and keeps no count of its space: room is taken all the same.
TEST(RecordLogOnASmallDisk, FileSystemWithoutAllocationAhead) {
  SKIP_WITHOUT_FORK();
  TempDir dir;
  const std::string mount = dir.Path() + "/mnt";
  ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
  std::string skip;
  const std::string findings = RunOnOwnMount(
      mount, "ramfs", "",
      [&](Findings& f) {
        const std::string path = mount + "/updates.jsonl";
        const int fd = open((mount + "/probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The probe confirms the premise: were allocation ahead supported, the reservations below
        // would take the ordinary way and prove nothing about this one. errno is read right after
        // the failed call, before another can change it.
        f.Expect(fd >= 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) < 0 && errno == EOPNOTSUPP,
                 "ramfs allocates ahead here: this case tests nothing");
        if (fd >= 0) close(fd);
        RecordLog log;
        std::string error;
        f.Expect(log.Open(path, error), "open: " + error);
        for (int i = 0; i < 3; ++i) f.Expect(log.ReserveRoom(error), "reserve: " + error);
        f.Expect(log.Append(LongLine(0), error), "append: " + error);
        f.Expect(ReadLines(path) == std::vector<std::string>{WithoutNewline(LongLine(0))},
                 "the record is not whole");
      },
      skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(findings, "");
}

}  // namespace
}  // namespace torv::test
