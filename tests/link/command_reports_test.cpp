// The command reports byte for byte, and the rules by which an answer is accepted.
#include <gtest/gtest.h>

#include <functional>

#include "link/command_reports.h"
#include "support/scripted_platform.h"

namespace torv::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Opens the link on one scripted interface with 65-byte reports both ways. Tests queue answers in
// platform.reads and inspect what was sent in platform.writes; with no answer queued, a command
// that waits runs into its time-out.
class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.interfaces = {{0x1209, 0x0006, {65, 65}}};
    ASSERT_TRUE(OpenHidDevice(link, 0x1209, 0x0006, &link.reportedInputLen, &link.reportedOutputLen));
  }
  // The first n bytes of the only report written.
  Bytes Sent(std::size_t n) {
    // EXPECT does not stop the test, so the empty check below is what keeps writes[0] from being
    // read when nothing was sent.
    EXPECT_EQ(platform.writes.size(), 1U);
    if (platform.writes.empty()) return {};
    EXPECT_EQ(platform.writes[0].size(), 65U);
    return Bytes(platform.writes[0].begin(), platform.writes[0].begin() + static_cast<long>(n));
  }
  // Index from is the first byte checked, so passing the length of the expected prefix covers the
  // whole remainder of the report.
  bool RestIsZero(std::size_t from) {
    const Bytes& w = platform.writes.at(0);
    return std::all_of(w.begin() + static_cast<long>(from), w.end(), [](std::uint8_t b) { return b == 0; });
  }

  // The order matters: the platform is built on the clock and the link on both, so each must be
  // declared after what it uses.
  StepClock clock;
  ScriptedPlatform platform{clock};
  DeviceLink link{platform, clock};
};

struct ByteExample {
  const char* name;
  std::function<void(DeviceLink&)> send;
  Bytes expected;  // the leading bytes; everything after them must be zero
};

TEST_F(ReportsTest, RequestLayouts) {
  const std::vector<ByteExample> examples = {
      {"register write",
       [](DeviceLink& l) {
         // Address and value travel low byte first: 0x80004000 becomes 00 40 00 80 in bytes 4 to
         // 7, and 0x00010000 becomes 00 00 01 00 in bytes 8 to 11. The sequence number 7 is in
         // byte 1.
         std::uint32_t v = 0x00010000;
         RegisterAccess(l, 0x80004000, &v, false, 7);
       },
       {0x00, 0x07, 0x21, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00}},
      {"register read sends zero value",
       [](DeviceLink& l) {
         // All ones going in, so a caller's value leaking into a read request would show up in the
         // bytes that must be zero.
         std::uint32_t v = 0xFFFFFFFF;
         RegisterAccess(l, 0x80007C14, &v, true, 240);
       },
       {0x00, 0xF0, 0x22, 0x00, 0x14, 0x7C, 0x00, 0x80}},
      {"I2C read 8 at 0x0100",
       [](DeviceLink& l) {
         // Unlike register addresses, the I2C address goes high byte first: 0x0100 is 01 00 in
         // bytes 5 and 6, followed by the length. The buffer is filled to prove that a read does
         // not send it.
         std::uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
         I2cTransfer(l, 0x0100, true, 8, d, 9);
       },
       {0x00, 0x09, 0x12, 0xE4, 0xA0, 0x01, 0x00, 0x08}},
      {"I2C write of 3 bytes",
       [](DeviceLink& l) {
         // The length is 3, so 0xDD and the bytes after it must stay out of the report.
         std::uint8_t d[8] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22};
         I2cTransfer(l, 0x4FF8, false, 3, d, 1);
       },
       {0x00, 0x01, 0x11, 0xA0, 0xA0, 0x4F, 0xF8, 0x03, 0xAA, 0xBB, 0xCC}},
      {"MTP erase step 0x42",
       [](DeviceLink& l) {
         // The step is split into nibbles, low one first: 0x42 gives 02 in byte 3 and 04 in byte
         // 4. The address 0x1234 and the nines in the buffer must not appear.
         std::uint8_t d[8] = {9, 9, 9, 9, 9, 9, 9, 9};
         MtpTransfer(l, 0x42, true, false, 0x1234, 0, d, 0x20);
       },
       {0x00, 0x20, 0x43, 0x02, 0x04}},
      {"MTP write 8 at 0x4FF8",
       [](DeviceLink& l) {
         std::uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
         MtpTransfer(l, 0x14, false, false, 0x4FF8, 8, d, 0x33);
       },
       {0x00, 0x33, 0x41, 0x00, 0x00, 0x4F, 0xF8, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"MTP data form below mode 0x10 sets bit 7",
       [](DeviceLink& l) {
         // The high address byte 0x12 becomes 0x92 (0x12 | 0x80), while the low byte 0x34 is
         // unchanged. In the write example above, mode 0x14 leaves 0x4F as it is.
         std::uint8_t d[8] = {};
         MtpTransfer(l, 0x04, false, false, 0x1234, 0, d, 2);
       },
       {0x00, 0x02, 0x41, 0x00, 0x00, 0x92, 0x34, 0x00}},
      {"MTP read sends the buffer's old content",
       [](DeviceLink& l) {
         // In contrast to I2C, an MTP read carries as many bytes of the caller's buffer as it asks
         // for, here four, from byte 8 on.
         std::uint8_t d[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0};
         MtpTransfer(l, 0x10, false, true, 0x0008, 4, d, 3);
       },
       {0x00, 0x03, 0x42, 0x00, 0x00, 0x00, 0x08, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}},
      {"clear mode", [](DeviceLink& l) { MtpClearMode(l, 0x05); }, {0x00, 0x05, 0x43, 0x00, 0x00}},
      {"prepare for write", [](DeviceLink& l) { SendControlCD(l); }, {0x00, 0xF5, 0xAB, 0xCD, 0x00}},
      {"restart", [](DeviceLink& l) { SendControlEF(l, 0x11); }, {0x00, 0x11, 0xAB, 0xEF, 0x00}},
  };
  for (const ByteExample& example : examples) {
    SCOPED_TRACE(example.name);
    // Sent expects exactly one report, so the previous example's must go. Results of the commands
    // are ignored because no answers are queued; just the request counts here.
    platform.writes.clear();
    example.send(link);
    EXPECT_EQ(Sent(example.expected.size()), example.expected);
    EXPECT_TRUE(RestIsZero(example.expected.size()));
  }
}

