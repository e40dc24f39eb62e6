// Whole updates on the emulator: the Update command on the dialog thread, the worker, both
// memories, and every failure text from one injected fault.
#include <gtest/gtest.h>

#include <array>

#include "image/embedded_image.h"
#include "support/engine_bench.h"
#include "torv/identifiers.h"
#include "update/messages.h"

namespace torv::test {
namespace {

using sim::DeviceOptions;
using sim::FaultKind;
using sim::FaultRule;
using sim::Identity;

// One output report as the protocol defines it: opcode, tag and host bytes 3..7.
struct Report {
  std::uint8_t opcode;
  std::uint8_t tag;
  // Index i holds host byte 3 + i. In memory commands the address therefore sits in fields[2] and
  // fields[3] (host bytes 5 and 6) and the length in fields[4] (host byte 7), which are the
  // positions IsAt and the write checks read.
  std::array<std::uint8_t, 5> fields;
  // The tag takes part in the comparison, so a repeated, skipped or extra report shows up as a
  // mismatch even when its payload is right.
  bool operator==(const Report&) const = default;
};

// gtest finds this operator by argument lookup and uses it to print a mismatching report in
// readable form instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Report& r) {
  char text[64];
  std::snprintf(text, sizeof text, "op %02X tag %3u [%02X %02X %02X %02X %02X]", r.opcode, r.tag, r.fields[0],
                r.fields[1], r.fields[2], r.fields[3], r.fields[4]);
  return os << text;
}

// Builds the report sequence an update must send, tagging as the running counter does.
class ExpectedTraffic {
 public:
  // Order matters: the full-update test compares this list with the transcript position by
  // position.
  std::vector<Report> reports;

  // Register addresses go out low byte first in host bytes 4..7, with byte 3 zero. This is the
  // opposite order to the memory addresses in MtpData.
  void RegRead(std::uint32_t address) { Tagged(OP_REG_READ, {0, B(address, 0), B(address, 1), B(address, 2), B(address, 3)}); }
  // Covers the register address alone. The value written lies outside host bytes 3..7, so a wrong
  // value would not be noticed here.
  void RegWrite(std::uint32_t address) { Tagged(OP_REG_WRITE, {0, B(address, 0), B(address, 1), B(address, 2), B(address, 3)}); }
  void ClearMode() { Tagged(OP_MTP_MODE, {0, 0, 0, 0, 0}); }
  // The mode is split into nibbles, low one first: 0x42 becomes 02 04 in host bytes 3 and 4.
  // IsMode puts the two halves together again.
  void Mode(std::uint8_t mode) { Tagged(OP_MTP_MODE, {static_cast<std::uint8_t>(mode & 0xF), static_cast<std::uint8_t>(mode >> 4), 0, 0, 0}); }
  // Memory addresses go out high byte first: 8192 (0x2000) becomes 20 00 in host bytes 5 and 6.
  void MtpData(std::uint8_t opcode, std::uint16_t address, std::uint8_t length) {
    Tagged(opcode, {0, 0, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address), length});
  }
  void I2c(std::uint8_t opcode, std::uint16_t address, std::uint8_t length) {
    const std::uint8_t control = opcode == OP_I2C_READ ? I2C_CONTROL_READ : I2C_CONTROL_WRITE;
    Tagged(opcode, {control, I2C_DEVICE_ADDRESS, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address), length});
  }
  // These two reports carry a fixed tag and bypass Tagged, so the running counter does not move.
  // Sending them through Tagged would shift the expected tag of all later reports by two.
  void PrepareForWrite() {
    for (int i = 0; i < 2; ++i) reports.push_back({OP_CONTROL, CONTROL_CD_TAG, {CONTROL_PREPARE_WRITE, 0, 0, 0, 0}});
  }
  void Restart() { Tagged(OP_CONTROL, {CONTROL_RESTART, 0, 0, 0, 0}); }

  // The register order is part of the expectation. The dialog thread makes this check before it
  // touches the device's memory, and the worker repeats it after the restart.
  void CheckChip() {
    for (const std::uint32_t reg : {REG_CHIP_ID_0, REG_CHIP_ID_1, REG_CHIP_ID, REG_CHIP_REV}) RegRead(reg);
  }
  // One erase round, 16 reports: the control register is written and read back, four erase modes
  // follow with a clear before each, and then two 8-byte samples at 0 and 8192 are read in mode
  // 0x01. A full update from normal firmware runs this twice.
  void EraseAndBlankCheck() {
    RegWrite(REG_MTP_CONTROL);
    RegRead(REG_MTP_CONTROL);
    for (const int mode : {0x12, 0x22, 0x42, 0x82}) {
      ClearMode();
      Mode(static_cast<std::uint8_t>(mode));
    }
    ClearMode();
    // The repeated clear is expected traffic, not a slip: dropping it would move all later reports
    // and tags by one.
    ClearMode();
    Mode(0x01);
    MtpData(OP_MTP_READ, 0, 8);
    MtpData(OP_MTP_READ, 8192, 8);
    ClearMode();
  }
  // What the worker sends after the chip is back: the body, a read-back of the whole image, and
  // the header last. Until those last two writes page 0 stays unwritten, so an interrupted update
  // leaves no header over a partial body.
  void MtpWorker() {
    CheckChip();
    ClearMode();
    Mode(0x04);
    // Goes from the top page down and stops at 8, leaving out page 0. With a 20480-byte image that
    // is 20472, 20464, ..., 8, or 2559 pages.
    for (int address = IMAGE_SIZE - 8; address >= 8; address -= 8) MtpData(OP_MTP_WRITE, static_cast<std::uint16_t>(address), 8);
    ClearMode();
    ClearMode();
    Mode(0x01);
    // Reads all 2560 pages, page 0 included, although its header has not been written yet at this
    // point.
    for (std::uint16_t address = 0; address < IMAGE_SIZE; address += 8) MtpData(OP_MTP_READ, address, 8);
    ClearMode();
    ClearMode();
    ClearMode();
    Mode(0x04);
    // Page 0 goes out in two pieces, bytes 5..7 and then bytes 0..4, so the first five bytes of
    // the image are the very last thing written.
    MtpData(OP_MTP_WRITE, 5, 3);
    MtpData(OP_MTP_WRITE, 0, 5);
    ClearMode();
    Mode(0x01);
    MtpData(OP_MTP_READ, 0, 8);
  }

 private:
  static std::uint8_t B(std::uint32_t v, int i) { return static_cast<std::uint8_t>(v >> (8 * i)); }
  // Records the report with the current tag and then advances it, so the order in which the
  // builder methods are called fixes the tags. One object has to describe the whole update,
  // because the numbering runs on from the dialog thread's reports into the worker's.
  void Tagged(std::uint8_t opcode, std::array<std::uint8_t, 5> fields) {
    reports.push_back({opcode, m_tag, fields});
    AdvanceSeq(m_tag);
  }
  std::uint8_t m_tag = SEQ_START;
};

