// The record forwarder's pieces without a server: record ids, a record line as a table row, the
// cursor file, how a reader follows the log's files, the connection strings a command line may
// carry, and what the forwarder's state says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "station/records/followed_log.h"
#include "station/records/record_cursor.h"
#include "station/records/record_database.h"
#include "station/records/record_forwarder.h"
#include "station/records/record_id.h"
#include "station/records/record_row.h"
#include "station/records/update_record.h"
#include "support/temp_dir.h"

namespace torv::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(RecordId, V7CarriesTheMillisecondsVersionAndVariant) {
  // 2026-12-16T05:44:19.123456Z
  const system_clock::time_point time{std::chrono::microseconds(1797399859123456)};
  const std::string id = FormatRecordIdV7(time, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(IsUuidText(id)) << id;
  // 1797399859123 ms = 0x01A27D614FB3 in the first 48 bits.
  EXPECT_EQ(id.substr(0, 13), "01a27d61-4fb3");
  EXPECT_EQ(id[14], '7');  // version
  // 0.456 ms in 1/4096 ms: 1867 = 0x74b.
  EXPECT_EQ(id.substr(15, 3), "74b");
  EXPECT_EQ(id[19], 'b');  // variant 10 with the random bits all ones: 1011
  EXPECT_EQ(id.substr(20), "fff-ffffffffffff");
}

TEST(RecordId, NewIdsSortByTimeAndDoNotRepeat) {
  std::set<std::string> ids;
  std::string previous;
  const system_clock::time_point start{std::chrono::milliseconds(1797399859123)};
  for (int i = 0; i < 1000; ++i) {
    std::string id;
    // A few microseconds apart: ordered by the millisecond's fraction.
    ASSERT_TRUE(NewRecordId(start + std::chrono::microseconds(i * 3), id));
    EXPECT_EQ(id[14], '7');
    if (i > 0) {
      EXPECT_LE(previous.substr(0, 18), id.substr(0, 18));
    }
    EXPECT_TRUE(ids.insert(id).second) << id;
    previous = id;
  }
}

TEST(RecordId, DerivedIdIsTheLinesOwn) {
  const std::string line = "{\"format\":1,\"serial\":\"SN1\"}";
  const std::string id = DerivedRecordId(line);
  ASSERT_TRUE(IsUuidText(id));
  EXPECT_EQ(id[14], '8');
  EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
  EXPECT_EQ(DerivedRecordId(line + "\n"), id);
  EXPECT_NE(DerivedRecordId("{\"format\":1,\"serial\":\"SN2\"}"), id);
  EXPECT_NE(DerivedRecordId(line + " "), id);
}

TEST(RecordId, UuidTextForm) {
  EXPECT_TRUE(IsUuidText("01a27e8d-cb33-774b-bfff-ffffffffffff"));
  EXPECT_TRUE(IsUuidText("01A27E8D-CB33-774B-BFFF-FFFFFFFFFFFF"));
  for (const char* bad : {"", "01a27e8dcb33774bbfffffffffffffff", "01a27e8d-cb33-774b-bfff-fffffffffff",
                          "01a27e8d-cb33-774b-bfff-ffffffffffffa", "01a27e8d+cb33-774b-bfff-ffffffffffff",
                          "g1a27e8d-cb33-774b-bfff-ffffffffffff"})
    EXPECT_FALSE(IsUuidText(bad)) << bad;
}

UpdateRecord SampleRecord() {
  UpdateRecord record;
  record.start = system_clock::time_point(milliseconds(1797399859123));
  record.end = record.start + milliseconds(6543);
  record.host = "line-3";
  record.slot = "B";
  record.port = "3-1.4";
  record.serial = "SN0042";
  record.vendorId = 0x0A12;
  record.productId = 0x4321;
  record.identity = "normal";
  record.chipId = 0x00C0FFEEU;
  record.chipRev = 2;
  record.memory = "MTP";
  record.imageSha256 = std::string(64, 'a');
  record.imageCustomerId = 0x0042;
  record.texts = {"Update OK!", "say \"hi\" \\ {x}"};
  record.ok = true;
  record.version = "1.8.0";
  return record;
}

TEST(RecordRow, TheWritersLineFillsEveryColumn) {
  const std::string line = FormatRecord(SampleRecord());
  RecordRow row;
  ASSERT_TRUE(MakeRecordRow(line, row));
  EXPECT_EQ(row[RecordField::kId], DerivedRecordId(line));
  EXPECT_EQ(row[RecordField::kStartedAt], "2026-12-16T05:44:19.123Z");
  EXPECT_EQ(row[RecordField::kEndedAt], "2026-12-16T05:44:25.666Z");
  EXPECT_EQ(row[RecordField::kHost], "line-3");
  EXPECT_EQ(row[RecordField::kSlot], "B");
  EXPECT_EQ(row[RecordField::kPort], "3-1.4");
  EXPECT_EQ(row[RecordField::kSerial], "SN0042");
  EXPECT_EQ(row[RecordField::kUsb], "0A12:4321");
  EXPECT_EQ(row[RecordField::kIdentity], "normal");
  EXPECT_EQ(row[RecordField::kChipId], std::to_string(0x00C0FFEE));
  EXPECT_EQ(row[RecordField::kChipRev], "2");
  EXPECT_EQ(row[RecordField::kMemory], "MTP");
  EXPECT_EQ(row[RecordField::kImageSha256], std::string(64, 'a'));
  EXPECT_EQ(row[RecordField::kCustomerId], "66");
  EXPECT_EQ(row[RecordField::kOk], "true");
  EXPECT_EQ(row[RecordField::kInterrupted], "false");
  // Quotes and backslashes in a text are escaped in the array literal, braces kept inside quotes.
  EXPECT_EQ(row[RecordField::kTexts], R"({"Update OK!","say \"hi\" \\ {x}"})");
  EXPECT_EQ(row[RecordField::kTags], "{}");
  EXPECT_EQ(row[RecordField::kProgramVersion], "1.8.0");
  EXPECT_EQ(row[RecordField::kRecordFormat], std::to_string(RECORD_FORMAT));
  EXPECT_EQ(row[RecordField::kRecord], line.substr(0, line.size() - 1));
  EXPECT_EQ(row[RecordField::kOutcome], "ok");
  EXPECT_EQ(row[RecordField::kPackageName], std::nullopt);
}

