// Fault rules and the transcript: each fault is seen from the host side, through the platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/fault_rules.h"
#include "sim/raw_host.h"
#include "sim/single_device_rig.h"
#include "torv/identifiers.h"

namespace torv::sim {
namespace {

// Sends raw requests to an emulated device that has been given fault rules, then compares three
// things: what the host reads, how much virtual time that took, and what the device did. A rule
// pairs a match (an opcode, a mode, a command index) with an action, and it is added before the
// command it should hit. Requests go out through the host's handles, while registers, memory,
// counters and the transcript are read straight from the device, so a lost answer can be told from
// a lost command. The transcript cases use the same bench and check the device's own log of the
// traffic.
struct Bench {
  explicit Bench(DeviceOptions options = {}) : rig(options), host(rig.platform, rig.platform.PathOf(rig.slot)) {}
  std::uint64_t Now() { return rig.clock.NowMs(); }

  // Must stay declared before the host: members are initialised in declaration order, and the
  // host's initialiser already uses the rig's platform and path.
  SingleDeviceRig rig;
  RawHost host;
};

// Reads until a receive gives anything but kOk, so a device that has left ends the loop just as a
// time-out does. Each read gets the full wait again; after a time-out the clock stands timeoutMs
// past the last report.
std::vector<std::uint8_t> TagsUntilTimeout(RawHost& host, std::uint32_t timeoutMs = 5000) {
  std::vector<std::uint8_t> tags;
  for (RawHost::Answer answer = host.Receive(timeoutMs); answer.status == IoStatus::kOk;
       answer = host.Receive(timeoutMs)) {
    tags.push_back(answer.Byte(2));
  }
  return tags;
}

// Tags 1 to 240 form a ring, so one step back from 1 is 240. Values outside it, such as 0xF5 and
// 0, just count down as bytes, 0 giving 0xFF.
TEST(StaleTag, StepsBackThroughTheHostsRunningOrderAndNeverHitsTheTag) {
  struct Case {
    std::uint8_t tag;
    std::uint32_t step;
    std::uint8_t stale;
  };
  // From tag 1, 239 steps back end at 2. A 240th would land on 1 itself, the one value a stale tag
  // may not have, so the expected result is 240, the same as for one step.
  for (const Case& c : {Case{5, 1, 4}, Case{5, 3, 2}, Case{1, 1, 240}, Case{1, 2, 239}, Case{240, 1, 239},
                        Case{1, 239, 2}, Case{1, 240, 240}, Case{0xF5, 1, 0xF4}, Case{0, 1, 0xFF}}) {
    EXPECT_EQ(StaleTag(c.tag, c.step), c.stale) << int{c.tag} << " step " << c.step;
  }
  // A thousand steps go round the 240 tags more than four times, so the skip over the own tag is
  // tested on later turns too.
  for (std::uint32_t step = 1; step <= 1000; ++step) ASSERT_NE(StaleTag(17, step), 17);
}

TEST(Faults, DroppedAnswerLeavesTheCommandDone) {
  Bench b;
  b.rig.device.AddFaultRule(When(IsOpcode(0x21), DropAnswer()));
  const std::uint64_t start = b.Now();
  EXPECT_EQ(b.host.Exchange(RegisterWriteRequest(1, 0x80000084, 7)).status, IoStatus::kTimeout);
  EXPECT_EQ(b.Now() - start, 5000U);
  // Read from the device itself, since the host got no answer that could tell it whether the write
  // took effect.
  EXPECT_EQ(b.rig.device.Register(0x80000084), 7U);
  EXPECT_EQ(b.host.Exchange(RegisterWriteRequest(2, 0x80000084, 8)).Byte(2), 2) << "a once rule acts once";
}

TEST(Faults, DelayedAnswerArrivesLateAndAnswersAfterItWait) {
  Bench b;
  b.rig.device.AddFaultRule(AtCommand(0, DelayAnswer(300)));
  // The delay outlasts the host's 5000 ms wait by 1000 ms, so the answer is still on its way when
  // the host gives up.
  b.rig.device.AddFaultRule(AtCommand(1, DelayAnswer(6000)));
  std::uint64_t start = b.Now();
  EXPECT_EQ(b.host.Exchange(RegisterReadRequest(1, 0x80007C14)).Byte(2), 1);
  EXPECT_EQ(b.Now() - start, 300U);

  // Longer than the host waits: the host gives up, and the late answer comes in front of the next.
  start = b.Now();
  EXPECT_EQ(b.host.Exchange(RegisterReadRequest(2, 0x80007C14)).status, IoStatus::kTimeout);
  EXPECT_EQ(b.Now() - start, 5000U);
  b.host.Send(RegisterReadRequest(3, 0x80007C14));
  // The late answer is 1000 ms away here, within the 2000 ms wait of the first read. Tag 3 was
  // asked for meanwhile but may not overtake tag 2.
  EXPECT_EQ(TagsUntilTimeout(b.host, 2000), (std::vector<std::uint8_t>{2, 3}));
  EXPECT_EQ(b.rig.device.GetTranscript().Inputs().back().timeMs, start + 6001) << "one interval after the late one";
}

TEST(Faults, ShortAnswersNeverReachTheHostByDefault) {
  // Linux's HID core drops a report shorter than the descriptor says; so does the emulated platform.
  Bench b;
  b.rig.device.AddFaultRule(AtCommand(0, ShortAnswer(7)));
  b.host.Send(RegisterReadRequest(9, 0x80007C14));
  EXPECT_EQ(b.host.Receive().status, IoStatus::kTimeout);
  // To the host this looks the same as a dropped answer; only the platform's counter tells the two
  // apart.
  EXPECT_EQ(b.rig.platform.ShortReportsDropped(), 1U);
}

TEST(Faults, ShapedAnswers) {
  struct Case {
    const char* name;
    FaultAction action;
    Bytes request;
    std::vector<std::uint8_t> tags;  // tags the host reads, in order
    std::size_t lastCount;           // byte count of the last report read
  };
  // Stale tags run up to the command's own: two before tag 1 are 239 and 240, three in place of
  // tag 9 are 6, 7 and 8. A shortened answer keeps its tag, and foreign reports show 0 in the tag
  // byte.
  const std::vector<Case> cases = {
      {"short 7", ShortAnswer(7), RegisterReadRequest(9, 0x80007C14), {9}, 7},
      {"short 9", ShortAnswer(9), MtpReadRequest(9, 0, 8), {9}, 9},
      {"two stale first", StaleFirst(2), RegisterReadRequest(1, 0x80007C14), {239, 240, 1}, 65},
      {"stale instead", StaleInstead(3), RegisterReadRequest(9, 0x80007C14), {6, 7, 8}, 65},
      {"foreign first", ForeignFlood(2), RegisterReadRequest(9, 0x80007C14), {0, 0, 9}, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench per case starts the command count at 0, which AtCommand(0) relies on, and leaves
    // no rule behind for the next case.
    Bench b;
    b.rig.platform.SetShortReports(ShortReports::kDeliver);
    b.rig.device.AddFaultRule(AtCommand(0, c.action));
    b.host.Send(c.request);
    std::vector<std::uint8_t> tags;
    std::size_t lastCount = 0;
    for (RawHost::Answer answer = b.host.Receive(); answer.status == IoStatus::kOk; answer = b.host.Receive()) {
      tags.push_back(answer.Byte(2));
      lastCount = answer.bytes.size();
      // Foreign reports are left out. The others must repeat the opcode, which sits at byte 2 of a
      // request, after the tag, but at byte 1 of an answer, before the tag.
      if (answer.Byte(2) != 0) {
        EXPECT_EQ(answer.Byte(1), c.request[2]);
      }
    }
    EXPECT_EQ(tags, c.tags);
    EXPECT_EQ(lastCount, c.lastCount);
  }
}

TEST(Faults, StaleFloodFillsTheHostsReadLimitWithoutItsAnswer) {
  Bench b;
  b.rig.device.AddFaultRule(When(IsMtpMode(0x04), StaleInstead(20)));
  b.host.Send(MtpModeRequest(100, 0x04));
  const std::uint64_t start = b.Now();
  const std::vector<std::uint8_t> tags = TagsUntilTimeout(b.host, 100);
  ASSERT_EQ(tags.size(), 20U);
  for (const std::uint8_t tag : tags) EXPECT_NE(tag, 100);
  // Twenty steps back from 100 give the tags 80 to 99, sent in rising order, so the last one read
  // is the closest miss.
  EXPECT_EQ(tags.back(), 99);
  EXPECT_EQ(b.Now() - start, 19U + 100U) << "20 reports one interval apart, then the time-out";
  EXPECT_EQ(b.rig.device.Mtp().Mode(), 0x04) << "the command itself was carried out";
}

TEST(Faults, WrongI2cLengthInTheAnswer) {
  Bench b;
  b.rig.device.AddFaultRule(When(IsOpcode(0x12), WrongI2cLength(7)));
  const RawHost::Answer answer = b.host.Exchange(I2cReadRequest(3, 0x0040, 8));
  EXPECT_EQ(answer.Byte(2), 3);
  // The host asked for 8 bytes; only the length byte is changed to 7, and the data still start at
  // byte 4.
  EXPECT_EQ(answer.Byte(3), 7);
  EXPECT_EQ(answer.Byte(4), 0xFF) << "the data are still there";
}

TEST(Faults, CorruptedByteShowsInTheReadBack) {
  Bench b;
  b.rig.device.Mtp().Bytes().fill(0xFF);
  const std::size_t rule =
      b.rig.device.AddFaultRule(When(IsOpcodeAt(0x41, 0x0010), CorruptByte(MemoryKind::kMtp, 0x0012, 0x01)));
  b.host.Exchange(MtpModeRequest(1, 0x04));
  // This write must not set off the rule, which is tied to address 0x0010. If it did, the next
  // write would put 0xB2 over the flipped byte and the read-back would look right.
  b.host.Exchange(MtpWriteRequest(2, 0x0008, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
  b.host.Exchange(MtpWriteRequest(3, 0x0010, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7}));
  b.host.Exchange(MtpModeRequest(4, 0x01));
  const RawHost::Answer answer = b.host.Exchange(MtpReadRequest(5, 0x0010, 8));
  EXPECT_EQ(answer.Byte(4), 0xB0);
  // Address 0x0012 is the third byte of the block at 0x0010, and data start at answer byte 4,
  // hence byte 6.
  EXPECT_EQ(answer.Byte(6), 0xB3) << "0xB2 with bit 0 flipped";
  EXPECT_EQ(b.rig.device.TimesFired(rule), 1U);

  // The last argument is a mask of bits to flip: 0xFF inverts the whole byte, turning 0x5A into
  // 0xA5.
  b.rig.device.AddFaultRule(When(IsOpcode(0x11), CorruptByte(MemoryKind::kEeprom, 0x0000, 0xFF)));
  b.host.Exchange(I2cWriteRequest(6, 0x0000, {0x5A}));
  EXPECT_EQ(b.rig.device.EepromMemory().Bytes()[0], 0xA5);
}

TEST(Faults, UnplugAtACommandLosesItAndMayComeBack) {
  for (const bool comesBack : {false, true}) {
    SCOPED_TRACE(comesBack ? "re-plugged" : "stays gone");
    Bench b;
    b.rig.device.AddFaultRule(
        AtCommand(2, comesBack ? UnplugDevice(200) : UnplugDevice()));
    const std::string oldPath = b.rig.platform.PathOf(b.rig.slot);
    b.host.Exchange(MtpModeRequest(1, 0x04));
    b.host.Exchange(MtpModeRequest(2, 0x00));
    EXPECT_EQ(b.host.Send(MtpModeRequest(3, 0x01)).status, IoStatus::kOk) << "the write itself went out";
    EXPECT_EQ(b.host.Receive().status, IoStatus::kGone);
    // The mode is still the one set by the second command; the third would have made it 0x01.
    EXPECT_EQ(b.rig.device.Mtp().Mode(), 0x00) << "lost before it was carried out";
    b.rig.clock.AdvanceMs(200);
    b.rig.platform.ProcessEvents();
    EXPECT_EQ(b.rig.platform.IsPlugged(b.rig.slot), comesBack);
    if (comesBack) {
      // The host still holds handles on the old node, so its number is not free and the device
      // returns under a new path.
      EXPECT_NE(b.rig.platform.PathOf(b.rig.slot), oldPath);
      EXPECT_EQ(b.rig.device.CurrentIdentity(), Identity::kNormalFirmware);
    }
  }
}

TEST(Faults, RuleCountsAndCommandIndexes) {
  Bench b;
  b.rig.platform.SetShortReports(ShortReports::kDeliver);
  const std::size_t twice = b.rig.device.AddFaultRule(When(IsOpcode(0x22), DropAnswer(), 2));
  const std::size_t always = b.rig.device.AddFaultRule(When(IsControl(0xCD), DropAnswer(), kForever));
  // Indexes start at 0, so this hits the fourth command, tag 4. The rule for opcode 0x22 is used
  // up on tags 1 and 2 by then.
  const std::size_t third = b.rig.device.AddFaultRule(AtCommand(3, ShortAnswer(8)));
  for (std::uint8_t tag = 1; tag <= 4; ++tag) b.host.Send(RegisterReadRequest(tag, 0x80007C14));
  for (int i = 0; i < 3; ++i) b.host.Send(ControlRequest(0xF5, 0xCD));
  std::vector<std::size_t> counts;
  std::vector<std::uint8_t> tags;
  for (RawHost::Answer answer = b.host.Receive(); answer.status == IoStatus::kOk; answer = b.host.Receive()) {
    tags.push_back(answer.Byte(2));
    counts.push_back(answer.bytes.size());
  }
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{3, 4}));
  EXPECT_EQ(counts, (std::vector<std::size_t>{65, 8}));
  EXPECT_EQ(b.rig.device.TimesFired(twice), 2U);
  EXPECT_EQ(b.rig.device.TimesFired(always), 3U);
  EXPECT_EQ(b.rig.device.TimesFired(third), 1U);
  // Four reads and three control requests: commands whose answer was dropped are counted as well.
  EXPECT_EQ(b.rig.device.CommandCounter(), 7U);

  // Index rules count from the last reset.
  b.rig.device.ClearFaultRules();
  // Without the reset the counter would go on from 7 and index 1 would not come up again. After
  // it, index 1 is the read with tag 6.
  b.rig.device.ResetCommandCounter();
  b.rig.device.AddFaultRule(AtCommand(1, DropAnswer()));
  b.host.Send(RegisterReadRequest(5, 0x80007C14));
  b.host.Send(RegisterReadRequest(6, 0x80007C14));
  b.host.Send(RegisterReadRequest(7, 0x80007C14));
  EXPECT_EQ(TagsUntilTimeout(b.host), (std::vector<std::uint8_t>{5, 7}));
}

TEST(Faults, ActionsOfSeveralRulesAddUp) {
  Bench b;
  b.rig.device.AddFaultRule(AtCommand(0, DelayAnswer(40)));
  b.rig.device.AddFaultRule(When(IsOpcode(0x22), StaleFirst(1)));
  const std::uint64_t start = b.Now();
  b.host.Send(RegisterReadRequest(10, 0x80007C14));
  // Both rules act on the same command. The delay holds back the whole burst: the stale report
  // comes at 40 ms and the real answer one interval later, at 41.
  EXPECT_EQ(b.host.Receive().Byte(2), 9);
  EXPECT_EQ(b.Now() - start, 40U);
  EXPECT_EQ(b.host.Receive().Byte(2), 10);
  EXPECT_EQ(b.Now() - start, 41U);
}

TEST(Transcript, RecordsEveryReportBothWaysWithTimeAndIdentity) {
  Bench b;
  b.rig.clock.AdvanceMs(1000);
  b.host.Exchange(RegisterReadRequest(1, 0x80007C14));
  b.rig.clock.AdvanceMs(50);
  Bytes usbForm = MtpModeRequest(2, 0x00);
  // Takes off the leading ID byte, leaving a 64-byte write. The transcript puts the byte back but
  // keeps 64 as the written length.
  usbForm.erase(usbForm.begin());
  b.host.Send(usbForm);
  // Sent last because the restart takes the device off the bus, which adds the closing unplug
  // entry.
  b.host.Send(ControlRequest(3, 0xEF));

  const Transcript& transcript = b.rig.device.GetTranscript();
  const auto& entries = transcript.Entries();
  ASSERT_EQ(entries.size(), 8U);  // plug, read + answer, clear + answer, restart + answer, unplug
  EXPECT_EQ(entries[0].direction, Direction::kPlugged);
  EXPECT_EQ(entries[1].direction, Direction::kHostToDevice);
  EXPECT_EQ(entries[1].timeMs, 1000U);
  EXPECT_EQ(entries[1].identity, Identity::kNormalFirmware);
  EXPECT_EQ(entries[1].bytes, RegisterReadRequest(1, 0x80007C14));
  EXPECT_EQ(entries[2].direction, Direction::kDeviceToHost);
  EXPECT_EQ(entries[2].bytes.size(), 65U);
  EXPECT_EQ(entries[2].Tag(), 1);
  EXPECT_EQ(entries[2].Opcode(), 0x22);
  EXPECT_EQ(entries[3].bytes, MtpModeRequest(2, 0x00)) << "stored with the ID byte";
  EXPECT_EQ(entries[3].writtenLength, 64U);
  EXPECT_EQ(entries[3].timeMs, 1050U);
  EXPECT_EQ(entries[7].direction, Direction::kUnplugged);

  EXPECT_EQ(transcript.CountOutputs(0x43), 1U);
  ASSERT_EQ(transcript.Outputs(0xAB).size(), 1U);
  EXPECT_EQ(transcript.Outputs(0xAB)[0].Tag(), 3);
  EXPECT_EQ(transcript.Inputs().size(), 3U);
  const std::string text = transcript.ToText();
  // Eight bytes are printed and the 57 zeros after them are only counted, 65 in total. The address
  // 0x80007C14 appears low byte first.
  EXPECT_NE(text.find("    1000 ms H>D normal 00 01 22 00 14 7C 00 80 (+57 zeros)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("---"), std::string::npos);
}

TEST(Transcript, SwitchedOffRecordsNothing) {
  Bench b;
  b.rig.device.GetTranscript().SetEnabled(false);
  b.host.Exchange(RegisterReadRequest(1, 0x80007C14));
  EXPECT_EQ(b.rig.device.GetTranscript().Entries().size(), 1U) << "only the plug before it was switched off";
}

}  // namespace
}  // namespace torv::sim
