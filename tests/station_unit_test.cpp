// The station's pieces on their own: digests, records and their log, port names, the command line,
// and the port-bound view of the bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "platform/udev_monitor.h"
#include "sim/emulated_platform.h"
#include "sim/virtual_clock.h"
#include "station/port_bound_platform.h"
#include "station/sha256.h"
#include "station/station.h"
#include "app/station/station_cli.h"
#include "station/update_record.h"
#include "support/station_rig.h"

namespace torv::test {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // Padding adds one marker byte and an 8-byte length to the message, so 55 bytes make 55 + 1 + 8
  // = 64 and fill one block, while 56 make 65 and spill into a second. The long alphabetic input
  // is 56 bytes too, so it also takes the spill path, with varied bytes.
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
  // A million bytes are exactly 15625 blocks of 64, so the padding gets a block of its own after a
  // long chained run. The length, 8000000 bits, needs three bytes of the length field where the
  // short cases need at most two.
  const std::string million(1000000, 'a');
  EXPECT_EQ(Sha256Hex(reinterpret_cast<const std::uint8_t*>(million.data()), million.size()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Fields left unset here are part of the check: serial, chipRev and imageCustomerId must appear as
// null instead of being dropped, and ok and interrupted must read false.
TEST(UpdateRecord, OneLineOfJsonWithEveryField) {
  UpdateRecord record;
  // 1765863859123 ms is day 20438 since the epoch plus 20659.123 s, which is 05:44:19.123 UTC.
  // Adding 6543 ms gives 05:44:25.666, so both the milliseconds and the carry into the seconds
  // show in the output.
  record.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765863859123));
  record.end = record.start + std::chrono::milliseconds(6543);
  record.host = "line-3";
  record.slot = "A \"front\"";
  record.port = "3-1.4";
  record.vendorId = 0x1209;
  record.productId = 0x0006;
  record.identity = "normal firmware";
  record.chipId = 0x1234;
  record.memory = "MTP";
  record.imageSha256 = "ab";
  record.texts = {"USB deivce is NOT found!!", "Update failed!  Try Again!..--"};
  record.version = "1.8.0";
  const std::string line = FormatRecord(record);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  // Fragments are searched for one by one, so the order of the middle fields is left open. The
  // braces in the first and last fragments tie format to the start of the object and version to
  // its end. The texts must come through exactly, double space included.
  for (const char* part :
       {"{\"format\":1,", "\"start\":\"2025-12-16T05:44:19.123Z\"", "\"end\":\"2025-12-16T05:44:25.666Z\"",
        "\"slot\":\"A \\\"front\\\"\"", "\"serial\":null", "\"usb\":\"1209:0006\"",
        "\"chipId\":\"0x00001234\"", "\"chipRev\":null", "\"imageCustomerId\":null",
        "\"texts\":[\"USB deivce is NOT found!!\",\"Update failed!  Try Again!..--\"]", "\"ok\":false",
        "\"interrupted\":false", "\"durationMs\":6543", "\"version\":\"1.8.0\"}"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
  }
  EXPECT_EQ(JsonString("a\\b\x01\x7f\n\xc3\xa9"), "\"a\\\\b\\u0001\\u007f\\n\xc3\xa9\"");
}

TEST(RecordLog, TornLastLineIsEndedAndLaterRecordsStandAlone) {
  TempDir dir;
  // Neither directory exists yet, so Open has to create the whole chain before it can create the
  // file.
  const std::string path = dir.Path() + "/deep/er/updates.jsonl";
  {
    // The inner scope destroys this log before the file is damaged by hand, so the second log
    // starts with no memory of the first and must find the torn line in the file itself.
    RecordLog log;
    std::string error;
    ASSERT_TRUE(log.Open(path, error)) << error;
    ASSERT_TRUE(log.Append("{\"n\":1}\n", error)) << error;
  }
  struct stat info {};
  ASSERT_EQ(stat((dir.Path() + "/deep").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. A directory that Open creates is for its owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  {
    // A power cut in the middle of the second record.
    FILE* file = std::fopen(path.c_str(), "a");
    ASSERT_NE(file, nullptr);
    // No newline is written, which is what makes this line torn. Without repair the next record
    // would be glued to it and both would be unreadable.
    std::fputs("{\"n\":2,\"te", file);
    std::fclose(file);
  }
  RecordLog log;
  std::string error;
  ASSERT_TRUE(log.Open(path, error)) << error;
  ASSERT_TRUE(log.Append("{\"n\":3}\n", error)) << error;
  // The fragment is kept as a line of its own, neither deleted nor completed, so a reader of the
  // log must expect a line that is not valid JSON.
  EXPECT_EQ(ReadLines(path), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2,\"te", "{\"n\":3}"}));
}

TEST(RecordLog, ConcurrentSlotsNeverInterleave) {
  TempDir dir;
  const std::string path = dir.Path() + "/updates.jsonl";
  RecordLog first;
  RecordLog second;  // another program appending to the same file
  std::string error;
  ASSERT_TRUE(first.Open(path, error));
  ASSERT_TRUE(second.Open(path, error));
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      // Even writers share one log object and odd writers the other, four threads each. This
      // covers both threads contending inside one object and two objects contending for one file.
      RecordLog& log = w % 2 == 0 ? first : second;
      const std::string line =
          "{\"writer\":" + std::to_string(w) + ",\"pad\":\"" + std::string(700, 'x') + "\"}\n";
      // Each thread has its own error string, because Append takes it by reference and a shared
      // one would be a data race.
      std::string reason;
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(log.Append(line, reason)) << reason;
    });
  }
  // The threads hold references to both logs and to locals of this test, so they must end before
  // the file is read and before the scope is left.
  for (auto& writer : writers) writer.join();
  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 400U);
  for (const std::string& line : lines) {
    // The writer number is a single digit, so each line has the same length: 21 characters of
    // frame plus 700 of padding, 721 without the newline. A lost or doubled piece changes that
    // length, and 8 x 50 appends must give 400 lines.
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
  // The target exists, so a refusal cannot be put down to a dangling link.
  ASSERT_EQ(symlink("/etc/passwd", link.c_str()), 0);
  EXPECT_FALSE(log.Open(link, error)) << "a symbolic link is not followed";
  // The same object has been through three refused opens. It must be left closed, so that Append
  // reports failure instead of claiming a record was kept.
  EXPECT_FALSE(log.Append("{}\n", error));
}