// The outcome column: a record's own, or from "ok" for a record of format 2 or before; the package's
// fields in their columns.
TEST(RecordRow, OutcomeAndPackageColumns) {
  RecordRow row;
  ASSERT_TRUE(MakeRecordRow(R"({"format":2,"ok":false})", row));
  EXPECT_EQ(row[RecordField::kOutcome], "failed");
  ASSERT_TRUE(MakeRecordRow(R"({"format":2,"ok":true})", row));
  EXPECT_EQ(row[RecordField::kOutcome], "ok");
  UpdateRecord record = SampleRecord();
  record.ok = false;
  record.outcome = UpdateOutcome::kRefused;
  record.refusal = "no released image for this unit: chip 0x7A51 rev 3, USB 1209:0006";
  ASSERT_TRUE(MakeRecordRow(FormatRecord(record), row));
  EXPECT_EQ(row[RecordField::kOutcome], "refused");
  EXPECT_EQ(row[RecordField::kRefusal], record.refusal);
  record.outcome = UpdateOutcome::kOk;
  record.refusal.clear();
  record.package = RecordPackage{"acme", "1.2", std::string(64, 'f'), "", RecordPackage::Trust::kUnsigned};
  ASSERT_TRUE(MakeRecordRow(FormatRecord(record), row));
  EXPECT_EQ(row[RecordField::kRefusal], std::nullopt);
  EXPECT_EQ(row[RecordField::kPackageName], "acme");
  EXPECT_EQ(row[RecordField::kPackageVersion], "1.2");
  EXPECT_EQ(row[RecordField::kPackageSha256], std::string(64, 'f'));
  EXPECT_EQ(row[RecordField::kPackageKey], std::nullopt);
  EXPECT_EQ(row[RecordField::kPackageTrust], "unsigned");
}

