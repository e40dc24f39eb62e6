// The station's pieces on their own: digests, records and their log, port names, the command line,
// and the port-bound view of the bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "app/demo/station_demo.h"
#include "app/station/station_cli.h"
#include "app/station/station_summary.h"
#include "platform/udev_monitor.h"
#include "sim/emulated_platform.h"
#include "sim/virtual_clock.h"
#include "station/port_bound_platform.h"
#include "station/records/sha256.h"
#include "station/records/update_record.h"
#include "station/station.h"
#include "support/station_rig.h"

namespace torv::test {
namespace {

// Each digest is compared as 64 lower-case hex digits, so a change of letter case in Sha256Hex
// would fail here as surely as a wrong hash. SHA-256 pads a message with one 0x80 byte and an
// 8-byte length up to a multiple of 64: 55 + 1 + 8 = 64 fills one block exactly, while 56 bytes
// push the length into a second block.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 55, 56 and 64 bytes: the length field just fits, just does not, a whole block.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()), c.digest)
        << c.input.size() << " bytes";
  }
  // 1000000 / 64 = 15625 whole blocks, so the padding gets a block of its own. The length of
  // 8000000 bits needs three bytes of the length field, which the short inputs never reach.
  const std::string million(1000000, 'a');
  EXPECT_EQ(Sha256Hex(reinterpret_cast<const std::uint8_t*>(million.data()), million.size()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(UpdateRecord, OneLineOfJsonWithEveryField) {
  UpdateRecord record;
  // Milliseconds since the epoch, here 2025-12-16T05:44:19.123Z. The end is 6543 ms later,
  // 05:44:25.666, and the same difference must come back as durationMs.
  record.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765863859123));
  record.end = record.start + std::chrono::milliseconds(6543);
  record.host = "line-3";
  // The quotes are there to be escaped; left raw they would end the JSON string early.
  record.slot = "A \"front\"";
  record.port = "3-1.4";
  record.vendorId = 0x1209;
  record.productId = 0x0006;
  record.identity = "normal firmware";
  // A small value shows the padding: the record writes eight hex digits, 0x00001234. The revision
  // is left unset and must appear as null, not as zero.
  record.chipId = 0x1234;
  record.memory = "MTP";
  record.imageSha256 = "ab";
  record.texts = {"USB deivce is NOT found!!", "Update failed!  Try Again!..--"};
  record.version = "1.8.0";
  const std::string line = FormatRecord(record);
  // The first newline must also be the last character. A newline inside the record would split it
  // in two for anyone reading the log line by line.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  // The parts are searched for one by one, so the order between them is not checked, only the
  // order inside each. Fields never set here show their defaults: serial, chipRev and
  // imageCustomerId are null, ok is false and the outcome is "failed".
  for (const char* part :
       {"{\"format\":4,", "\"start\":\"2025-12-16T05:44:19.123Z\"", "\"end\":\"2025-12-16T05:44:25.666Z\"",
        "\"slot\":\"A \\\"front\\\"\"", "\"serial\":null", "\"usb\":\"1209:0006\"",
        "\"chipId\":\"0x00001234\"", "\"chipRev\":null", "\"imageCustomerId\":null",
        "\"texts\":[\"USB deivce is NOT found!!\",\"Update failed!  Try Again!..--\"]", "\"ok\":false",
        "\"outcome\":\"failed\",\"refusal\":null,\"package\":null", "\"interrupted\":false",
        "\"durationMs\":6543", "\"version\":\"1.8.0\"}"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
  }
  EXPECT_EQ(JsonString("a\\b\x01\x7f\n\xc3\xa9"), "\"a\\\\b\\u0001\\u007f\\n\xc3\xa9\"");

  // A refused unit: not ok, its reason, no package; an update from a package names it and its signer.
  record.outcome = UpdateOutcome::kRefused;
  record.refusal = "no released image for this unit: chip 0x7A51 rev 3, USB 1209:0006";
  EXPECT_NE(
      FormatRecord(record).find("\"ok\":false,\"outcome\":\"refused\",\"refusal\":\"no released image for "
                                "this unit: chip 0x7A51 rev 3, USB 1209:0006\",\"package\":null"),
      std::string::npos);
  // The same record is reused, so what the refusal left behind has to be undone: an emptied reason
  // is written as null, not as "". The test sets ok and outcome separately, and both appear in the
  // line.
  record.outcome = UpdateOutcome::kOk;
  record.ok = true;
  record.refusal.clear();
  record.package = RecordPackage{"acme", "1.2", "cd", "2F776890BBFD283E", RecordPackage::Trust::kSigned};
  EXPECT_NE(
      FormatRecord(record).find("\"ok\":true,\"outcome\":\"ok\",\"refusal\":null,\"package\":{\"name\":"
                                "\"acme\",\"version\":\"1.2\",\"sha256\":\"cd\",\"key\":\"2F776890BBFD283E\","
                                "\"trust\":\"signed\"}"),
      std::string::npos);
  // Trust and key are separate fields, so both are changed. An empty key id becomes null, in the
  // same way as an empty refusal.
  record.package->trust = RecordPackage::Trust::kUnsigned;
  record.package->keyId.clear();
  EXPECT_NE(FormatRecord(record).find("\"key\":null,\"trust\":\"unsigned\"}"), std::string::npos);
}

TEST(RecordLog, TornLastLineIsEndedAndLaterRecordsStandAlone) {
  TempDir dir;
  // Neither "deep" nor "er" exists yet, so Open has to create the directories on the way to the
  // file.
  const std::string path = dir.Path() + "/deep/er/updates.jsonl";
  {
    RecordLog log;
    std::string error;
    ASSERT_TRUE(log.Open(path, error)) << error;
    ASSERT_TRUE(log.Append("{\"n\":1}\n", error)) << error;
  }
  struct stat info {};
  ASSERT_EQ(stat((dir.Path() + "/deep").c_str(), &info), 0);
  // Only the owner may enter a directory that Open had to create.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  {
    // A power cut in the middle of the second record.
    FILE* file = std::fopen(path.c_str(), "a");
    ASSERT_NE(file, nullptr);
    // No newline follows, so a plain append would glue the next record onto this fragment and make
    // both unreadable.
    std::fputs("{\"n\":2,\"te", file);
    std::fclose(file);
  }
  RecordLog log;
  std::string error;
  ASSERT_TRUE(log.Open(path, error)) << error;
  ASSERT_TRUE(log.Append("{\"n\":3}\n", error)) << error;
  // The fragment stays in the file as a line of its own; nothing already written is cut away. A
  // reader of the log must therefore cope with a line that is not whole JSON.
  EXPECT_EQ(ReadLines(path), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2,\"te", "{\"n\":3}"}));
}