TEST_F(ReportsTest, AdvanceSeqWrapsTo1) {
  // Sequence numbers run from 1 to 240. Zero and values above 240 also lead to 1, so a bad
  // starting value gets back into range in one step.
  const std::vector<std::pair<int, int>> cases = {{240, 1}, {239, 240}, {1, 2}, {0, 1}, {241, 1}, {255, 1}};
  for (const auto& [from, to] : cases) {
    auto seq = static_cast<std::uint8_t>(from);
    AdvanceSeq(seq);
    EXPECT_EQ(seq, to) << from;
  }
}

struct AnswerCase {
  const char* name;
  std::vector<ScriptedRead> answers;
  bool accepted;
};

TEST_F(ReportsTest, RegisterAnswerRules) {
  // Byte 2 of an answer must repeat the request's sequence number, here 5, and the value follows
  // low byte first: 78 56 34 12 reads as 0x12345678. An answer of 7 bytes is too short even though
  // the value lies within it. A stale tag or a kGone read does not end the wait.
  const std::vector<AnswerCase> cases = {
      {"7 bytes with the tag", {Answer({0, 0x22, 5, 0x78, 0x56, 0x34, 0x12}, 7)}, false},
      {"8 bytes with the tag", {Answer({0, 0x22, 5, 0x78, 0x56, 0x34, 0x12}, 8)}, true},
      {"stale tag first", {Answer({0, 0x22, 4, 1, 1, 1, 1}), Answer({0, 0x22, 5, 0x78, 0x56, 0x34, 0x12})}, true},
      {"gone then answer", {{IoStatus::kGone, {}}, Answer({0, 0x22, 5, 0x78, 0x56, 0x34, 0x12})}, true},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform.reads.assign(c.answers.begin(), c.answers.end());
    // Starts as all ones so that the zero expected after a refused answer proves the call cleared
    // it.
    std::uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(RegisterAccess(link, 0x80007C14, &value, true, 5), c.accepted);
    EXPECT_EQ(value, c.accepted ? 0x12345678U : 0U);
  }
}