TEST(RecordRow, OwnIdAndTagsAreTaken) {
  const std::string id = "01a27e8d-cb33-774b-bfff-ffffffffffff";
  RecordRow row;
  ASSERT_TRUE(MakeRecordRow(R"({"format":2,"id":")" + id + R"(","tags":{"order":"WO-7","line":"3"}})", row));
  EXPECT_EQ(row[RecordField::kId], id);
  EXPECT_EQ(row[RecordField::kTags], R"({"line":"3","order":"WO-7"})");
  EXPECT_EQ(row[RecordField::kRecordFormat], "2");
  // An id that is no UUID is not ours to trust: the line's own is derived.
  const std::string badId = R"({"format":2,"id":"not-a-uuid"})";
  ASSERT_TRUE(MakeRecordRow(badId, row));
  EXPECT_EQ(row[RecordField::kId], DerivedRecordId(badId));
}

TEST(RecordRow, ValuesOfTheWrongFormAreNull) {
  const std::string line =
      R"({"start":"2026-02-30T00:00:00Z","end":1797399859,"host":7,"chipId":"0x1G","chipRev":"0x123456789",)"
      R"("imageCustomerId":"0x12345","ok":"yes","texts":"Update OK!","tags":["a"],"format":99999999999})";
  RecordRow row;
  ASSERT_TRUE(MakeRecordRow(line, row));
  for (const RecordField field :
       {RecordField::kStartedAt, RecordField::kEndedAt, RecordField::kHost, RecordField::kChipId,
        RecordField::kChipRev, RecordField::kCustomerId, RecordField::kOk, RecordField::kTexts,
        RecordField::kTags, RecordField::kRecordFormat})
    EXPECT_EQ(row[field], std::nullopt) << kRecordColumns[static_cast<std::size_t>(field)].name;
  EXPECT_EQ(row[RecordField::kRecord], line);
}

TEST(RecordRow, LinesThatAreNoJsonObjectAreRefused) {
  const std::vector<std::string> lines = {
      "",
      "[1,2]",
      "\"text\"",
      "{\"serial\":\"SN1\"",                                          // torn
      "{\"serial\":\"SN1\"} trailing",                                // more than one value
      "{\"serial\":\"\xC3\x28\"}",                                    // ill-formed UTF-8
      "{\"serial\":\"\\ud800\"}",                                     // a lone surrogate
      "{\"a\":" + std::string(65, '[') + std::string(65, ']') + "}",  // deeper than the server takes
      "{'serial':'SN1'}",
  };
  for (const std::string& line : lines) {
    RecordRow row;
    EXPECT_FALSE(MakeRecordRow(line, row)) << line;
  }
  RecordRow row;
  EXPECT_TRUE(MakeRecordRow("{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}", row));
}