TEST(RecordLog, ConcurrentSlotsNeverInterleave) {
  TempDir dir;
  const std::string path = dir.Path() + "/updates.jsonl";
  // Two logs on one file test two things at once: threads sharing one RecordLog, and separate
  // RecordLog objects whose appends meet only in the file. A lock held inside one object would not
  // cover the second case.
  RecordLog first;
  RecordLog second;  // another program appending to the same file
  std::string error;
  ASSERT_TRUE(first.Open(path, error));
  ASSERT_TRUE(second.Open(path, error));
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      // Even writers take the first log and odd ones the second, so four threads share each.
      RecordLog& log = w % 2 == 0 ? first : second;
      const std::string line =
          "{\"writer\":" + std::to_string(w) + ",\"pad\":\"" + std::string(700, 'x') + "\"}\n";
      // Each thread has its own reason string, since Append may write to it and a shared one would
      // be a data race.
      std::string reason;
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(log.Append(line, reason)) << reason;
    });
  }
  for (auto& writer : writers) writer.join();
  const auto lines = ReadLines(path);
  // 8 writers times 50 appends. A lost record or a stray newline changes the count.
  ASSERT_EQ(lines.size(), 400U);
  for (const std::string& line : lines) {
    // Writer numbers are single digits, so each line has the same length: 21 bytes of frame plus
    // 700 of padding, 721 in all. With ten or more writers this check would no longer hold as
    // written.
    EXPECT_EQ(line.size(), std::strlen("{\"writer\":0,\"pad\":\"\"}") + 700);
    EXPECT_EQ(line.back(), '}');
  }
}

TEST(RecordLog, RefusesWhatIsNoPlaceForRecords) {
  TempDir dir;
  RecordLog log;
  std::string error;
  EXPECT_FALSE(log.Open("", error));
  EXPECT_FALSE(log.Open(dir.Path(), error)) << "a directory";
  const std::string link = dir.Path() + "/link.jsonl";
  ASSERT_EQ(symlink("/etc/passwd", link.c_str()), 0);
  EXPECT_FALSE(log.Open(link, error)) << "a symbolic link is not followed";
  // No Open has succeeded on this log, so Append must report failure instead of dropping the
  // record silently.
  EXPECT_FALSE(log.Append("{}\n", error));
}