// Turns the emulator's transcript into Report values. On the wire the tag (byte 1) comes before
// the opcode (byte 2), hence the swapped indices. A command whose answer was dropped is still in
// the transcript, so a resend appears as a second entry.
std::vector<Report> SentReports(const sim::EmulatedDevice& device) {
  std::vector<Report> sent;
  for (const auto& e : device.GetTranscript().Outputs()) {
    sent.push_back({e.Byte(2), e.Byte(1), {e.Byte(3), e.Byte(4), e.Byte(5), e.Byte(6), e.Byte(7)}});
  }
  return sent;
}

// Rebuilds the exact list of progress positions, repeats included. Writing and reading back take a
// third of the bar each; 61440 is three times the image size of 20480.
std::vector<int> ExpectedMtpProgress(bool withErase) {
  std::vector<int> p = {0};
  if (withErase) p.insert(p.end(), {5, 10, 15, 20, 20, 25, 30});
  p.push_back(33);
  // One entry per body page, 2559 in all, with the counter being bytes times 100. The first page
  // gives 33 + 1600 / 61440 = 33 and the last 33 + 2048000 / 61440 = 66, both by integer division.
  for (int counter = 1600; counter <= 2048000; counter += 800) p.push_back(33 + counter / 61440);
  p.push_back(66);
  // One entry per page read back. The last one is 66 + 20480 * 100 / 61440 = 99, so 100 can come
  // only from the final step below.
  for (int position = 8; position <= 20480; position += 8) p.push_back(66 + position * 100 / 61440);
  p.push_back(100);
  return p;
}

// Tests compare the whole message list with this single entry, so any additional box, even a
// harmless one, fails them.
const ShownMessage kUpdateOk{std::string(msg::UPDATE_OK), "", MessageIcon::kNone};