TEST_F(ReportsTest, TransferAnswerRules) {
  std::uint8_t data[8] = {};
  // 9 bytes do not complete an I2C or MTP transfer; 10 do.
  platform.reads = {Answer({0, 0x12, 3, 8}, 9)};
  EXPECT_FALSE(I2cTransfer(link, 0, true, 8, data, 3));
  platform.reads = {Answer({0, 0x12, 3, 8, 1, 2, 3, 4, 5, 6, 7, 8}, 10)};
  EXPECT_TRUE(I2cTransfer(link, 0, true, 8, data, 3));
  EXPECT_EQ(data[0], 1);
  platform.reads = {Answer({0, 0x41, 3}, 9)};
  EXPECT_FALSE(MtpTransfer(link, 0x14, false, false, 0, 8, data, 3));
  platform.reads = {Answer({0, 0x41, 3}, 10)};
  EXPECT_TRUE(MtpTransfer(link, 0x14, false, false, 0, 8, data, 3));
}

TEST_F(ReportsTest, I2cReadSkipsAnswerWithAnotherLength) {
  // Byte 3 of an I2C answer holds its length. The first answer has the right tag 3 but says 4
  // bytes where 8 were asked for, so it is skipped like a foreign report.
  std::uint8_t data[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  platform.reads = {Answer({0, 0x12, 3, 4, 1, 2, 3, 4})};
  const std::uint64_t start = clock.now;
  EXPECT_FALSE(I2cTransfer(link, 0, true, 8, data, 3));
  EXPECT_EQ(clock.now - start, READ_TIMEOUT_MS);  // skipped, then the silence ends the wait
  EXPECT_EQ(data[0], 7);                           // untouched without an accepted answer

  platform.reads = {Answer({0, 0x12, 3, 4, 1, 2, 3, 4}), Answer({0, 0x12, 3, 8, 9, 9, 9, 9, 9, 9, 9, 9})};
  EXPECT_TRUE(I2cTransfer(link, 0, true, 8, data, 3));
  EXPECT_EQ(data[0], 9);
}

TEST_F(ReportsTest, MtpReadCopiesAnswerBytes) {
  // The fill value shows where copying stops: three bytes are taken from byte 4 of the answer on,
  // and data[3] keeps 0xEE.
  std::uint8_t data[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  platform.reads = {Answer({0, 0x42, 6, 0, 0xA1, 0xA2, 0xA3})};
  EXPECT_TRUE(MtpTransfer(link, 0x10, false, true, 0, 3, data, 6));
  EXPECT_EQ(Bytes(data, data + 4), (Bytes{0xA1, 0xA2, 0xA3, 0xEE}));
}

TEST_F(ReportsTest, ReadLimitsBoundAFloodOfForeignReports) {
  // The limit is the number of reads one command may make before it gives up, and it differs by
  // kind of command.
  struct Limit {
    const char* name;
    std::function<bool(DeviceLink&)> command;
    int limit;
  };
  const std::vector<Limit> limits = {
      {"register",
       [](DeviceLink& l) {
         std::uint32_t v = 0;
         return RegisterAccess(l, 0x80007C14, &v, true, 9);
       },
       1000},
      {"I2C",
       [](DeviceLink& l) {
         std::uint8_t d[8] = {};
         return I2cTransfer(l, 0, true, 8, d, 9);
       },
       300},
      {"MTP",
       [](DeviceLink& l) {
         std::uint8_t d[8] = {};
         return MtpTransfer(l, 0x10, false, true, 0, 8, d, 9);
       },
       20},
  };
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.name);
    // 2000 reports outlast the largest limit, so the count ends the wait and not silence. The tag
    // is 8 where 9 is expected; the fourth byte 8 matches the I2C length, which leaves the tag as
    // the reason for refusal.
    platform.reads.assign(2000, Answer({0, 0, 8, 8}));  // wrong tag, forever
    platform.readCalls = 0;
    EXPECT_FALSE(l.command(link));
    EXPECT_EQ(platform.readCalls, l.limit);
    // The answer arriving as the last allowed report still counts.
    platform.reads.assign(static_cast<std::size_t>(l.limit - 1), Answer({0, 0, 8, 8}));
    // For MTP this is the 20th report after 19 foreign ones. Byte 1 is zero here and the answer is
    // still accepted, so acceptance does not depend on an opcode in it.
    platform.reads.push_back(Answer({0, 0, 9, 8}));
    EXPECT_TRUE(l.command(link));
  }
}