TEST(StationPorts, NamesAndOrder) {
  // A port name is a bus number, a dash, and port numbers joined by dots, one for each hub level.
  // The bad names include a root hub (usb1) and an interface (1-1:1.0), which sit beside real port
  // names in sysfs paths.
  for (const char* good : {"1-1", "3-1.4", "12-3.4.2", "1-10"}) EXPECT_TRUE(IsPortName(good)) << good;
  for (const char* bad :
       {"", "usb1", "1-", "-1", "1-1:1.0", "1-1.", "1--1", "1-1..2", "a-1", "1-1/../x", "1-1 "}) {
    EXPECT_FALSE(IsPortName(bad)) << bad;
  }
  std::vector<std::string> ports = {"1-10", "2-1", "1-2", "1-1.2", "1-1", "1-1.10", "1-1.9"};
  std::sort(ports.begin(), ports.end(), PortLess);
  // Numbers compare by value, so 1-1.9 comes before 1-1.10 and 1-2 before 1-10, where plain text
  // order would reverse them. A hub's port comes before the ports behind it.
  EXPECT_EQ(ports, (std::vector<std::string>{"1-1", "1-1.2", "1-1.9", "1-1.10", "1-2", "1-10", "2-1"}));

  struct Case {
    const char* devpath;
    const char* port;
  };
  // The expected answer is the deepest path component that is a port name: 3-1/3-1.4 gives 3-1.4,
  // and the interface part 1-1:1.0 is passed over in favour of 1-1. A path without one, such as a
  // virtual uhid device, gives an empty string.
  for (const Case& c :
       {Case{"/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/0003:1209:0006.0001/hidraw/hidraw0", "1-1"},
        Case{"/devices/platform/dummy_hcd.0/usb3/3-1/3-1.4", "3-1.4"},
        Case{"/devices/virtual/misc/uhid/0003:1209:0006.0002/hidraw/hidraw1", ""},
        Case{"/devices/pci0000:00/usb1", ""}, Case{"", ""}}) {
    EXPECT_EQ(PortFromDevpath(c.devpath), c.port) << c.devpath;
  }
}