TEST(MtpUpdate, FromNormalFirmwareThroughRestartAndReplug) {
  EngineBench bench;
  bench.Start();
  ASSERT_TRUE(bench.Update());

  EXPECT_EQ(bench.dialog.Messages(), std::vector<ShownMessage>{kUpdateOk});
  EXPECT_EQ(bench.MtpBytes(), bench.ImageBytes());
  EXPECT_EQ(bench.device.CurrentIdentity(), Identity::kUpdateModeA);
  EXPECT_TRUE(bench.dialog.Enabled(IDC_UPDATE));
  // The update must close the link and leave no handle open on the platform, or the next open
  // would start from a stale one.
  EXPECT_FALSE(IsValidHandle(bench.engine.m_link.hRead));
  EXPECT_EQ(bench.platform.OpenHandleCount(), 0U);
  EXPECT_EQ(bench.dialog.Progress(), ExpectedMtpProgress(true));
  EXPECT_EQ(bench.dialog.Text(IDC_STATUS_MARK), " ");  // the sample carries our customer ID

  ExpectedTraffic expected;
  expected.CheckChip();
  expected.PrepareForWrite();
  expected.EraseAndBlankCheck();
  // The second round is a complete repeat of the first, blank check included, and comes before the
  // restart.
  expected.EraseAndBlankCheck();
  expected.Restart();
  expected.MtpWorker();
  const std::vector<Report> sent = SentReports(bench.device);
  ASSERT_EQ(sent.size(), expected.reports.size());
  // Stops at the first difference, because one missing or extra report shifts the tags of all that
  // follow and would flood the log.
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], expected.reports[i]) << "report " << i;

  // Two prepare-for-write reports one second apart; the worker waited for the device to come back.
  const auto cd = bench.device.GetTranscript().Outputs(OP_CONTROL);
  ASSERT_EQ(cd.size(), 3U);
  EXPECT_EQ(cd[1].timeMs - cd[0].timeMs, 1000U);
  const auto& outputs = bench.device.GetTranscript().Outputs();
  // Control reports 0 and 1 are the prepare-for-write pair, so index 2 is the restart.
  const auto restartAt = cd[2].timeMs;
  const auto firstWorkerReport = std::find_if(outputs.begin(), outputs.end(), [&](const auto& e) { return e.timeMs > restartAt; });
  ASSERT_NE(firstWorkerReport, outputs.end());
  EXPECT_EQ(firstWorkerReport->identity, Identity::kUpdateModeA);
  EXPECT_GE(firstWorkerReport->timeMs - restartAt, bench.device.Options().restartReplugDelayMs);
  EXPECT_GE(bench.probesRun, 2);  // the device left and came back
}

TEST(MtpUpdate, WorkerWaitsForTheTimerWhenNoUpdateModeDeviceArrives) {
  DeviceOptions options;
  // The emulator must not bring the device back by itself here; the plug callback below schedules
  // the return with a different identity.
  options.restartTarget = sim::RestartTarget::kNeverReturn;
  EngineBench bench(options);
  bench.Start();
  // The device comes back 3 s after its restart, but as the loader: the probe sees no update mode,
  // so only the timer opens the gate; the worker then finds the loader through the fallback IDs.
  std::uint64_t restartAt = 0;
  FaultRule watch;
  // The predicate returns false for every command, so this rule never injects a fault. It is a
  // probe that notes the emulated time of the restart.
  watch.predicate = [&](const sim::Command& c) {
    if (c.Opcode() == OP_CONTROL && c.ControlCode() == CONTROL_RESTART) restartAt = bench.clock.NowMs();
    return false;
  };
  watch.count = sim::kForever;
  bench.device.AddFaultRule(watch);
  bench.onPlugChange = [&](bool arrived) {
    // restartAt stays 0 until a restart was seen, which keeps an unplug for another reason from
    // scheduling the return.
    if (!arrived && restartAt != 0) bench.platform.SchedulePlug(bench.slot, restartAt + 3000, Identity::kLoader);
  };
  ASSERT_TRUE(bench.Update());
  EXPECT_EQ(bench.dialog.Messages(), std::vector<ShownMessage>{kUpdateOk});
  EXPECT_EQ(bench.MtpBytes(), bench.ImageBytes());
  const auto& outputs = bench.device.GetTranscript().Outputs();
  const auto firstWorkerReport =
      std::find_if(outputs.begin(), outputs.end(), [&](const auto& e) { return e.timeMs > restartAt; });
  ASSERT_NE(firstWorkerReport, outputs.end());
  EXPECT_EQ(firstWorkerReport->identity, Identity::kLoader);
  // The first worker report may not come before the full timer period, which shows that the
  // loader's arrival did not release the worker early.
  EXPECT_GE(firstWorkerReport->timeMs - restartAt, REENUM_PERIOD_MS);
  EXPECT_FALSE(bench.dialog.TimerRunning(TIMER_REENUM));
}

TEST(MtpUpdate, DeviceAlreadyInUpdateModeNeedsNoPrepareRestartOrWait) {
  DeviceOptions options;
  options.identity = Identity::kUpdateModeB;
  EngineBench bench(options);
  bench.Start();
  // Checks the precondition: Start alone must have noticed the update-mode device, or the test
  // would exercise the ordinary path.
  ASSERT_TRUE(bench.engine.m_updateModePresent.Load());
  ASSERT_TRUE(bench.Update());
  EXPECT_EQ(bench.dialog.Messages(), std::vector<ShownMessage>{kUpdateOk});
  EXPECT_EQ(bench.MtpBytes(), bench.ImageBytes());
  EXPECT_EQ(bench.device.GetTranscript().CountOutputs(OP_CONTROL), 0U);
  EXPECT_TRUE(bench.dialog.TimerLog().empty());
  EXPECT_EQ(bench.device.RestartCount(), 0U);
}