TEST(RecordRow, NulCharactersAreSentAsReplacementCharacters) {
  // jsonb and text refuse U+0000; the record is kept with U+FFFD in its place.
  RecordRow row;
  ASSERT_TRUE(MakeRecordRow(R"({"serial":"A\u0000B","texts":["x\u0000"],"tags":{"k\u0000":"v"}})", row));
  EXPECT_EQ(row[RecordField::kSerial],
            "A\xEF\xBF\xBD"
            "B");
  EXPECT_EQ(row[RecordField::kTexts], "{\"x\xEF\xBF\xBD\"}");
  EXPECT_EQ(row[RecordField::kTags], "{\"k\xEF\xBF\xBD\":\"v\"}");
  // The record as written but for the escape.
  EXPECT_EQ(row[RecordField::kRecord],
            "{\"serial\":\"A\xEF\xBF\xBD"
            "B\",\"texts\":[\"x\xEF\xBF\xBD\"],"
            "\"tags\":{\"k\xEF\xBF\xBD\":\"v\"}}");
  // The id still comes from the line as written.
  EXPECT_EQ(row[RecordField::kId],
            DerivedRecordId(R"({"serial":"A\u0000B","texts":["x\u0000"],"tags":{"k\u0000":"v"}})"));
  // An escaped backslash before "u0000" is no escape of U+0000.
  ASSERT_TRUE(MakeRecordRow(R"({"serial":"A\\u0000"})", row));
  EXPECT_EQ(row[RecordField::kRecord], R"({"serial":"A\\u0000"})");
  EXPECT_EQ(row[RecordField::kSerial], "A\\u0000");
}

TEST(RecordRow, UtcTimestamps) {
  for (const char* good : {"2026-12-16T05:44:19Z", "2026-12-16T05:44:19.123Z",
                           "2024-02-29T23:59:59.123456789Z", "0001-01-01T00:00:00Z"})
    EXPECT_TRUE(IsUtcTimestamp(good)) << good;
  for (const char* bad :
       {"2026-12-16T05:44:19", "2026-12-16 05:44:19Z", "2026-12-16T05:44:19.Z", "2025-02-29T00:00:00Z",
        "2026-04-31T00:00:00Z", "2026-12-16T24:00:00Z", "2026-12-16T05:60:00Z", "2026-13-01T00:00:00Z",
        "0000-01-01T00:00:00Z", "2026-12-16T05:44:19+01:00", "2026-1a-16T05:44:19Z",
        "2026-12-16T05:44:19.1234567890Z"})
    EXPECT_FALSE(IsUtcTimestamp(bad)) << bad;
}

TEST(RecordCursor, RoundTripAndRefusals) {
  LogCursor cursor;
  cursor.files.push_back({2049, 1234, 100, 150, std::string(64, 'a')});
  cursor.files.push_back({2049, 99, 0, 0, std::string(64, '0')});
  const std::string text = FormatCursor(cursor);
  LogCursor back;
  ASSERT_TRUE(ParseCursor(text, back));
  ASSERT_EQ(back.files.size(), 2U);
  EXPECT_EQ(back.files[0].inode, 1234U);
  EXPECT_EQ(back.files[0].offset, 100U);
  EXPECT_EQ(back.files[0].size, 150U);
  EXPECT_EQ(back.files[1].head, std::string(64, '0'));

  const std::string head(64, 'a');
  const std::vector<std::string> bad = {
      "",
      "torv-cursor 2\n",
      "torv-cursor 1\nfile 1 2 3 4 " + head,                         // no newline
      "torv-cursor 1\nfile 1 2 5 4 " + head + "\n",                  // offset past the size
      "torv-cursor 1\nfile 1 2 3 4 " + head.substr(1) + "\n",        // short digest
      "torv-cursor 1\nfile 1 2 3 4 " + std::string(64, 'A') + "\n",  // not lower-case hex
      "torv-cursor 1\nfile -1 2 3 4 " + head + "\n",
      "torv-cursor 1\nfile 1 2 3 4 " + head + "\nextra\n",
      "torv-cursor 1\nfile 99999999999999999999 2 3 4 " + head + "\n",
  };
  for (const std::string& b : bad) {
    LogCursor refused = back;
    EXPECT_FALSE(ParseCursor(b, refused)) << b;
    EXPECT_EQ(refused.files.size(), 2U) << "a refused cursor leaves the old one";
  }
  std::string many = "torv-cursor 1\n";
  for (std::size_t i = 0; i <= kCursorMaxFiles; ++i)
    many += "file 1 " + std::to_string(i) + " 0 0 " + head + "\n";
  EXPECT_FALSE(ParseCursor(many, back));
}

