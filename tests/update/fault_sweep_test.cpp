// The single-fault sweep: an MTP update from normal firmware and an I2C update, each run once per
// command position of a clean update and per fault kind, with that one fault injected at that
// command. After every run the tool's promise is checked:
//  - "Update OK!" was shown if and only if the device's bytes 0..20479 equal the working image;
//  - the image's 8 header bytes never stand over a body that differs;
//  - the Update button is enabled, the link is closed (see LinkSettled), the run took bounded
//    virtual time, and every box is a known text in an order the update flow allows;
//  - an unplugged device: the first failure box comes within one read time-out of the unplug, and
//    once the device is back the next Update succeeds.
// By default a sample of the positions runs (every command outside the page loops, the loops'
// ends and a stride through them). TORV_FAULT_SWEEP=full runs every position; CI does that in its
// release tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "support/engine_bench.h"
#include "torv/identifiers.h"
#include "update/messages.h"

namespace torv::test {
namespace {

using sim::FaultAction;
using sim::FaultRule;

enum class Path { kMtp, kI2c };
enum class Kind { kNoAnswer, kShortAnswer, kStaleFlood, kUnplug, kCorruptStored };
constexpr Kind kKinds[] = {Kind::kNoAnswer, Kind::kShortAnswer, Kind::kStaleFlood, Kind::kUnplug,
                           Kind::kCorruptStored};

const char* NameOf(Kind kind) {
  switch (kind) {
    case Kind::kNoAnswer: return "no answer";
    case Kind::kShortAnswer: return "short answer";
    case Kind::kStaleFlood: return "stale flood";
    case Kind::kUnplug: return "unplug";
    case Kind::kCorruptStored: return "corrupt stored byte";
  }
  return "?";
}

bool FullSweep() {
  const char* mode = std::getenv("TORV_FAULT_SWEEP");
  return mode != nullptr && std::string(mode) == "full";
}

// One command of the clean run, as far as the sweep needs it.
struct CleanCommand {
  std::uint8_t opcode = 0;
  std::uint16_t address = 0;  // I2C or MTP data address
  std::uint8_t length = 0;    // I2C or MTP data length
  bool dataForm = false;      // an I2C or MTP data transfer
  bool restart = false;
};

struct CleanRun {
  std::vector<CleanCommand> commands;
  std::uint64_t durationMs = 0;
  std::size_t restartIndex = SIZE_MAX;
  // First command of the header phase (the write mode before the MTP header, the first I2C header
  // piece). A fault from here on may hit a write that took effect but whose confirmation is lost:
  // the device then holds the image and the tool, unable to verify it, calls it failed.
  std::size_t headerPhase = SIZE_MAX;
};

void SelectPath(EngineBench& bench, Path path) {
  if (path == Path::kI2c) {
    bench.dialog.SetChecked(IDC_MTP, false);
    bench.dialog.SetChecked(IDC_I2C, true);
  }
}

CleanRun RunClean(Path path) {
  EngineBench bench;
  bench.Start();
  SelectPath(bench, path);
  const std::uint64_t start = bench.clock.NowMs();
  EXPECT_TRUE(bench.Update());
  EXPECT_EQ(bench.dialog.MessageTexts(), std::vector<std::string>{std::string(msg::UPDATE_OK)});
  CleanRun run;
  run.durationMs = bench.clock.NowMs() - start;
  for (const auto& e : bench.device.GetTranscript().Outputs()) {
    CleanCommand c;
    c.opcode = e.Opcode();
    c.dataForm = c.opcode == OP_I2C_READ || c.opcode == OP_I2C_WRITE || c.opcode == OP_MTP_READ || c.opcode == OP_MTP_WRITE;
    c.address = static_cast<std::uint16_t>((e.Byte(5) & (c.opcode == OP_MTP_READ || c.opcode == OP_MTP_WRITE ? 0x7F : 0xFF)) << 8 | e.Byte(6));
    c.length = e.Byte(7);
    c.restart = c.opcode == OP_CONTROL && e.Byte(3) == CONTROL_RESTART;
    if (c.restart) run.restartIndex = run.commands.size();
    run.commands.push_back(c);
  }
  for (std::size_t i = run.commands.size(); i-- > 0;) {
    const CleanCommand& c = run.commands[i];
    if ((c.opcode == OP_I2C_WRITE || c.opcode == OP_MTP_WRITE) && c.address == 5 && c.length == 3) {
      run.headerPhase = c.opcode == OP_MTP_WRITE ? i - 2 : i;  // MTP: clear mode and write mode first
      break;
    }
  }
  EXPECT_NE(run.headerPhase, SIZE_MAX);
  return run;
}

// The sample of the default run: every command that is not a full page or chunk of a body loop,
// each loop's first and last two, and a stride through the loops that shifts with the fault kind.
bool Sampled(const CleanCommand& c, Kind kind) {
  if (!c.dataForm || c.length != 8) return true;
  if (c.address <= 8 || c.address >= IMAGE_SIZE - 16) return true;
  return (c.address / 8) % 211 == static_cast<unsigned>(kind) * 41;
}

std::uint16_t ShortLength(std::uint8_t opcode) {
  const bool registerAccess = opcode == OP_REG_READ || opcode == OP_REG_WRITE;
  return static_cast<std::uint16_t>((registerAccess ? REGISTER_ANSWER_MIN : TRANSFER_ANSWER_MIN) - 1);
}

std::uint32_t ReadLimitOf(std::uint8_t opcode) {
  if (opcode == OP_REG_READ || opcode == OP_REG_WRITE) return REGISTER_READ_LIMIT;
  if (opcode == OP_I2C_READ || opcode == OP_I2C_WRITE) return I2C_READ_LIMIT;
  return MTP_READ_LIMIT;  // MTP transfers, and the reports that expect no answer
}

// The fault of `kind` at command `index`; false when the kind has nothing to act on there (a
// stored byte can only be corrupted by a command that stores one).
bool MakeFault(Kind kind, std::size_t index, const CleanCommand& c, Path path, FaultAction& action) {
  switch (kind) {
    case Kind::kNoAnswer: action = sim::DropAnswer(); return true;
    case Kind::kShortAnswer: action = sim::ShortAnswer(ShortLength(c.opcode)); return true;
    case Kind::kStaleFlood: action = sim::StaleInstead(ReadLimitOf(c.opcode)); return true;
    case Kind::kUnplug: action = sim::UnplugDevice(); return true;
    case Kind::kCorruptStored: {
      const bool stores = path == Path::kMtp ? c.opcode == OP_MTP_WRITE : c.opcode == OP_I2C_WRITE;
      if (!stores || c.length == 0) return false;
      const auto at = static_cast<std::uint16_t>(c.address + index % c.length);
      action = sim::CorruptByte(path == Path::kMtp ? sim::MemoryKind::kMtp : sim::MemoryKind::kEeprom, at, 0x01);
      return true;
    }
  }
  return false;
}

// Every box as one letter, so that the allowed orders are short regular expressions. A box that is
// not one of the tool's texts with its own caption and icon becomes '?', which no order allows.
char Letter(const ShownMessage& m) {
  struct Known {
    std::string_view text;
    std::string_view caption;
    MessageIcon icon;
    char letter;
  };
  static const Known kKnown[] = {
      {msg::DEVICE_NOT_FOUND, msg::CAPTION_WRITE_EEPROM_1, MessageIcon::kError, 'N'},
      {msg::DEVICE_NOT_FOUND, msg::CAPTION_WRITE_EEPROM, MessageIcon::kError, 'N'},
      {msg::DEVICE_CANT_BE_WRITTEN, msg::CAPTION_UPDATER_DOTS, MessageIcon::kError, 'C'},
      {msg::EEPROM_CANT_BE_WRITTEN, msg::CAPTION_WRITE_EEPROM_STARS, MessageIcon::kError, 'P'},
      {msg::CHIP_ID_UNREAD, {}, MessageIcon::kNone, 'I'},
      {msg::CHIP_MISMATCH, {}, MessageIcon::kNone, 'M'},
      {msg::CHIP_REV_UNREAD, {}, MessageIcon::kNone, 'R'},
      {msg::ERASE_FAILED, {}, MessageIcon::kNone, 'E'},
      {msg::BLANK_CHECK_FAILED, {}, MessageIcon::kNone, 'B'},
      {msg::SECOND_ROUND_FAILED, {}, MessageIcon::kNone, 'S'},
      {msg::MTP_WRITE_FAILED, msg::CAPTION_UPDATER, MessageIcon::kError, 'w'},
      {msg::MTP_READ_FAILED, msg::CAPTION_UPDATER, MessageIcon::kError, 'r'},
      {msg::EEPROM_WRITE_FAILED, msg::CAPTION_WRITE_EEPROM, MessageIcon::kError, 'x'},
      {msg::EEPROM_READ_FAILED, msg::CAPTION_READ_EEPROM, MessageIcon::kError, 'y'},
      {msg::WRITE_FAILED, {}, MessageIcon::kNone, 'W'},
      {msg::READ_BACK_FAILED, {}, MessageIcon::kNone, 'K'},
      {msg::VERIFY_FAILED, {}, MessageIcon::kNone, 'V'},
      {msg::EEPROM_HEADER_FAILED, {}, MessageIcon::kNone, 'H'},
      {msg::UPDATE_OK, {}, MessageIcon::kNone, 'O'},
  };
  for (const Known& k : kKnown) {
    if (m.text == k.text && m.caption == k.caption && m.icon == k.icon) return k.letter;
  }
  return '?';
}

// Every order `prefix + tail` with prefix and tail from the lists, plus the `whole` orders.
std::set<std::string> Orders(std::vector<std::string> whole, const std::vector<std::string>& prefixes,
                             const std::vector<std::string>& tails) {
  std::set<std::string> orders(whole.begin(), whole.end());
  for (const std::string& prefix : prefixes) {
    for (const std::string& tail : tails) orders.insert(prefix + tail);
  }
  return orders;
}

// The orders the update flow allows, one tail per place where an update can end.
// MTP: the dialog thread's chip check (after "not found" when no device answers) ends it at once.
// Otherwise a prepare-for-write that could not be sent or connect may come first (the update goes
// on), then the end: the first erase round (after "not found" when the erase cannot connect), the
// first blank check, the second round, a restart that cannot connect, or the worker's outcome: its
// chip check, the body write, the read-back, the compare and header, or OK.
const std::set<std::string> kMtpOrders =
    Orders({"I", "M", "R", "NI", "NM", "NR"}, {"", "C", "N"},
           {"E", "NE", "B", "S", "N", "I", "M", "R", "NI", "NM", "NR", "wW", "rK", "V", "O"});
// I2C: a prepare-for-write that fails ends it at once. Otherwise a write-enable that fails may
// come first (it goes on), then the connection, or the worker's outcome: its chip check, the header
// invalidation, the body write, the read-back, the compare, the header, or OK.
const std::set<std::string> kI2cOrders =
    Orders({"N", "C"}, {"", "P", "N"}, {"N", "I", "M", "R", "NI", "NM", "NR", "W", "xW", "yK", "V", "H", "O"});

struct Tally {
  int runs = 0;
  int held = 0;
  int notApplicable = 0;
  std::map<std::string, int> endings;  // box letters -> runs
  std::uint64_t longestUnplugToBoxMs = 0;
  std::uint64_t longestOverrunMs = 0;
  int markerOverOtherHeaderBytes = 0;  // image marker stands, header bytes 5..7 differ
  int goodImageCalledBad = 0;          // confirmation of the header phase lost
};

// The link is closed once the worker has finished an update. An update that ended on the dialog
// thread leaves the link as it was; it must then be on a device that is still there, never on one
// that is gone.
bool LinkSettled(EngineBench& bench) {
  const DeviceLink& link = bench.engine.m_link;
  if (!link.connected) return !IsValidHandle(link.hRead) && !IsValidHandle(link.hWrite);
  return bench.platform.IsPlugged(bench.slot) && !bench.engine.m_workerOwnsLink.Load();
}

void SweepOne(Path path, const CleanRun& clean, std::size_t index, Kind kind, Tally& tally) {
  const CleanCommand& c = clean.commands[index];
  FaultAction action;
  if (!MakeFault(kind, index, c, path, action)) {
    ++tally.notApplicable;
    return;
  }
  SCOPED_TRACE(testing::Message() << (path == Path::kMtp ? "MTP" : "I2C") << " command " << index << " (opcode 0x"
                                  << std::hex << int{c.opcode} << std::dec << " at " << c.address << "), "
                                  << NameOf(kind));
  ++tally.runs;
  const int failuresBefore = testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();

  EngineBench bench;
  bench.device.GetTranscript().SetEnabled(false);
  bench.clock.SetRecording(false);
  bench.Start();
  SelectPath(bench, path);
  std::atomic<std::uint64_t> faultAtMs{0};
  std::atomic<std::uint64_t> firstBoxMs{0};
  FaultRule rule;
  rule.commandIndex = index;
  rule.predicate = [&](const sim::Command&) {
    faultAtMs = bench.clock.NowMs();
    return true;
  };
  rule.action = action;
  bench.device.AddFaultRule(rule);
  // Linux would drop a short report before we see it, which is the no-answer case; delivered, it
  // tests our own answer-length rules.
  if (kind == Kind::kShortAnswer) bench.platform.SetShortReports(sim::ShortReports::kDeliver);
  bench.dialog.OnMessage([&](const ShownMessage&) {
    std::uint64_t none = 0;
    firstBoxMs.compare_exchange_strong(none, bench.clock.NowMs() + 1);  // +1: 0 means no box yet
  });

  const std::uint64_t start = bench.clock.NowMs();
  ASSERT_TRUE(bench.Update()) << "the Update button never came back";
  const std::uint64_t took = bench.clock.NowMs() - start;

  const auto stored = path == Path::kMtp ? bench.MtpBytes() : bench.EepromBytes();
  const auto image = bench.ImageBytes();
  std::string letters;
  for (const ShownMessage& m : bench.dialog.Messages()) letters += Letter(m);
  const bool saidOk = letters.find('O') != std::string::npos;
  ++tally.endings[letters];

  // Never a failed update called good. The other way round only where the fault can have hidden a
  // write that took effect: the safe way.
  if (saidOk) {
    EXPECT_EQ(stored, image) << "boxes " << letters;
  }
  if (!saidOk && stored == image) {
    EXPECT_GE(index, clean.headerPhase) << "a good image called bad, boxes " << letters;
    ++tally.goodImageCalledBad;
  }
  const bool headerIsImages = std::equal(image.begin(), image.begin() + HEADER_SIZE, stored.begin());
  if (headerIsImages) {
    EXPECT_TRUE(std::equal(image.begin() + HEADER_SIZE, image.end(), stored.begin() + HEADER_SIZE))
        << "the image's header over a body that differs";
  } else if (std::equal(image.begin(), image.begin() + 5, stored.begin())) {
    ++tally.markerOverOtherHeaderBytes;
  }
  EXPECT_TRUE(bench.dialog.Enabled(IDC_UPDATE));
  EXPECT_TRUE(LinkSettled(bench)) << "connected " << bench.engine.m_link.connected;
  EXPECT_EQ((path == Path::kMtp ? kMtpOrders : kI2cOrders).count(letters), 1U) << "boxes " << letters;
  const std::uint64_t bound = clean.durationMs + READ_TIMEOUT_MS + REENUM_PERIOD_MS;
  EXPECT_LE(took, bound);
  if (took > clean.durationMs) tally.longestOverrunMs = std::max(tally.longestOverrunMs, took - clean.durationMs);

  if (kind == Kind::kUnplug) {
    // The failure of the step that lost the device shows within one read time-out; only an unplug
    // at the restart itself waits out the re-enumeration timer first.
    ASSERT_NE(firstBoxMs.load(), 0U) << "no box after the unplug";
    const std::uint64_t toBox = firstBoxMs.load() - 1 - faultAtMs.load();
    EXPECT_LE(toBox, index == clean.restartIndex ? REENUM_PERIOD_MS + READ_TIMEOUT_MS : READ_TIMEOUT_MS);
    if (index != clean.restartIndex) tally.longestUnplugToBoxMs = std::max(tally.longestUnplugToBoxMs, toBox);

    // The device comes back (the arrival is probed, as the dialog does it) and the next Update works.
    bench.device.ClearFaultRules();
    bench.platform.Plug(bench.slot);
    bench.RunProbes();
    bench.dialog.ClearRecords();
    bench.dialog.OnMessage(nullptr);
    ASSERT_TRUE(bench.Update());
    EXPECT_EQ(bench.dialog.MessageTexts(), std::vector<std::string>{std::string(msg::UPDATE_OK)});
    EXPECT_EQ(path == Path::kMtp ? bench.MtpBytes() : bench.EepromBytes(), bench.ImageBytes());
  }

  if (testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == failuresBefore) {
    ++tally.held;
  }
}

void Sweep(Path path) {
  const CleanRun clean = RunClean(path);
  ASSERT_GT(clean.commands.size(), 5000U);
  const bool full = FullSweep();
  Tally tally;
  for (std::size_t index = 0; index < clean.commands.size(); ++index) {
    for (const Kind kind : kKinds) {
      if (!full && !Sampled(clean.commands[index], kind)) continue;
      SweepOne(path, clean, index, kind, tally);
    }
    // One broken position is enough to look at; a thousand copies of it are not.
    if (tally.runs - tally.held > 20) break;
  }
  std::printf("%s sweep (%s): %zu positions, %d runs, %d held, %d not applicable; longest unplug-to-box %llu ms;"
              " longest overrun %llu ms; marker over other header bytes %d; good image called bad %d\n",
              path == Path::kMtp ? "MTP" : "I2C", full ? "full" : "sampled", clean.commands.size(), tally.runs,
              tally.held, tally.notApplicable, static_cast<unsigned long long>(tally.longestUnplugToBoxMs),
              static_cast<unsigned long long>(tally.longestOverrunMs), tally.markerOverOtherHeaderBytes,
              tally.goodImageCalledBad);
  for (const auto& [letters, count] : tally.endings) std::printf("  boxes %-6s %d\n", letters.c_str(), count);
  EXPECT_EQ(tally.held, tally.runs);
}

TEST(FaultSweep, MtpUpdateFromNormalFirmware) { Sweep(Path::kMtp); }

TEST(FaultSweep, I2cUpdateFromNormalFirmware) { Sweep(Path::kI2c); }

// Found by the sweep: with the device gone just before the restart report, nothing comes back,
// yet the update sat in the re-enumeration wait for the timer's 10 s before showing anything.
TEST(FaultSweepFindings, DeviceGoneBeforeTheRestartIsReportedWithinOneReadTimeOut) {
  const CleanRun clean = RunClean(Path::kMtp);
  ASSERT_NE(clean.restartIndex, SIZE_MAX);
  EngineBench bench;
  bench.Start();
  std::atomic<std::uint64_t> unpluggedAt{0};
  std::atomic<std::uint64_t> firstBoxAt{0};
  FaultRule rule;
  rule.commandIndex = clean.restartIndex - 1;
  rule.predicate = [&](const sim::Command&) {
    unpluggedAt = bench.clock.NowMs();
    return true;
  };
  rule.action = sim::UnplugDevice();
  bench.device.AddFaultRule(rule);
  bench.dialog.OnMessage([&](const ShownMessage&) {
    std::uint64_t none = 0;
    firstBoxAt.compare_exchange_strong(none, bench.clock.NowMs());
  });
  ASSERT_TRUE(bench.Update());
  const std::vector<ShownMessage> expected{
      {std::string(msg::DEVICE_NOT_FOUND), std::string(msg::CAPTION_WRITE_EEPROM_1), MessageIcon::kError},
      {std::string(msg::CHIP_ID_UNREAD), "", MessageIcon::kNone}};
  EXPECT_EQ(bench.dialog.Messages(), expected);
  EXPECT_LE(firstBoxAt.load() - unpluggedAt.load(), READ_TIMEOUT_MS);
  const auto timers = bench.dialog.TimerLog();
  EXPECT_EQ(std::count(timers.begin(), timers.end(), "start 6060 10000"), 0);
  EXPECT_EQ(bench.device.RestartCount(), 0U);

  bench.device.ClearFaultRules();
  bench.platform.Plug(bench.slot);
  bench.RunProbes();
  bench.dialog.ClearRecords();
  bench.dialog.OnMessage(nullptr);
  ASSERT_TRUE(bench.Update());
  EXPECT_EQ(bench.dialog.MessageTexts(), std::vector<std::string>{std::string(msg::UPDATE_OK)});
  EXPECT_EQ(bench.MtpBytes(), bench.ImageBytes());
}

// Shutdown used to leave a worker that waits for an answer to sit out its read time-out, once per
// command it still tried (the chip check alone reads three registers), and the engine's destructor
// joined it for all that time. On real time: the engine now interrupts the platform's reads.
TEST(FaultSweepFindings, ShutdownInterruptsAWorkerWaitingForAnAnswer) {
  RealClock clock;
  sim::DeviceOptions options;
  options.identity = sim::Identity::kUpdateModeA;
  sim::EmulatedDevice device(options);
  sim::EmulatedHidPlatform platform(clock);
  platform.AttachDevice(device);
  RecordingDialog dialog;
  dialog.SetChecked(IDC_MTP, false);
  dialog.SetChecked(IDC_I2C, true);
  std::atomic<bool> silent{false};
  // From the worker's chip check on, the device answers nothing.
  device.AddFaultRule(sim::When(
      [&silent](const sim::Command& c) {
        if (c.Opcode() == OP_REG_READ && c.RegisterAddress() == REG_CHIP_ID_0) silent = true;
        return silent.load();
      },
      sim::DropAnswer(), sim::kForever));
  auto engine = std::make_unique<UpdateEngine>(platform, clock, dialog);
  engine->InitializeContext(DEFAULT_CUSTOMER_ID);
  engine->ProbeUpdateMode();
  engine->OnUpdate();  // the I2C preparation on this thread, then the worker takes over
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!silent.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(silent.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // inside its 5000 ms wait now

  const auto start = std::chrono::steady_clock::now();
  engine->ShutdownEngine();
  EXPECT_TRUE(engine->m_workerStopped.Load());
  engine.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The worker still ended its update the usual way.
  EXPECT_EQ(dialog.MessageTexts(), std::vector<std::string>{std::string(msg::CHIP_ID_UNREAD)});

  // Reads work again for the next engine on the same platform.
  device.ClearFaultRules();
  UpdateEngine next(platform, clock, dialog);
  next.InitializeContext(DEFAULT_CUSTOMER_ID);
  std::uint32_t id = 0;
  EXPECT_EQ(next.ReadChipId(&id), S_OK);
  EXPECT_EQ(id, EXPECTED_CHIP_ID);
}

}  // namespace
}  // namespace torv::test