TEST(MtpUpdate, APageUnansweredOnceIsSentAgainWithTheSameTag) {
  DeviceOptions options;
  options.identity = Identity::kUpdateModeA;
  EngineBench bench(options);
  bench.Start();
  FaultRule rule;
  // Host bytes 5 and 6 are the address, high byte first, so this matches the page at 0x2000.
  rule.predicate = [](const sim::Command& c) { return c.Opcode() == OP_MTP_WRITE && c.Byte(5) == 0x20 && c.Byte(6) == 0x00; };
  rule.action.kind = FaultKind::kDropAnswer;
  bench.device.AddFaultRule(rule);
  ASSERT_TRUE(bench.Update());
  EXPECT_EQ(bench.dialog.Messages(), std::vector<ShownMessage>{kUpdateOk});
  const auto writes = bench.device.GetTranscript().Outputs(OP_MTP_WRITE);
  std::vector<std::uint8_t> tagsAt0x2000;
  for (const auto& w : writes) {
    if (w.Byte(5) == 0x20 && w.Byte(6) == 0) tagsAt0x2000.push_back(w.Tag());
  }
  ASSERT_EQ(tagsAt0x2000.size(), 2U);
  // Equal tags show that the engine repeated the same report instead of building a new one with an
  // advanced tag.
  EXPECT_EQ(tagsAt0x2000[0], tagsAt0x2000[1]);
}

TEST(MtpUpdate, EvaluationBoardDescriptorsAreWhatTheDeviceReceives) {
  DeviceOptions options;
  options.identity = Identity::kUpdateModeA;
  EngineBench bench(options);
  bench.Start();
  bench.dialog.SetChecked(IDC_EVB, true);
  ASSERT_TRUE(bench.Update());
  const auto mtp = bench.MtpBytes();
  for (const auto& [tagText, pid] : {std::pair{HS_DESCRIPTOR_TAG, EVB_HS_PRODUCT_ID}, std::pair{FS_DESCRIPTOR_TAG, EVB_FS_PRODUCT_ID}}) {
    const auto tag = std::search(mtp.begin(), mtp.end(), tagText.begin(), tagText.end());
    ASSERT_NE(tag, mtp.end());
    // The descriptor starts right behind its text tag. Offsets 8, 10 and 12 are the vendor ID,
    // product ID and device release of a USB device descriptor, stored low byte first.
    const auto descriptor = static_cast<std::size_t>(tag - mtp.begin()) + TAG_LENGTH;
    EXPECT_EQ(mtp[descriptor + 8] | mtp[descriptor + 9] << 8, CHIP_VID);
    EXPECT_EQ(mtp[descriptor + 10] | mtp[descriptor + 11] << 8, pid);
    EXPECT_EQ(mtp[descriptor + 12] | mtp[descriptor + 13] << 8, 0x0001);
  }
  // The next update with the box clear writes the descriptors as embedded again.
  bench.dialog.SetChecked(IDC_EVB, false);
  bench.dialog.ClearRecords();
  ASSERT_TRUE(bench.Update());
  const auto embedded = EmbeddedImage();
  const auto again = bench.MtpBytes();
  // Proves that the board's IDs were not left behind in the image the engine works from. The first
  // five bytes are left out of this comparison with the embedded data.
  EXPECT_TRUE(std::equal(again.begin() + 5, again.end(), embedded.begin() + 5));
}

TEST(MtpUpdate, ForeignCustomerIdIsMarkedButStillUpdated) {
  DeviceOptions options;
  options.identity = Identity::kUpdateModeA;
  EngineBench bench(options);
  // Flipping one bit gives an ID that differs from the default whatever the default is.
  bench.Start(static_cast<std::uint16_t>(DEFAULT_CUSTOMER_ID ^ 0x0100));
  ASSERT_TRUE(bench.Update());
  EXPECT_EQ(bench.dialog.Text(IDC_STATUS_MARK), ".");
  EXPECT_EQ(bench.dialog.Messages(), std::vector<ShownMessage>{kUpdateOk});
}