TEST(StationPorts, NamesAndOrder) {
  for (const char* good : {"1-1", "3-1.4", "12-3.4.2", "1-10"}) EXPECT_TRUE(IsPortName(good)) << good;
  // A name is a bus number, a dash and port numbers joined by single dots, with nothing before or
  // after. That shuts out root hubs (usb1), interfaces (1-1:1.0), path pieces and even one
  // trailing blank.
  for (const char* bad :
       {"", "usb1", "1-", "-1", "1-1:1.0", "1-1.", "1--1", "1-1..2", "a-1", "1-1/../x", "1-1 "}) {
    EXPECT_FALSE(IsPortName(bad)) << bad;
  }
  std::vector<std::string> ports = {"1-10", "2-1", "1-2", "1-1.2", "1-1", "1-1.10", "1-1.9"};
  // Numbers compare as numbers and a hub comes before the ports below it. Compared as text, 1-1.10
  // would land before 1-1.2, and 1-10 before 1-2.
  std::sort(ports.begin(), ports.end(), PortLess);
  EXPECT_EQ(ports, (std::vector<std::string>{"1-1", "1-1.2", "1-1.9", "1-1.10", "1-2", "1-10", "2-1"}));

  struct Case {
    const char* devpath;
    const char* port;
  };
  // The answer is the deepest path component that is a port name: 3-1/3-1.4 gives 3-1.4, and the
  // interface 1-1:1.0 below 1-1 is passed over. A virtual device or a bare root hub has no such
  // component and gives an empty string.
  for (const Case& c :
       {Case{"/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/0003:1209:0006.0001/hidraw/hidraw0", "1-1"},
        Case{"/devices/platform/dummy_hcd.0/usb3/3-1/3-1.4", "3-1.4"},
        Case{"/devices/virtual/misc/uhid/0003:1209:0006.0002/hidraw/hidraw1", ""},
        Case{"/devices/pci0000:00/usb1", ""}, Case{"", ""}}) {
    EXPECT_EQ(PortFromDevpath(c.devpath), c.port) << c.devpath;
  }
}

// Builds an argv as main would get it. The arguments are taken by value because argv needs
// writable characters, and the program name goes in before any pointer is taken, since inserting
// later could move the strings and leave the pointers dangling.
bool ParseArgs(std::vector<std::string> args, StationCommandLine& line, std::string& error) {
  args.insert(args.begin(), "torv-station");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return ParseStationCommandLine(static_cast<int>(argv.size()), argv.data(), line, error);
}