TEST(RecordCursor, WrittenAtomicallyBesideTheLog) {
  char dir[] = "/tmp/torv-cursor-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = CursorPath(std::string(dir) + "/updates.jsonl");
  EXPECT_EQ(path, std::string(dir) + "/updates.jsonl.cursor");
  LogCursor cursor;
  std::string error;
  ASSERT_TRUE(ReadCursor(path, cursor, error)) << "a missing cursor is an empty one: " << error;
  EXPECT_TRUE(cursor.files.empty());
  cursor.files.push_back({1, 2, 3, 4, std::string(64, 'b')});
  ASSERT_TRUE(WriteCursor(path, cursor, error)) << error;
  LogCursor back;
  ASSERT_TRUE(ReadCursor(path, back, error)) << error;
  ASSERT_EQ(back.files.size(), 1U);
  EXPECT_EQ(back.files[0].offset, 3U);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // A link planted at the temporary name is not followed.
  const std::string elsewhere = std::string(dir) + "/elsewhere";
  ASSERT_EQ(symlink(elsewhere.c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_FALSE(WriteCursor(path, cursor, error));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  std::filesystem::remove(path + ".tmp");
  std::ofstream(path, std::ios::trunc) << "garbage";
  EXPECT_FALSE(ReadCursor(path, back, error));
  EXPECT_NE(error.find("is not a record cursor"), std::string::npos) << error;
  std::filesystem::remove_all(dir);
}

void Append(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

// Marks the first `count` waiting lines of a file done, as a reader does once they are handled.
void MarkDone(FollowedFile& file, std::uint64_t count) {
  for (; count > 0; --count) {
    std::uint64_t end = 0;
    ASSERT_TRUE(FindLineEnd(file.fd, file.offset, file.scanned, end));
    file.offset = file.readAt = end;
    --file.lines;
    --file.unread;
  }
}

TEST(FollowedLog, WholeLinesOnlyAndBackToWhereTheCursorStoodAcrossARotation) {
  const TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string path = dir.Path() + "/updates.jsonl";
  Append(path, "one\ntwo\nthr");  // a line half written
  FollowedLog log(path);
  log.Refresh();
  ASSERT_EQ(log.Files().size(), 1U);
  EXPECT_EQ(log.Waiting(), 2U);
  EXPECT_EQ(log.Files()[0].scanned, 8U);
  Append(path, "ee\n");
  log.Refresh();
  EXPECT_EQ(log.Waiting(), 3U);
  MarkDone(log.Files()[0], 2);
  const LogCursor cursor = log.Cursor();
  ASSERT_EQ(cursor.files.size(), 1U);
  EXPECT_EQ(cursor.files[0].offset, 8U);
  EXPECT_EQ(cursor.files[0].size, 14U);

  // Rotated by renaming, and a new file begun.
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  Append(path, "four\n");
  FollowedLog again(path);
  EXPECT_EQ(again.Open(cursor), 0U);
  again.Refresh();
  ASSERT_EQ(again.Files().size(), 2U);
  EXPECT_EQ(again.Files()[0].offset, 8U) << "the rotated file is read on from where the cursor stood";
  EXPECT_EQ(again.Files()[0].lines, 1U);
  EXPECT_EQ(again.Files()[1].lines, 1U);
  EXPECT_EQ(again.Waiting(), 2U);

  // Another file under the rotated file's inode number (its head differs), or the rotated file gone
  // unfinished (compressed, deleted): not followed, and what it had not done is counted.
  LogCursor otherHead = cursor;
  otherHead.files[0].head = std::string(64, '0');
  FollowedLog notOurs(path);
  EXPECT_EQ(notOurs.Open(otherHead), 6U);
  EXPECT_TRUE(notOurs.Files().empty());
  std::filesystem::remove(path + ".1");
  FollowedLog gone(path);
  EXPECT_EQ(gone.Open(cursor), 6U);
  EXPECT_TRUE(gone.Files().empty());
}

TEST(FollowedLog, ATruncatedFileIsReadAgainAndTheOldestFileIsLetGoPastTheCursorsRoom) {
  const TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string path = dir.Path() + "/updates.jsonl";
  Append(path, "one\ntwo\nthree\n");
  FollowedLog log(path);
  log.Refresh();
  MarkDone(log.Files()[0], 2);
  const std::uint64_t serial = log.Files()[0].serial;
  EXPECT_FALSE(log.Refresh().changed);
  // Truncated in place (copytruncate), then written again.
  std::filesystem::resize_file(path, 0);
  Append(path, "x\ny\n");
  const LogLook truncated = log.Refresh();
  EXPECT_TRUE(truncated.truncated);
  EXPECT_TRUE(truncated.changed);
  ASSERT_EQ(log.Files().size(), 1U);
  EXPECT_NE(log.Files()[0].serial, serial) << "lines handed out before are not lines of the new text";
  EXPECT_EQ(log.Files()[0].offset, 0U);
  EXPECT_EQ(log.Waiting(), 2U);
  MarkDone(log.Files()[0], 1);

  // Each rotated file holds a line not yet done: they are all kept, up to what a cursor can name.
  for (std::size_t i = 1; i <= kCursorMaxFiles; ++i) {
    ASSERT_EQ(rename(path.c_str(), (path + "." + std::to_string(i)).c_str()), 0);
    Append(path, "line " + std::to_string(i) + "\n");
    const LogLook look = log.Refresh();
    if (i < kCursorMaxFiles) {
      EXPECT_EQ(look.letGo, 0U) << i;
      EXPECT_EQ(log.Files().size(), i + 1);
    } else {
      EXPECT_EQ(look.letGo, 1U);
      EXPECT_EQ(look.letGoBytes, 2U) << "the oldest file's line not done";
      EXPECT_TRUE(look.changed);
    }
  }
  EXPECT_EQ(log.Files().size(), kCursorMaxFiles);
  EXPECT_EQ(log.Cursor().files.size(), kCursorMaxFiles);
  EXPECT_EQ(log.Waiting(), kCursorMaxFiles);
}

TEST(Conninfo, PasswordsAreRefusedOnTheCommandLine) {
  struct Case {
    const char* conninfo;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"line", true},  // a bare database name, as psql takes it
      {"host=db1 dbname=line user=station sslmode=verify-full", true},
      {"service=line3", true},
      {"postgresql://station@db1:5433/line?sslmode=verify-full", true},
      {"host=db1 password=s3cret", false},
      {"host=db1 password='s3 cret'", false},
      {"postgresql://station:s3cret@db1/line", false},
      {"postgres://station:s3cret@db1/line", false},
      {"postgresql://station@db1/line?password=s3cret", false},
      {"postgresql://station:s%33cret@db1/line", false},
      {"host='db1", false},  // unreadable
      {"nokey= =x", false},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(CheckConninfoForCommandLine(c.conninfo, error), c.accepted) << c.conninfo << ": " << error;
    EXPECT_EQ(error.find("s3"), std::string::npos) << "the reason quotes the string: " << error;
  }
}

TEST(Conninfo, MaskedForMessages) {
  const std::string masked = MaskedConninfo("host=db1 user=station password=s3cret dbname='line 3'");
  EXPECT_EQ(masked.find("s3cret"), std::string::npos) << masked;
  EXPECT_NE(masked.find("password='***'"), std::string::npos) << masked;
  EXPECT_NE(masked.find("dbname='line 3'"), std::string::npos) << masked;
  EXPECT_EQ(MaskedConninfo("postgresql://station:s3cret@db1/line").find("s3cret"), std::string::npos);
  EXPECT_EQ(MaskedConninfo("host='db1 password=s3cret"), "(unreadable connection string)");
}

// What a headless station prints as the forwarder's state moves: news only, and never "reached" or
// "all in the database" while the database cannot take records.
TEST(ForwardingNews, ALineForEachChangeWorthOne) {
  ForwarderState start;
  start.running = true;
  ForwarderState down = start;
  down.lastError = "connection refused";
  down.failedAttempts = 1;
  ForwarderState waiting = down;
  waiting.linesWaiting = 1;
  ForwarderState moreWaiting = waiting;
  moreWaiting.linesWaiting = 5;
  ForwarderState back = start;
  back.connected = true;
  back.linesWaiting = 5;
  ForwarderState sent = back;
  sent.linesWaiting = 0;
  sent.delivered = 5;
  ForwarderState refused = sent;
  refused.rejected = 1;
  refused.rejectedReason =
      "character with byte sequence 0xe7 0xb7 0x9a in encoding \"UTF8\" has no equivalent";
  ForwarderState lost = refused;
  lost.unsentBytes = 2000;
  lost.skipped = 2;
  ForwarderState noCursor = lost;
  noCursor.cursorError = "cannot write x.cursor: Read-only file system";
  ForwarderState refusing = start;
  refusing.connected = true;
  refusing.lastError = "permission denied for table torv_update_records";
  struct Step {
    const char* name;
    const ForwarderState* before;
    ForwarderState now;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {"not tried yet", nullptr, start, {}},
      {"down, nothing waits",
       &start,
       down,
       {"records: none waiting, but the database cannot take them now (connection refused)"}},
      {"records start to wait", &down, waiting, {"records: 1 waiting for the database (connection refused)"}},
      {"more wait: no news", &waiting, moreWaiting, {}},
      {"back", &moreWaiting, back, {"records: the database is reached, 5 to send"}},
      {"sent: no news", &back, sent, {}},
      {"refused as data",
       &sent,
       refused,
       {"records: 1 record refused by the database, kept in the log only (last: character with byte sequence "
        "0xe7 "
        "0xb7 0x9a in encoding \"UTF8\" has no equivalent)"}},
      {"rotated log lost, lines skipped",
       &refused,
       lost,
       {"records: 2 lines of the log skipped: no record",
        "records: 2000 bytes of rotated logs never sent: compressed, deleted or let go before they were "
        "finished"}},
      {"cursor",
       &lost,
       noCursor,
       {"records: the cursor cannot be written (cannot write x.cursor: Read-only file system): a restart "
        "sends the "
        "records again"}},
      {"cursor again", &noCursor, lost, {"records: the cursor is written again"}},
      {"connected but refused",
       &start,
       refusing,
       {"records: none waiting, but the database cannot take them now (permission denied for table "
        "torv_update_records)"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(ForwardingNews(step.before, step.now), step.lines);
  }
  EXPECT_EQ(ForwardingText(down),
            "records: none waiting, but the database cannot take them now (connection refused)");
  EXPECT_EQ(ForwardingText(start), "records: connecting to the database");
  EXPECT_EQ(ForwardingText(sent), "records: all in the database");
}

TEST(ForwardingSummary, EveryCountSaid) {
  ForwarderState state;
  state.delivered = 6;
  state.alreadyThere = 2;
  state.linesWaiting = 3;
  state.lastError = "connection refused";
  EXPECT_EQ(
      ForwardingSummary(state),
      "records: 6 newly in the database in this run (2 sent again were there already), 3 waiting (connection "
      "refused)");
  state = ForwarderState{};
  state.rejected = 8;
  state.rejectedReason = "no equivalent in encoding \"LATIN1\"";
  state.skipped = 1;
  EXPECT_EQ(ForwardingSummary(state),
            "records: 0 newly in the database in this run, 0 waiting; 8 records refused by the database, "
            "kept in the "
            "log only (last: no equivalent in encoding \"LATIN1\"); 1 line of the log skipped: no record");
}

}  // namespace
}  // namespace torv::test