TEST(I2cUpdate, HeaderZeroedFirstBodyTopDownHeaderLast) {
  DeviceOptions options;
  options.requireEepromWriteEnable = true;  // proves the write-enable bits are set
  EngineBench bench(options);
  bench.Start();
  bench.dialog.SetChecked(IDC_MTP, false);
  bench.dialog.SetChecked(IDC_I2C, true);
  ASSERT_TRUE(bench.Update());
  EXPECT_EQ(bench.dialog.Messages(), std::vector<ShownMessage>{kUpdateOk});
  EXPECT_EQ(bench.EepromBytes(), bench.ImageBytes());
  EXPECT_EQ(bench.device.PrepareForWriteCount(), 2U);
  EXPECT_EQ(bench.device.RestartCount(), 0U);

  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;  // address, length
  for (const auto& w : bench.device.GetTranscript().Outputs(OP_I2C_WRITE)) {
    writes.emplace_back(static_cast<std::uint16_t>(w.Byte(5) << 8 | w.Byte(6)), w.Byte(7));
  }
  // 2562 = one write over page 0 to invalidate the old header + 2559 body pages + two header
  // pieces. The body therefore occupies indices 1..2559.
  ASSERT_EQ(writes.size(), 2562U);
  EXPECT_EQ(writes.front(), std::make_pair(std::uint16_t{0}, std::uint8_t{8}));
  EXPECT_EQ(writes[1], std::make_pair(std::uint16_t{20472}, std::uint8_t{8}));
  EXPECT_EQ(writes[2559], std::make_pair(std::uint16_t{8}, std::uint8_t{8}));
  EXPECT_EQ(writes[2560], std::make_pair(std::uint16_t{5}, std::uint8_t{3}));
  EXPECT_EQ(writes[2561], std::make_pair(std::uint16_t{0}, std::uint8_t{5}));
  // One read for each of the 2560 pages, plus one more.
  EXPECT_EQ(bench.device.GetTranscript().CountOutputs(OP_I2C_READ), 2561U);
  const auto progress = bench.dialog.Progress();
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  // Unlike the MTP test this does not pin the exact positions, only that the bar starts at 0, ends
  // at 100 and never moves back.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST(I2cUpdate, WriteEnableFailureIsShownAndTheUpdateGoesOn) {
  EngineBench bench;
  bench.Start();
  bench.dialog.SetChecked(IDC_MTP, false);
  bench.dialog.SetChecked(IDC_I2C, true);
  FaultRule rule;
  // Loses the answer to a read of the EEPROM control register, so the engine cannot confirm write
  // enable. It reports that and carries on to a normal success.
  rule.predicate = [](const sim::Command& c) { return c.Opcode() == OP_REG_READ && c.RegisterAddress() == REG_EEPROM_CONTROL; };
  rule.action.kind = FaultKind::kDropAnswer;
  bench.device.AddFaultRule(rule);
  ASSERT_TRUE(bench.Update());
  const std::vector<ShownMessage> expected = {
      {std::string(msg::EEPROM_CANT_BE_WRITTEN), std::string(msg::CAPTION_WRITE_EEPROM_STARS), MessageIcon::kError},
      kUpdateOk};
  EXPECT_EQ(bench.dialog.Messages(), expected);
}

TEST(UpdateCommand, NoMemorySelectedEnablesTheButtonAgain) {
  EngineBench bench;
  bench.Start();
  // Other tests clear this box and tick the I2C one; clearing it alone leaves no memory selected.
  // Not one report may reach the device then, and no start request may stay pending.
  bench.dialog.SetChecked(IDC_MTP, false);
  ASSERT_TRUE(bench.Update(std::chrono::seconds(5)));
  EXPECT_TRUE(bench.device.GetTranscript().Outputs().empty());
  EXPECT_FALSE(bench.engine.m_startRequest.Load());
}

TEST(EraseCommand, NoDeviceShowsFourBoxes) {
  EngineBench bench({}, false);
  bench.Start();
  bench.engine.OnErase();
  // The command does not stop at its first failure: after the two not-found boxes both the erase
  // and the blank check report their own result.
  EXPECT_EQ(bench.dialog.MessageTexts(),
            (std::vector<std::string>{std::string(msg::DEVICE_NOT_FOUND), std::string(msg::DEVICE_NOT_FOUND),
                                      std::string(msg::ERASE_FAILED), std::string(msg::BLANK_CHECK_FAILED)}));
}

// ---------------------------------------------------------------------------------------------
// Every failure text from one fault, with the boxes in order and the button back at the end.

enum class Memory { kMtp, kI2c };

struct FailureCase {
  const char* name;
  Memory memory;
  Identity identity;
  // Called when the bench has started and the boxes are ticked, just before Update, so faults
  // apply to the update and not to the start.
  std::function<void(EngineBench&)> inject;
  std::vector<ShownMessage> boxes;
  bool workerRan;  // the link is closed at the end only when the worker finished the update
};

ShownMessage Plain(std::string_view text) { return {std::string(text), "", MessageIcon::kNone}; }
ShownMessage Error(std::string_view text, std::string_view caption) {
  return {std::string(text), std::string(caption), MessageIcon::kError};
}

// Drops the answers to the nth (1-based) and later matching commands, `times` of them.
void DropNth(EngineBench& bench, std::function<bool(const sim::Command&)> match, int nth, int times = 1) {
  FaultRule rule;
  // The counter lives inside the mutable lambda, and the && makes it count matching commands only.
  // With nth = 2 the first match passes and the second is dropped. Resends match too, which is why
  // the cases that must defeat the MTP retry pass times = 2.
  rule.predicate = [match = std::move(match), nth, seen = 0](const sim::Command& c) mutable {
    return match(c) && ++seen >= nth;
  };
  rule.count = times;
  rule.action.kind = FaultKind::kDropAnswer;
  bench.device.AddFaultRule(rule);
}