TEST(StationCommandLineParse, OptionsAndMistakes) {
  // The arguments are taken by value because argv needs mutable characters. The program name goes
  // in first: inserting after the pointers were collected could move the strings and leave argv
  // dangling.
  const auto parse = [](std::vector<std::string> args, StationCommandLine& line, std::string& error) {
    args.insert(args.begin(), "torv-station");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    return ParseStationCommandLine(static_cast<int>(argv.size()), argv.data(), line, error);
  };
  StationCommandLine line;
  std::string error;
  // Both spellings of an option are covered. In --port=B 2=1-2.3 the first equals sign ends the
  // option name and the next one splits the label, which may hold a space, from the port.
  ASSERT_TRUE(
      parse({"--headless", "--port", "A=1-1", "--port=B 2=1-2.3", "--settle-ms", "250", "--update-present"},
            line, error))
      << error;
  EXPECT_EQ(line.mode, StationCommandLine::Mode::kHeadless);
  ASSERT_EQ(line.ports.size(), 2U);
  EXPECT_EQ(line.ports[1].label, "B 2");
  EXPECT_EQ(line.ports[1].port, "1-2.3");
  EXPECT_EQ(line.settleMs, 250U);
  EXPECT_TRUE(line.updatePresent);
  // Labels and ports must each be unique, since two slots may share neither. Numbers must be
  // consumed whole, so 9x is refused instead of being read as 9.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--once", "--headless"},
                                             {"--port", "A"},
                                             {"--port", "=1-1"},
                                             {"--port", "A=1-1", "--port", "A=1-2"},
                                             {"--port", "A=1-1", "--port", "B=1-1"},
                                             {"--settle-ms", "-1"},
                                             {"--settle-ms", "9x"},
                                             {"--bogus"},
                                             {"stray"},
                                             {"--port", std::string(40, 'L') + "=1-1"},
                                             {"--port", "A\tB=1-1"}}) {
    EXPECT_FALSE(parse(bad, line, error)) << bad.front();
    EXPECT_FALSE(error.empty());
  }
}

TEST(StationCommandLineParse, PortsFile) {
  TempDir dir;
  const std::string path = dir.Path() + "/ports.conf";
  {
    // The scope closes the stream, which flushes the text to disk before the file is read back.
    std::ofstream file(path);
    file << "# bench 3\n\n  left = 1-1  \nright=1-2\r\n";
  }
  std::vector<SlotConfig> slots;
  std::string error;
  ASSERT_TRUE(ReadPortsConfig(path, slots, error)) << error;
  ASSERT_EQ(slots.size(), 2U);
  EXPECT_EQ(slots[0].label, "left");
  EXPECT_EQ(slots[0].port, "1-1");
  EXPECT_EQ(slots[1].label, "right");
  EXPECT_EQ(slots[1].port, "1-2");
  // A missing file is no error and means no slots. The vector still holds the two slots from
  // before, so this also shows that the call empties it.
  EXPECT_TRUE(ReadPortsConfig(dir.Path() + "/missing.conf", slots, error));
  EXPECT_TRUE(slots.empty());
  {
    std::ofstream file(path);
    file << "A=1-1\nB=usb2\n";
  }
  EXPECT_FALSE(ReadPortsConfig(path, slots, error));
  // The message carries the line number: the first line is good, and usb2 on the second is no port
  // name.
  EXPECT_NE(error.find(":2:"), std::string::npos) << error;
}

TEST(PortBoundPlatform, SeesOnlyItsPort) {
  sim::VirtualClock clock;
  sim::EmulatedHidPlatform bus(clock);
  bus.AddInertInterface(0x1209, 1);
  bus.AddInertInterface(0x1209, 2);
  const auto third = bus.AddInertInterface(0x1209, 3);
  bus.SetPort(third, "1-1");  // a second interface of the first device
  PortBoundPlatform view(bus, "1-1");
  HidEnumeration snapshot;
  ASSERT_TRUE(view.Enumerate(snapshot));
  ASSERT_EQ(snapshot.entries.size(), 2U);
  EXPECT_EQ(snapshot.entries[0].productId, 1);
  EXPECT_EQ(snapshot.entries[1].productId, 3);
  // Index 1 is the interface with product 2, which is on another port. The view passes its broken
  // entry on anyway, between products 1 and 3, so a caller cannot mistake a failed enumeration for
  // a complete one.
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
  // The handle opened through the view also works on the bus directly, which shows that the
  // interruption is held in the view and the device is still open.
  EXPECT_EQ(bus.Write(handle, report.data(), report.size()).status, IoStatus::kOk);
  // Resuming lifts the block on writes as well as reads, and the handle stays usable without being
  // opened again.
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
  // The copy keeps updatesFailed at 1, so this slot counts one failure and no success.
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
  // The stream sets buffer and size when it is flushed or closed, so they are read only after
  // fclose. The memory then belongs to the test, which copies it into a string before freeing it.
  FILE* out = open_memstream(&buffer, &size);
  PrintStationSummary(out, {retried, failed, untouched});
  std::fclose(out);
  const std::string text(buffer, size);
  std::free(buffer);
  // The headline adds up updates, not slots: OK is 1 + 0 + 0 = 1 and failed is 1 + 1 + 0 = 2. Slot
  // A therefore counts in both totals, while its own line below shows only its last result.
  EXPECT_NE(text.find("summary: 1 updated OK, 2 failed, 3 slots"), std::string::npos) << text;
  EXPECT_NE(text.find("  A [1-1]: OK \"Update OK!\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  B [1-2]: FAILED \"Fail to write!!\" \"Update failed!  Try Again!..\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  C [1-3]: no device updated\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace torv::test