TEST(StationCommandLineParse, OptionsAndMistakes) {
  StationCommandLine line;
  std::string error;
  // Values come both as a separate argument and after "=". In "--port=B 2=1-2.3" the first "="
  // ends the option name and the next one splits label from port, so a label may hold blanks.
  // Repeated --port options add up in the order given.
  ASSERT_TRUE(ParseArgs({"--headless", "--port", "A=1-1", "--port=B 2=1-2.3", "--settle-ms", "250",
                         "--update-present", "--port", "Bank \xC3\xA9=1-4"},
                        line, error))
      << error;
  EXPECT_EQ(line.mode, StationCommandLine::Mode::kHeadless);
  ASSERT_EQ(line.ports.size(), 3U);
  EXPECT_EQ(line.ports[1].label, "B 2");
  EXPECT_EQ(line.ports[1].port, "1-2.3");
  EXPECT_EQ(line.ports[2].label, "Bank \xC3\xA9") << "a label is UTF-8 text";
  EXPECT_EQ(line.settleMs, 250U);
  EXPECT_TRUE(line.updatePresent);
  // The same line object is parsed into again and again. --once succeeds here although the call
  // before left it in headless mode, so an earlier parse must not count towards the rule that the
  // two exclude each other.
  ASSERT_TRUE(ParseArgs({"--once", "--wait", "90"}, line, error)) << error;
  EXPECT_EQ(line.mode, StationCommandLine::Mode::kOnce);
  EXPECT_EQ(line.waitSeconds, 90U);
  ASSERT_TRUE(ParseArgs({"--once", "--verify"}, line, error)) << error;
  EXPECT_TRUE(line.verify);
  EXPECT_FALSE(line.alwaysWrite);
  // station.conf's always-write=yes, then the command line's no.
  ASSERT_TRUE(ParseArgs({"--always-write=yes", "--always-write=no"}, line, error)) << error;
  EXPECT_FALSE(line.alwaysWrite);
  ASSERT_TRUE(ParseArgs({"--always-write"}, line, error)) << error;
  EXPECT_TRUE(line.alwaysWrite);
  ASSERT_TRUE(ParseArgs({"-h"}, line, error)) << error;
  EXPECT_TRUE(line.help);
  ASSERT_TRUE(ParseArgs({"--list-devices"}, line, error)) << error;
  EXPECT_TRUE(line.listDevices);
  ASSERT_TRUE(ParseArgs({"--packages", "/p", "--keys=/k", "--trust-unsigned"}, line, error)) << error;
  EXPECT_EQ(line.packagesDir, "/p");
  EXPECT_EQ(line.keysDir, "/k");
  EXPECT_TRUE(line.trustUnsigned);
  // Three spellings give two names: "Station-7.Line" is lowered first, and its second mention is
  // then a duplicate and is dropped.
  ASSERT_TRUE(ParseArgs({"--listen", "0.0.0.0:8080", "--listen-host", "Station-7.Line",
                         "--listen-host=station-7.line", "--listen-host", "10.0.0.5"},
                        line, error))
      << error;
  EXPECT_EQ(line.listenHosts, (std::vector<std::string>{"station-7.line", "10.0.0.5"}))
      << "once each, lower case";
  std::vector<std::string> manyHosts;
  // The loop includes 16, which makes 17 names, one more than the limit.
  for (int i = 0; i <= 16; ++i) {
    manyHosts.push_back("--listen-host");
    manyHosts.push_back("line-" + std::to_string(i));
  }

  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  // Positions in the messages count from 1, and control characters are counted by character, not
  // byte: 0xC2 0x9B is the single character U+009B at character 1. That literal is split because
  // "\x9B1" would be read as one longer escape. Bad UTF-8 is reported by byte instead, so the 0xE9
  // after "Caf" is byte 4. Values such as 33 letters or 86401 seconds lie just one past the limit.
  const std::vector<Case> cases = {
      {{"--once", "--headless"}, "exclude each other"},
      {{"--packages", ""}, "--packages takes a directory"},
      {{"--port", "A"}, "\"A\" is not LABEL=PORT"},
      {{"--port", "=1-1"}, "1 to 32 bytes"},
      {{"--port", "A=1-1", "--port", "A=1-2"}, "slot A=1-2: each label and each port may be named once"},
      {{"--port", "A=1-1", "--port", "B=1-1"}, "slot B=1-1: each label and each port may be named once"},
      {{"--port", std::string(33, 'L') + "=1-1"}, "1 to 32 bytes"},
      {{"--port", "A\tB=1-1"}, "has a control character (U+0009) at character 2"},
      {{"--port",
        "\xC2\x9B"
        "1m=1-1"},
       "has a control character (U+009B) at character 1"},
      {{"--port", "Caf\xE9=1-1"}, "is not valid UTF-8 (byte 0xE9 at byte 4)"},
      {{"--port", "A=1-1\x1B[2J"}, "\"1-1\\x1B[2J\" is not a USB port"},  // echoed harmless
      {{"--port", "A=1-1", "--config", "ports.conf"}, "exclude each other"},
      {{"--config="}, "--config needs a file name"},
      {{"--settle-ms", "-1"}, "--settle-ms takes 0 to"},
      {{"--settle-ms", "9x"}, "--settle-ms takes 0 to"},
      {{"--once", "--wait", "86401"}, "--wait takes 0 to 86400"},
      {{"--once", "--wait", " 5"}, "--wait takes 0 to 86400"},
      {{"--headless", "--wait", "5"}, "--wait goes with --once"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-hx"}, "unknown option '-x'"},
      {{"--once=1"}, "option '--once' takes no value"},
      {{"--port"}, "option '--port' needs a value"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--listen-host", "station line"}, "--listen-host: not a host name"},
      {{"--listen-host", "station:8080"}, "--listen-host: a host name without a port"},
      {manyHosts, "--listen-host: at most 16 names"},
      {{"--always-write=maybe"}, "--always-write takes yes or no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // Cleared so that a message left by the previous case cannot satisfy this one.
    error.clear();
    EXPECT_FALSE(ParseArgs(c.args, line, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // Messages may echo what the user typed. An escape byte has to be spelled out as the four
    // characters \x1B, or printing the error would let the argument control the terminal.
    EXPECT_EQ(error.find('\x1B'), std::string::npos) << "no terminal control from the command line";
  }
}

TEST(StationCommandLineParse, PortsText) {
  std::vector<SlotConfig> slots;
  std::string error;
  // One text covers the lenient side of the format: a comment, an empty line, blanks around label,
  // "=" and port, a CR before the newline, and a last line without any. The "p" is the name that
  // error messages put before the line number.
  ASSERT_TRUE(ParsePortsText("# bench 3\n\n  left = 1-1  \nright=1-2 always-write\r\n\xC3\xA9tage=1-3", "p",
                             slots, error))
      << error;
  ASSERT_EQ(slots.size(), 3U);
  EXPECT_FALSE(slots[0].alwaysWrite);
  EXPECT_TRUE(slots[1].alwaysWrite) << "the slot writes every unit without a check";
  EXPECT_EQ(slots[0].label, "left");
  EXPECT_EQ(slots[0].port, "1-1");
  EXPECT_EQ(slots[1].label, "right");
  EXPECT_EQ(slots[1].port, "1-2");
  EXPECT_EQ(slots[2].label, "\xC3\xA9tage") << "the last line needs no newline";
  // A slot pinned to one package by name.
  ASSERT_TRUE(ParsePortsText("A = 1-1  package=acme speaker  \nB=1-2\n", "p", slots, error)) << error;
  EXPECT_EQ(slots[0].port, "1-1");
  EXPECT_EQ(slots[0].package, "acme speaker");
  EXPECT_EQ(slots[1].package, "");

  struct Case {
    std::string text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"A=1-1\nB=usb2\n", "p:2: \"usb2\" is not a USB port"},
      {"A=1-1\n# B=1-1\nB = 1-1\n",
       "p:3: slot B=1-1: each label and each port may be named once (see line 1)"},
      {"A=1-1\nB=1-2\n\nA=1-3\n", "p:4: slot A=1-3: each label and each port may be named once (see line 1)"},
      {"A=1-1\n\xFF\xFE=1-2\n", "p:2: the slot label is not valid UTF-8 (byte 0xFF at byte 1)"},
      {std::string("A\0B=1-1\n", 8), "p:1: the slot label has a control character (U+0000) at character 2"},
      {"A=1-1\n" + std::string(257, '#') + "\n", "p:2: line too long"},
      {"A=1-1 package=\n", "p:1: package=: "},
      {"A=1-1 package=a\x07"
       "b\n",
       "p:1: package=: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A leftover slot makes the check for an empty vector mean something: a failed parse has to
    // clear the caller's list, not just leave it alone.
    slots.push_back(SlotConfig{"stale", "9-9"});
    EXPECT_FALSE(ParsePortsText(c.text, "p", slots, error));
    // rfind with position 0 can match only at the start, so this is a prefix test: the message
    // must open with the file name and line.
    EXPECT_EQ(error.rfind(c.error, 0), 0U) << error;
    EXPECT_TRUE(slots.empty()) << "no half-read ports";
  }
}

// A ports file named on the command line must be there and be a small regular file; the default
// one may be missing. Nothing ever falls back to "every port" behind the user's back.
TEST(StationCommandLineParse, PortsFile) {
  TempDir dir;
  const std::string good = dir.Path() + "/ports.conf";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(good) << "A=1-1\nB=1-2\n";
  const std::string big = dir.Path() + "/big.conf";
  // Only newlines, which are valid as empty lines, so size is the only ground for refusing this
  // file.
  std::ofstream(big) << std::string(PORTS_FILE_MAX_BYTES + 1, '\n');
  const std::string justFits = dir.Path() + "/fits.conf";
  // "A=1-1\n" is 6 bytes, so the file is exactly as large as allowed. The slot stands at the very
  // end, where a read that stopped short would lose it.
  std::ofstream(justFits) << std::string(PORTS_FILE_MAX_BYTES - 6, '\n') << "A=1-1\n";
  const std::string fifo = dir.Path() + "/fifo";
  // Opening a FIFO for reading normally waits for a writer. There is none here, so a reader that
  // simply opened the path would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir.Path() + "/missing.conf";

  struct Case {
    std::string path;
    PortsFile kind;
    std::size_t slots;  // when read
    const char* error;  // nullptr: read
  };
  // The kind matters only for absence: a missing or empty default path reads as no slots, while a
  // missing named file is an error. A path that exists but is a directory is refused for both
  // kinds.
  const std::vector<Case> cases = {
      {good, PortsFile::kNamed, 2, nullptr},
      {justFits, PortsFile::kNamed, 1, nullptr},
      {missing, PortsFile::kDefault, 0, nullptr},
      {"", PortsFile::kDefault, 0, nullptr},
      {missing, PortsFile::kNamed, 0, "the ports file cannot be opened: No such file or directory"},
      {dir.Path(), PortsFile::kNamed, 0, "is a directory"},
      {dir.Path(), PortsFile::kDefault, 0, "is a directory"},
      {fifo, PortsFile::kNamed, 0, "is not a regular file"},
      {"/dev/null", PortsFile::kNamed, 0, "is not a regular file"},
      {big, PortsFile::kNamed, 0, "is larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<SlotConfig> slots{SlotConfig{"stale", "9-9"}};
    std::string error;
    // A null error in the table means the read must succeed. The stale slot has to vanish then
    // too, which is why the missing default file expects zero slots.
    EXPECT_EQ(ReadPortsConfig(c.path, c.kind, slots, error), c.error == nullptr) << error;
    if (c.error == nullptr) {
      EXPECT_EQ(slots.size(), c.slots);
    } else {
      EXPECT_EQ(error.rfind(c.path + ": ", 0), 0U) << "names the file: " << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_TRUE(slots.empty());
    }
  }

  // Through the command line: --config names a file that must be there; --port needs none.
  StationCommandLine line;
  std::string error;
  StationOptions options;
  // Parsing accepts the missing file because it only stores the name. The file is read in
  // StationOptionsFor, so that is where the failure shows.
  ASSERT_TRUE(ParseArgs({"--once", "--config", missing}, line, error)) << error;
  EXPECT_FALSE(StationOptionsFor(line, "00", "h", options, error));
  EXPECT_NE(error.find(missing), std::string::npos) << error;
  ASSERT_TRUE(ParseArgs({"--once", "--config", good}, line, error)) << error;
  ASSERT_TRUE(StationOptionsFor(line, "00", "h", options, error)) << error;
  EXPECT_EQ(options.configured.size(), 2U);
  EXPECT_EQ(options.packagesDir, "") << "the built-in image unless --packages";

  // Keys and trust only with a packages directory; keys beside the ports file unless given.
  ASSERT_TRUE(ParseArgs({"--config", good, "--keys", "/k"}, line, error)) << error;
  // The rule spans two options and is enforced when the options are built, not while parsing, so
  // ParseArgs above succeeds.
  EXPECT_FALSE(StationOptionsFor(line, "00", "h", options, error));
  EXPECT_EQ(error, "--keys goes with --packages");
  ASSERT_TRUE(ParseArgs({"--config", good, "--packages", "/p"}, line, error)) << error;
  ASSERT_TRUE(StationOptionsFor(line, "00", "h", options, error)) << error;
  EXPECT_EQ(options.packagesDir, "/p");
  // The default is the directory of the ports file plus "keys": /x/ports.conf gives /x/keys. The
  // /k of the earlier parse must be gone by now, so this also shows that each parse starts afresh.
  EXPECT_EQ(options.keysDir, good.substr(0, good.rfind('/') + 1) + "keys");
  EXPECT_FALSE(options.trustUnsigned);
}

// A port counts as this machine's when a device sits on it or its hub has that port.
TEST(StationPorts, AbsentPortsAreThoseNeitherDeviceNorHubKnows) {
  TempDir sysfs;
  const std::string devices = sysfs.Path() + "/bus/usb/devices/";
  // The three ways a port can be known: a device directory 3-1.2, port 4 listed under the hub 3-1,
  // and port 1 listed under the root hub of bus 2, which stands for the name 2-1.
  for (const char* path : {"3-1.2", "3-1/3-1:1.0/3-1-port4", "usb2/2-0:1.0/usb2-port1"}) {
    std::filesystem::create_directories(devices + path);
  }
  const std::vector<SlotConfig> slots = {{"device", "3-1.2"},  {"hub port", "3-1.4"}, {"root port", "2-1"},
                                         {"no such", "3-1.5"}, {"no bus", "4-1"},     {"no hub", "3-1.4.1"}};
  // The result keeps the order of the slots. 3-1.4.1 is absent although 3-1.4 exists, because that
  // port has no hub on it to offer a port 1.
  EXPECT_EQ(AbsentPorts(slots, sysfs.Path()), (std::vector<std::string>{"3-1.5", "4-1", "3-1.4.1"}));
  EXPECT_EQ(AbsentPortsNote({slots[0]}, sysfs.Path()), "");
  EXPECT_EQ(AbsentPortsNote({slots[4]}, sysfs.Path()),
            "port 4-1 is not on this machine now; its slot waits for a hub that has it");
  // Several absent ports share one sentence in the plural; the single port above gets the
  // singular, and no absent port gives an empty note.
  EXPECT_EQ(AbsentPortsNote(slots, sysfs.Path()).rfind("ports 3-1.5, 4-1, 3-1.4.1 are not", 0), 0U);
}

TEST(PortBoundPlatform, SeesOnlyItsPort) {
  sim::VirtualClock clock;
  sim::EmulatedHidPlatform bus(clock);
  bus.AddInertInterface(0x1209, 1);
  bus.AddInertInterface(0x1209, 2);
  const auto third = bus.AddInertInterface(0x1209, 3);
  // Moving the third interface onto the first one's port gives the view two entries with a foreign
  // one between them, so filtering has to skip and carry on, not stop at the first mismatch.
  bus.SetPort(third, "1-1");  // a second interface of the first device
  PortBoundPlatform view(bus, "1-1");
  HidEnumeration snapshot;
  ASSERT_TRUE(view.Enumerate(snapshot));
  ASSERT_EQ(snapshot.entries.size(), 2U);
  EXPECT_EQ(snapshot.entries[0].productId, 1);
  EXPECT_EQ(snapshot.entries[1].productId, 3);
  // Index 1 is the interface on the other port, hidden a moment ago. Once broken it must show up,
  // in its place between the two others, because dropping it would make a failed enumeration look
  // like a complete one.
  bus.SetIndexResult(1, InterfaceQuery::kBroken);
  ASSERT_TRUE(view.Enumerate(snapshot));
  ASSERT_EQ(snapshot.entries.size(), 3U) << "a broken enumeration stays broken in the view";
  EXPECT_EQ(snapshot.entries[1].state, InterfaceQuery::kBroken);

  // Interrupted, the view neither reads nor writes; the bus below is left alone for other slots.
  const HidHandle handle = view.Open(snapshot.entries[0].path, OpenMode::kWrite);
  ASSERT_TRUE(IsValidHandle(handle));
  const std::array<std::uint8_t, 65> report{};
  std::array<std::uint8_t, 65> buffer{};
  view.InterruptReads();
  EXPECT_EQ(view.Write(handle, report.data(), report.size()).status, IoStatus::kError);
  EXPECT_EQ(view.Read(handle, buffer.data(), buffer.size(), 0).status, IoStatus::kError);
  // The handle from the view works on the bus directly, which shows that the interruption lives in
  // the view and that the handle itself is still open.
  EXPECT_EQ(bus.Write(handle, report.data(), report.size()).status, IoStatus::kOk);
  // Interruption is not final: after the resume the same handle writes again without being
  // reopened.
  view.ResumeReads();
  EXPECT_EQ(view.Write(handle, report.data(), report.size()).status, IoStatus::kOk);
  view.Close(handle);
}

}  // namespace
}  // namespace torv::test

namespace torv::test {
namespace {

// A slot that failed and then passed on a retry reads OK: the summary tells the last result.
TEST(StationSummary, TellsEachSlotsLastResult) {
  SlotView retried;
  retried.label = "A";
  retried.port = "1-1";
  retried.updatesFailed = 1;
  retried.updatesOk = 1;
  retried.lastOk = true;
  retried.texts = {"Update OK!"};
  // Copied from the retried slot, so it keeps that slot's one failure. Both slots have failed
  // once, and only the last result tells them apart.
  SlotView failed = retried;
  failed.label = "B";
  failed.port = "1-2";
  failed.updatesOk = 0;
  failed.lastOk = false;
  failed.texts = {"Fail to write!!", "Update failed!  Try Again!.."};
  SlotView untouched;
  untouched.label = "C";
  untouched.port = "1-3";
  char* buffer = nullptr;
  std::size_t size = 0;
  // The buffer pointer and size are reliable only after a flush or close, so the stream is closed
  // before the text is read. The memory then belongs to the caller and is released with free.
  FILE* out = open_memstream(&buffer, &size);
  StationState state;
  state.views = {retried, failed, untouched};
  // The totals are set by hand to match the views: 1 + 0 updates passed and 1 + 1 failed. The
  // retried slot's failure still counts here although its own line reads OK.
  state.updatesOk = 1;
  state.updatesFailed = 2;
  PrintStationSummary(out, state);
  std::fclose(out);
  const std::string text(buffer, size);
  std::free(buffer);
  EXPECT_NE(text.find("summary: 1 updated OK, 2 failed, 3 slots"), std::string::npos) << text;
  EXPECT_NE(text.find("  A [1-1]: OK \"Update OK!\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  B [1-2]: FAILED \"Fail to write!!\" \"Update failed!  Try Again!..\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  C [1-3]: no device updated\n"), std::string::npos) << text;
  // One slot is one slot.
  out = open_memstream(&buffer, &size);
  StationState one;
  one.views = {untouched};
  PrintStationSummary(out, one);
  std::fclose(out);
  // Totals that were never set print as 0, and the count of one drops the plural "s". The newline
  // in the expected text ensures nothing follows the word "slot".
  EXPECT_EQ(std::string(buffer, size).rfind("summary: 0 updated OK, 0 failed, 1 slot\n", 0), 0U);
  std::free(buffer);
}

}  // namespace
}  // namespace torv::test

namespace torv::test {
namespace {

TEST(StationDemoCommandLine, TakesTheNamesItsPageIsReachedBy) {
  StationDemoOptions options;
  std::string error;
  ASSERT_TRUE(ParseStationDemoCommandLine(
      {"torv-station-demo", "--listen", "0.0.0.0:8080", "--listen-host", "Demo.Line"}, options, error))
      << error;
  EXPECT_EQ(options.listenHosts, std::vector<std::string>{"demo.line"});
  EXPECT_FALSE(
      ParseStationDemoCommandLine({"torv-station-demo", "--listen-host", "demo.line"}, options, error));
  EXPECT_EQ(error, "--listen-host goes with --listen");
  // "-x" is taken as the value of --listen-host and refused as a name, not reported as an unknown
  // option. --listen is present so that the rule tested above cannot be what fails.
  EXPECT_FALSE(ParseStationDemoCommandLine({"torv-station-demo", "--listen", "8080", "--listen-host", "-x"},
                                           options, error));
  EXPECT_NE(error.find("--listen-host: not a host name"), std::string::npos) << error;
}

// The demo's exit status promises five OK, two failed on the slots it faults and one already
// current, each recorded.
TEST(StationDemoOutcome, IsTheOneTheManualPagePromises) {
  std::map<std::string, DemoSlotOutcome> intended;
  const std::vector<SlotConfig> slots = DemoSlots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Looking up a new label inserts an outcome with zero counts, so each slot starts empty and
    // gets exactly one result below.
    DemoSlotOutcome& outcome = intended[slots[i].label];
    const DemoFault fault = DemoFaultOf(i);
    // The conditional picks a member, not a copy of its value, so the increment lands in the
    // outcome itself. This works only while the three counters have the same type.
    ++(fault == DemoFault::kNone             ? outcome.ok
       : fault == DemoFault::kAlreadyCurrent ? outcome.current
                                             : outcome.failed);
  }
  EXPECT_TRUE(DemoWentAsIntended(intended));
  // With packages, the device on the refused slot is refused, not updated: nothing else will do.
  std::map<std::string, DemoSlotOutcome> withPackages = intended;
  // These initialisers go by member position, so adding or reordering fields of DemoSlotOutcome
  // silently changes what the numbers in this test mean.
  withPackages[DemoRefusedSlot()] = DemoSlotOutcome{0, 0, 0, 1};
  EXPECT_TRUE(DemoWentAsIntended(withPackages, true)) << "the package's image is the built-in one";
  // With packages the last slot may end either way. If the package holds the same image the unit
  // is current and left alone; if it holds another, the unit is updated. Both must be accepted.
  withPackages[slots[7].label] = DemoSlotOutcome{1, 0, 0, 0, 0};
  EXPECT_TRUE(DemoWentAsIntended(withPackages, true)) << "the package's image is another";
  EXPECT_FALSE(DemoWentAsIntended(intended, true)) << "the unit no package is for was updated";
  // The same outcomes without the packages flag must fail, since a refusal is expected only when
  // packages are in use.
  EXPECT_FALSE(DemoWentAsIntended(withPackages, false));
  const std::string faulty = slots[2].label;
  // The cases below rely on slot 2 being faulty and slot 7 being current. Asserting it stops the
  // test if the demo's faults are rearranged, instead of leaving cases that no longer test what
  // their names say.
  ASSERT_EQ(DemoFaultOf(2), DemoFault::kStopsAnswering);
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, DemoSlotOutcome>&)> change;
  };
  ASSERT_EQ(DemoFaultOf(7), DemoFault::kAlreadyCurrent);
  const std::vector<Case> cases = {
      {"the current device was written",
       [&](auto& o) {
         // The very outcome accepted for this slot with packages is wrong without them, where the
         // unit already holds the built-in image.
         o[slots[7].label] = DemoSlotOutcome{1, 0, 0, 0};
       }},
      {"a faulty device passed",
       [&](auto& o) {
         o[faulty] = DemoSlotOutcome{1, 0, 0};
       }},
      {"a good device failed",
       [&](auto& o) {
         o[slots[0].label] = DemoSlotOutcome{0, 1, 0};
       }},
      {"a slot never finished (stopped early)", [&](auto& o) { o.erase(slots[7].label); }},
      {"a record was not written", [&](auto& o) { o[slots[0].label].unrecorded = 1; }},
      {"a device updated twice", [&](auto& o) { o[slots[1].label].ok = 2; }},
      {"a slot that is not the demo's",
       [&](auto& o) {
         // The result itself is a good one, so only the unknown label can cause the rejection: the
         // check must look for extra slots as well as missing ones.
         o["Z9"] = DemoSlotOutcome{1, 0, 0};
       }},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy, so exactly one thing differs from the outcome that passed at
    // the start, and no case can hide behind the damage of an earlier one.
    auto outcomes = intended;
    c.change(outcomes);
    EXPECT_FALSE(DemoWentAsIntended(outcomes)) << c.name;
  }
}

}  // namespace
}  // namespace torv::test