// Undoes the nibble split of ExpectedTraffic::Mode: bytes 02 and 04 give 0x42.
bool IsMode(const sim::Command& c, std::uint8_t mode) {
  return c.Opcode() == OP_MTP_MODE && (c.Byte(3) | c.Byte(4) << 4) == mode;
}
// Valid for memory opcodes only, which keep the address in host bytes 5 and 6. Register commands
// are matched through RegisterAddress instead.
bool IsAt(const sim::Command& c, std::uint8_t opcode, std::uint16_t address) {
  return c.Opcode() == opcode && (c.Byte(5) << 8 | c.Byte(6)) == address;
}

// The trigger and the damaged byte are separate because a page covers 8 bytes: the write at 20472
// can spoil 20479, the last byte of the image. The write is still answered, so just the read-back
// can find the damage.
void Corrupt(EngineBench& bench, std::uint8_t opcode, std::uint16_t writeAddress, sim::MemoryKind memory,
             std::uint16_t corruptAddress) {
  FaultRule rule;
  rule.predicate = [=](const sim::Command& c) { return IsAt(c, opcode, writeAddress); };
  rule.action.kind = FaultKind::kCorruptByte;
  rule.action.memory = memory;
  rule.action.address = corruptAddress;
  rule.action.mask = 0x01;
  bench.device.AddFaultRule(rule);
}