TEST_F(ReportsTest, SilenceCostsOneTimeoutPerCommand) {
  // The nonzero start shows that a timed-out read clears the value. One read call means that
  // silence ends the command at once, without using up the rest of its read limit.
  std::uint32_t value = 5;
  EXPECT_FALSE(RegisterAccess(link, 0x80007C14, &value, true, 1));
  EXPECT_EQ(value, 0U);
  EXPECT_EQ(clock.now, READ_TIMEOUT_MS);
  EXPECT_EQ(platform.readCalls, 1);
}

TEST_F(ReportsTest, ClosedLinkRunsThroughTheLimitWithoutWaiting) {
  // Reads on a closed link return at once, so the commands fail with the clock still at 0.
  CloseDevice(link);
  std::uint32_t value = 0;
  EXPECT_FALSE(RegisterAccess(link, 0x80007C14, &value, true, 1));
  std::uint8_t data[8] = {};
  EXPECT_FALSE(I2cTransfer(link, 0, true, 8, data, 1));
  EXPECT_FALSE(MtpTransfer(link, 0x10, false, true, 0, 8, data, 1));
  EXPECT_EQ(SendControlCD(link), E_FAIL);
  EXPECT_EQ(SendControlEF(link, 1), E_FAIL);
  EXPECT_EQ(clock.now, 0U);
  // The pause after a mode clear is taken even though nothing could be written.
  MtpClearMode(link, 1);
  EXPECT_EQ(clock.sleeps, (std::vector<std::uint32_t>{50}));
  EXPECT_TRUE(platform.writes.empty());
}

TEST_F(ReportsTest, PausesFollowTheCommand) {
  // Answers every write at once by echoing its opcode (byte 2) and sequence number (byte 1) in the
  // places where an answer carries them.
  platform.onWrite = [this](const Bytes& w) { platform.reads.push_back(Answer({0, w[2], w[1]})); };
  std::uint32_t value = 1;
  EXPECT_TRUE(RegisterAccess(link, 0x80004000, &value, false, 1));  // answered write: 10 ms
  EXPECT_TRUE(RegisterAccess(link, 0x80004000, &value, true, 2));   // read: none
  MtpClearMode(link, 3);                                             // 50 ms
  EXPECT_EQ(SendControlCD(link), S_OK);                              // none
  EXPECT_EQ(clock.sleeps, (std::vector<std::uint32_t>{10, 50}));
  // Both steps are needed for silence: no new answers are made, and any left over from the
  // commands above are dropped.
  platform.onWrite = nullptr;
  platform.reads.clear();
  EXPECT_FALSE(RegisterAccess(link, 0x80004000, &value, false, 4));  // unanswered write: no pause
  EXPECT_EQ(clock.sleeps.size(), 2U);
}

TEST_F(ReportsTest, RefusesLengthsThatWouldRunPastTheReports) {
  // Large enough for the longest length tried below, so the refusals concern the report size and
  // not this buffer.
  std::uint8_t data[128] = {};
  // I2C takes 1 to 8 bytes. An MTP write puts data at byte 8 of the request and a read takes it
  // from byte 4 of the answer, so the lengths must fit 65 bytes from there.
  const std::vector<std::function<bool()>> refused = {
      [&] { return I2cTransfer(link, 0, false, 9, data, 1); },
      [&] { return I2cTransfer(link, 0, true, 0, data, 1); },
      [&] { return I2cTransfer(link, 0, true, 8, nullptr, 1); },
      [&] { return RegisterAccess(link, 0, nullptr, true, 1); },
      [&] { return MtpTransfer(link, 0x14, false, false, 0, 58, data, 1); },  // 8 + 58 > 65
      [&] { return MtpTransfer(link, 0x10, false, true, 0, 62, data, 1); },   // 4 + 62 > 65
      [&] { return MtpTransfer(link, 0x10, false, true, 0, 8, nullptr, 1); },
  };
  for (const auto& call : refused) EXPECT_FALSE(call());
  // Refusal comes before any traffic: nothing is written and no time is spent waiting.
  EXPECT_TRUE(platform.writes.empty());
  EXPECT_EQ(clock.now, 0U);
  platform.reads = {Answer({0, 0, 1})};
  EXPECT_TRUE(MtpTransfer(link, 0x14, false, false, 0, 57, data, 1));  // 8 + 57 = 65 fits
}

}  // namespace
}  // namespace torv::test