TEST(UpdateFailures, EachTextFromOneFault) {
  const Identity normal = Identity::kNormalFirmware;
  const Identity update = Identity::kUpdateModeA;
  // The nth values follow the traffic order. Mode 0x01 first appears in round one's blank check,
  // so nth = 2 hits round two; the chip ID is read once by the dialog thread and once by the
  // worker, so nth = 2 hits the worker. Cases that start in update mode reach the worker without
  // prepare or restart.
  const std::vector<FailureCase> cases = {
      {"no device", Memory::kMtp, normal, [](EngineBench& b) { b.platform.Unplug(b.slot); },
       {Error(msg::DEVICE_NOT_FOUND, msg::CAPTION_WRITE_EEPROM_1), Plain(msg::CHIP_ID_UNREAD)}, false},
      {"chip revision unanswered", Memory::kMtp, normal,
       [](EngineBench& b) { DropNth(b, [](const sim::Command& c) { return c.Opcode() == OP_REG_READ && c.RegisterAddress() == REG_CHIP_REV; }, 1); },
       {Plain(msg::CHIP_REV_UNREAD)}, false},
      {"prepare-for-write lost, then erase", Memory::kMtp, normal,
       [](EngineBench& b) {
         FaultRule rule;
         rule.predicate = [](const sim::Command& c) { return c.Opcode() == OP_CONTROL; };
         // The device vanishes at the first prepare-for-write. For MTP the engine shows the error
         // and still tries the erase, so two boxes are expected; the same fault on the I2C path
         // below ends after one.
         rule.action.kind = FaultKind::kUnplug;
         b.device.AddFaultRule(rule);
       },
       {Error(msg::DEVICE_CANT_BE_WRITTEN, msg::CAPTION_UPDATER_DOTS), Plain(msg::ERASE_FAILED)}, false},
      {"first erase step", Memory::kMtp, normal, [](EngineBench& b) { DropNth(b, [](const sim::Command& c) { return IsMode(c, 0x42); }, 1); },
       {Plain(msg::ERASE_FAILED)}, false},
      {"first blank check", Memory::kMtp, normal, [](EngineBench& b) { DropNth(b, [](const sim::Command& c) { return IsAt(c, OP_MTP_READ, 8192); }, 1); },
       {Plain(msg::BLANK_CHECK_FAILED)}, false},
      {"second erase", Memory::kMtp, normal, [](EngineBench& b) { DropNth(b, [](const sim::Command& c) { return IsMode(c, 0x12); }, 2); },
       {Plain(msg::SECOND_ROUND_FAILED)}, false},
      {"second blank check", Memory::kMtp, normal, [](EngineBench& b) { DropNth(b, [](const sim::Command& c) { return IsMode(c, 0x01); }, 2); },
       {Plain(msg::SECOND_ROUND_FAILED)}, false},
      {"chip unreadable after the restart", Memory::kMtp, normal,
       [](EngineBench& b) { DropNth(b, [](const sim::Command& c) { return c.Opcode() == OP_REG_READ && c.RegisterAddress() == REG_CHIP_ID; }, 2); },
       {Plain(msg::CHIP_ID_UNREAD)}, true},
      {"MTP page unanswered twice", Memory::kMtp, update, [](EngineBench& b) { DropNth(b, [](const sim::Command& c) { return IsAt(c, OP_MTP_WRITE, 0x3000); }, 1, 2); },
       {Error(msg::MTP_WRITE_FAILED, msg::CAPTION_UPDATER), Plain(msg::WRITE_FAILED)}, true},
      {"MTP write mode unanswered", Memory::kMtp, update, [](EngineBench& b) { DropNth(b, [](const sim::Command& c) { return IsMode(c, 0x04); }, 1); },
       {Error(msg::MTP_WRITE_FAILED, msg::CAPTION_UPDATER), Plain(msg::WRITE_FAILED)}, true},
      {"MTP chunk unanswered twice", Memory::kMtp, update, [](EngineBench& b) { DropNth(b, [](const sim::Command& c) { return IsAt(c, OP_MTP_READ, 0x1000); }, 1, 2); },
       {Error(msg::MTP_READ_FAILED, msg::CAPTION_UPDATER), Plain(msg::READ_BACK_FAILED)}, true},
      {"MTP body byte corrupted", Memory::kMtp, update, [](EngineBench& b) { Corrupt(b, OP_MTP_WRITE, 20472, sim::MemoryKind::kMtp, 20479); },
       {Plain(msg::VERIFY_FAILED)}, true},
      {"MTP header byte corrupted", Memory::kMtp, update, [](EngineBench& b) { Corrupt(b, OP_MTP_WRITE, 0, sim::MemoryKind::kMtp, 2); },
       {Plain(msg::VERIFY_FAILED)}, true},
      {"MTP header piece unanswered", Memory::kMtp, update,
       [](EngineBench& b) { DropNth(b, [](const sim::Command& c) { return IsAt(c, OP_MTP_WRITE, 0) && c.Byte(7) == 5; }, 1); },
       {Plain(msg::VERIFY_FAILED)}, true},
      {"I2C prepare-for-write lost", Memory::kI2c, normal,
       [](EngineBench& b) {
         FaultRule rule;
         rule.predicate = [](const sim::Command& c) { return c.Opcode() == OP_CONTROL; };
         rule.action.kind = FaultKind::kUnplug;
         b.device.AddFaultRule(rule);
       },
       {Error(msg::DEVICE_CANT_BE_WRITTEN, msg::CAPTION_UPDATER_DOTS)}, false},
      {"I2C device gone after the probe", Memory::kI2c, update, [](EngineBench& b) { b.platform.Unplug(b.slot); },
       {Error(msg::DEVICE_NOT_FOUND, msg::CAPTION_WRITE_EEPROM), Error(msg::DEVICE_NOT_FOUND, msg::CAPTION_WRITE_EEPROM)}, false},
      {"I2C header invalidation unanswered", Memory::kI2c, update,
       [](EngineBench& b) { DropNth(b, [](const sim::Command& c) { return IsAt(c, OP_I2C_WRITE, 0) && c.Byte(7) == 8; }, 1); },
       {Plain(msg::WRITE_FAILED)}, true},
      {"I2C page unanswered", Memory::kI2c, update, [](EngineBench& b) { DropNth(b, [](const sim::Command& c) { return IsAt(c, OP_I2C_WRITE, 0x3000); }, 1); },
       {Error(msg::EEPROM_WRITE_FAILED, msg::CAPTION_WRITE_EEPROM), Plain(msg::WRITE_FAILED)}, true},
      {"I2C chunk unanswered", Memory::kI2c, update, [](EngineBench& b) { DropNth(b, [](const sim::Command& c) { return IsAt(c, OP_I2C_READ, 0x1000); }, 1); },
       {Error(msg::EEPROM_READ_FAILED, msg::CAPTION_READ_EEPROM), Plain(msg::READ_BACK_FAILED)}, true},
      {"I2C body byte corrupted", Memory::kI2c, update, [](EngineBench& b) { Corrupt(b, OP_I2C_WRITE, 8, sim::MemoryKind::kEeprom, 9); },
       {Plain(msg::VERIFY_FAILED)}, true},
      {"I2C first header piece lost", Memory::kI2c, update,
       [](EngineBench& b) {
         FaultRule rule;
         // Pages start at multiples of 8, so a write at address 5 can only be the first header
         // piece.
         rule.predicate = [](const sim::Command& c) { return IsAt(c, OP_I2C_WRITE, 5); };
         rule.action.kind = FaultKind::kUnplug;
         // The device is plugged back in without delay, so what is lost is this one command and
         // the open connection, not the device itself.
         rule.action.replugAfterMs = 0;
         b.device.AddFaultRule(rule);
       },
       {Plain(msg::EEPROM_HEADER_FAILED)}, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceOptions options;
    options.identity = c.identity;
    // A fresh bench per case keeps fault rules, memory contents and message records from leaking
    // into the next one.
    EngineBench bench(options);
    bench.Start();
    if (c.memory == Memory::kI2c) {
      bench.dialog.SetChecked(IDC_MTP, false);
      bench.dialog.SetChecked(IDC_I2C, true);
    }
    c.inject(bench);
    ASSERT_TRUE(bench.Update());
    EXPECT_EQ(bench.dialog.Messages(), c.boxes);
    EXPECT_TRUE(bench.dialog.Enabled(IDC_UPDATE));
    EXPECT_FALSE(bench.engine.m_startRequest.Load());
    if (c.workerRan) {
      EXPECT_FALSE(bench.engine.m_link.connected);
      EXPECT_FALSE(IsValidHandle(bench.engine.m_link.hRead));
    }
    // Whatever failed, the device never holds the image's header over a body that differs. (A lost
    // answer to a write that did take effect may leave a good image called bad: that is the safe way.)
    const auto stored = c.memory == Memory::kMtp ? bench.MtpBytes() : bench.EepromBytes();
    const auto image = bench.ImageBytes();
    // Compares the header first and the rest only when the header matches; a device with a
    // different header passes whatever its body holds.
    if (std::equal(image.begin(), image.begin() + HEADER_SIZE, stored.begin())) {
      EXPECT_EQ(stored, image) << "image header over a wrong body";
    }
  }
}

// Unplug the device at many points of an update: "Update OK!" exactly when the device holds the
// image, never the image's marker otherwise, and the button always comes back.
TEST(UpdateFailures, UnplugAtManyPointsNeverLeavesAValidLookingImage) {
  for (const Memory memory : {Memory::kMtp, Memory::kI2c}) {
    std::uint64_t total = 0;
    {
      EngineBench clean;
      clean.Start();
      if (memory == Memory::kI2c) {
        clean.dialog.SetChecked(IDC_MTP, false);
        clean.dialog.SetChecked(IDC_I2C, true);
      }
      ASSERT_TRUE(clean.Update());
      // A clean run supplies the number of commands. Start itself sends none, so these indices all
      // fall inside the update.
      total = clean.device.GetTranscript().Outputs().size();
    }
    // The step rounds up, so it is never zero and gives at most 23 points. For MTP, 5176 reports
    // give a step of 226 and the points 0, 226, ..., 4972, all before the header writes at 5171
    // and 5172. That is why success is ruled out below; a finer step could reach the last reports
    // and break that check.
    for (std::uint64_t at = 0; at < total; at += total / 23 + 1) {
      SCOPED_TRACE(testing::Message() << (memory == Memory::kMtp ? "MTP" : "I2C") << " unplug at command " << at);
      EngineBench bench;
      bench.Start();
      if (memory == Memory::kI2c) {
        bench.dialog.SetChecked(IDC_MTP, false);
        bench.dialog.SetChecked(IDC_I2C, true);
      }
      FaultRule rule;
      rule.commandIndex = at;
      rule.action.kind = FaultKind::kUnplug;
      bench.device.AddFaultRule(rule);
      ASSERT_TRUE(bench.Update());
      const auto texts = bench.dialog.MessageTexts();
      const bool saidOk = std::find(texts.begin(), texts.end(), msg::UPDATE_OK) != texts.end();
      const auto stored = memory == Memory::kMtp ? bench.MtpBytes() : bench.EepromBytes();
      const auto image = bench.ImageBytes();
      EXPECT_EQ(saidOk, stored == image);
      EXPECT_FALSE(saidOk);
      // Five bytes, because bytes 0..4 are the header piece written last and must be missing after
      // any earlier interruption.
      EXPECT_FALSE(std::equal(image.begin(), image.begin() + 5, stored.begin()));
      EXPECT_TRUE(bench.dialog.Enabled(IDC_UPDATE));
    }
  }
}

}  // namespace
}  // namespace torv::test

namespace torv::test {
namespace {

TEST(Worker, StopsWhenIdleAndCanBeStartedAgain) {
  EngineBench bench;
  bench.Start();
  const auto start = std::chrono::steady_clock::now();
  bench.engine.ShutdownEngine();
  // Measured in real time, not on the emulated clock: an idle worker has to notice the shutdown
  // promptly instead of sitting out a long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(bench.engine.m_workerStopped.Load());
  EXPECT_TRUE(bench.engine.m_workerExitEvent.IsSet());

  bench.Start();
  // Starting again must reset the stop flag, or the new worker would end at once.
  EXPECT_FALSE(bench.engine.m_workerStopped.Load());
  // A full update is the real proof of the restart, since the worker does the writing and shows
  // the final box.
  ASSERT_TRUE(bench.Update());
  EXPECT_EQ(bench.dialog.MessageTexts(), std::vector<std::string>{std::string(msg::UPDATE_OK)});
}

// Called directly on the test thread; the procedure must return 0 before it uses the engine
// pointer.
TEST(Worker, NullParameterEndsAtOnce) { EXPECT_EQ(UpdateEngine::UpdateWorkerProc(nullptr), 0U); }

}  // namespace
}  // namespace torv::test
