// The device model seen through the platform seam: what each request is answered with, what it
// does to the memories, and the restart into update mode.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "sim/emulated_device.h"
#include "sim/emulated_platform.h"
#include "sim/raw_host.h"
#include "sim/single_device_rig.h"
#include "sim/virtual_clock.h"
#include "torv/identifiers.h"

namespace torv::sim {
namespace {

// A rig with a raw host connected to its device.
struct Bench {
  explicit Bench(DeviceOptions options = {}) : rig(options) { Connect(); }
  // Looks the path up afresh on every call, because a device that restarted is plugged in under a
  // new path. A test that lets the device come back has to call this again before its next
  // exchange.
  void Connect() {
    host.reset();
    host.emplace(rig.platform, rig.platform.PathOf(rig.slot));
  }
  RawHost::Answer Exchange(const Bytes& request) { return host->Exchange(request); }

  SingleDeviceRig rig;
  // Declared after the rig, so it is built after the platform it talks to and destroyed before it.
  std::optional<RawHost> host;
};

// Takes the request by value, so the caller's copy stays as it was. The index is not checked and
// must lie inside the request.
Bytes WithByte(Bytes request, std::size_t index, std::uint8_t value) {
  request[index] = value;
  return request;
}

// Lists the four bytes of a value, lowest first, in the form the table expects. Le32At(3,
// 0x11223344) gives {3, 0x44}, {4, 0x33}, {5, 0x22}, {6, 0x11}.
std::vector<std::pair<std::size_t, std::uint8_t>> Le32At(std::size_t index, std::uint32_t value) {
  std::vector<std::pair<std::size_t, std::uint8_t>> bytes;
  for (std::size_t i = 0; i < 4; ++i) bytes.emplace_back(index + i, static_cast<std::uint8_t>(value >> (8 * i)));
  return bytes;
}

// One row of the table. Host bytes that are not listed in expected go unchecked, apart from the
// three header bytes, which the loop compares for all rows.
struct AnswerCase {
  const char* name;
  std::vector<Bytes> before;  // sent (and their answers read) first
  Bytes request;
  std::vector<std::pair<std::size_t, std::uint8_t>> expected;  // host byte -> value
};

TEST(EmulatedDevice, RequestsAreAnsweredAsTheTableSays) {
  const std::uint8_t o0 = OldFirmwareByte(0);
  const std::uint8_t o1 = OldFirmwareByte(1);
  // Host byte 3 holds the value or a length, and data read from a memory starts at byte 4. That
  // explains the bounded read: 65 - 4 = 61 bytes fit, so byte 64 carries memory byte 60. In the
  // wrap case 0xAA goes to 0x7FFF and 0xBB to 0x0000, where the read finds it.
  const std::vector<AnswerCase> cases = {
      {"chip id", {}, RegisterReadRequest(7, 0x80007C14), Le32At(3, EXPECTED_CHIP_ID)},
      {"chip revision", {}, RegisterReadRequest(8, 0x80007C10), Le32At(3, EXPECTED_CHIP_REV)},
      {"chip info word", {}, RegisterReadRequest(9, 0x80007C00), Le32At(3, CHIP_INFO0_VALUE)},
      {"unknown register reads 0", {}, RegisterReadRequest(10, 0x12345678), Le32At(3, 0)},
      {"register write echoes the value", {}, RegisterWriteRequest(11, 0x80000084, 0x11223344),
       Le32At(3, 0x11223344)},
      {"register write is kept", {RegisterWriteRequest(1, 0x80004000, 0x00010000)},
       RegisterReadRequest(2, 0x80004000), Le32At(3, 0x00010000)},
      {"chip id is read-only", {RegisterWriteRequest(1, 0x80007C14, 0xDEAD)}, RegisterReadRequest(2, 0x80007C14),
       Le32At(3, EXPECTED_CHIP_ID)},
      {"MTP status shows the mode", {MtpModeRequest(1, 0x04)}, RegisterReadRequest(2, 0x80000080), Le32At(3, 4)},
      {"I2C write answers its length", {}, I2cWriteRequest(3, 0x0010, {9, 8, 7}), {{3, 3}}},
      {"I2C read after write",
       {I2cWriteRequest(1, 0x0100, {1, 2, 3})},
       I2cReadRequest(2, 0x0100, 8),
       {{3, 8}, {4, 1}, {5, 2}, {6, 3}, {7, 0xFF}, {11, 0xFF}, {12, 0}}},
      {"I2C address wraps", {I2cWriteRequest(1, 0x7FFF, {0xAA, 0xBB})}, I2cReadRequest(2, 0x0000, 1),
       {{3, 1}, {4, 0xBB}}},
      {"I2C read with the write control byte is refused", {}, WithByte(I2cReadRequest(4, 0, 8), 3, 0xA0),
       {{3, 0}, {4, 0}}},
      {"I2C read of another chip is refused", {}, WithByte(I2cReadRequest(4, 0, 8), 4, 0xA2), {{3, 0}}},
      {"I2C length 9 is refused", {}, I2cReadRequest(4, 0, 9), {{3, 0}}},
      {"I2C length 0 is refused", {}, I2cReadRequest(4, 0, 0), {{3, 0}}},
      {"MTP mode echoed", {}, MtpModeRequest(5, 0x42), {{3, 0x42}}},
      {"MTP clear mode answered", {}, MtpModeRequest(6, 0x00), {{1, 0x43}, {3, 0}}},
      {"MTP read while idle gives zeros", {}, MtpReadRequest(1, 0, 8), {{3, 8}, {4, 0}, {11, 0}}},
      {"MTP read in read mode", {MtpModeRequest(1, 0x01)}, MtpReadRequest(2, 0, 2), {{3, 2}, {4, o0}, {5, o1}}},
      {"MTP write without erase only clears bits",
       {MtpModeRequest(1, 0x04), MtpWriteRequest(2, 0, {0x0F, 0xF0}), MtpModeRequest(3, 0x01)},
       MtpReadRequest(4, 0, 2),
       {{4, static_cast<std::uint8_t>(o0 & 0x0F)}, {5, static_cast<std::uint8_t>(o1 & 0xF0)}}},
      {"MTP write outside write mode does nothing",
       {MtpModeRequest(1, 0x01), MtpWriteRequest(2, 0, {0x00})},
       MtpReadRequest(3, 0, 1),
       {{4, o0}}},
      {"MTP address bit 7 is not address", {MtpModeRequest(1, 0x01)},
       WithByte(MtpReadRequest(2, 0x2000, 1), 5, 0xA0), {{4, OldFirmwareByte(0x2000)}}},
      {"MTP read length bounded by the answer", {MtpModeRequest(1, 0x01)}, MtpReadRequest(2, 0, 200),
       {{3, 61}, {64, OldFirmwareByte(60)}}},
      {"prepare-for-write answered", {}, ControlRequest(0xF5, 0xCD), {{1, 0xAB}, {2, 0xF5}, {3, 0xCD}}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each row, so that memory or mode changed by one case cannot alter the next.
    Bench b;
    for (const Bytes& request : c.before) ASSERT_EQ(b.Exchange(request).status, IoStatus::kOk);
    const RawHost::Answer answer = b.Exchange(c.request);
    ASSERT_EQ(answer.status, IoStatus::kOk);
    ASSERT_EQ(answer.bytes.size(), 65U);
    EXPECT_EQ(answer.Byte(0), 0);
    // The answer carries the first two request fields in swapped order. ControlRequest(0xF5, 0xCD)
    // has 0xF5 at byte 1 and 0xAB at byte 2; its answer has 0xAB at byte 1 and 0xF5 at byte 2.
    EXPECT_EQ(answer.Byte(1), c.request[2]);
    EXPECT_EQ(answer.Byte(2), c.request[1]);
    for (const auto& [index, value] : c.expected) EXPECT_EQ(answer.Byte(index), value) << "host byte " << index;
  }
}

TEST(EmulatedDevice, EachEraseStepErasesItsQuarterAndOnlyAllFourBlankTheMemory) {
  Bench b;
  // The high digit has one bit per quarter (1, 2, 4, 8), and the low digit is 2 in all four steps.
  const std::vector<std::uint8_t> steps = {0x12, 0x22, 0x42, 0x82};
  for (std::size_t k = 0; k < steps.size(); ++k) {
    b.Exchange(MtpModeRequest(1, steps[k]));
    for (std::size_t quarter = 0; quarter < 4; ++quarter) {
      const std::size_t first = quarter * kMtpQuarter;
      // After step k the quarters 0 to k are blank and the later ones still hold the old firmware.
      // With k = 1 (mode 0x22), quarters 0 and 1 read as erased, 2 and 3 as before.
      const std::uint8_t expected = quarter <= k ? kErasedByte : OldFirmwareByte(first);
      EXPECT_EQ(b.rig.device.Mtp().Bytes()[first], expected) << "step " << k << " quarter " << quarter;
      // The last byte of the quarter is checked as well, to catch an erase that stops short or
      // runs into its neighbour.
      EXPECT_EQ(b.rig.device.Mtp().Bytes()[first + kMtpQuarter - 1],
                quarter <= k ? kErasedByte : OldFirmwareByte(first + kMtpQuarter - 1));
    }
  }
  for (const std::uint8_t byte : b.rig.device.Mtp().Bytes()) ASSERT_EQ(byte, kErasedByte);
  // A count of 1 shows that a later step does not erase an earlier quarter again, which the
  // contents alone could not tell.
  for (std::size_t quarter = 0; quarter < 4; ++quarter) EXPECT_EQ(b.rig.device.Mtp().EraseCount(quarter), 1U);

  // Erased memory takes the data as written.
  b.Exchange(MtpModeRequest(2, 0x04));
  b.Exchange(MtpWriteRequest(3, 0x4FF8, {1, 2, 3, 4, 5, 6, 7, 8}));
  // The mode has to change from write (0x04) to read (0x01) first, since a read is served from the
  // cells in read mode and gives zeros while idle.
  b.Exchange(MtpModeRequest(4, 0x01));
  const RawHost::Answer answer = b.Exchange(MtpReadRequest(5, 0x4FF8, 8));
  // Skips the four bytes in front of the data, so bytes 4 to 11 are the eight that were written.
  EXPECT_EQ(Bytes(answer.bytes.begin() + 4, answer.bytes.begin() + 12), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(EmulatedDevice, UsbFormWithoutReportIdIsTheSameCommandAndOtherIdsAreIgnored) {
  Bench b;
  const Bytes full = RegisterReadRequest(12, 0x80007C14);
  const Bytes usbForm(full.begin() + 1, full.end());  // 64 bytes
  const RawHost::Answer answer = b.Exchange(usbForm);
  ASSERT_EQ(answer.status, IoStatus::kOk);
  EXPECT_EQ(answer.Byte(2), 12);
  EXPECT_EQ(answer.Le32(3), EXPECTED_CHIP_ID);

  const std::uint64_t before = b.rig.clock.NowMs();
  // Byte 0 is the report ID. With 1 there instead of 0 no answer comes, and the exchange uses up
  // its whole 5000 ms wait in virtual time.
  EXPECT_EQ(b.Exchange(WithByte(full, 0, 0x01)).status, IoStatus::kTimeout);
  EXPECT_EQ(b.rig.clock.NowMs() - before, 5000U);
  EXPECT_EQ(b.rig.device.CommandCounter(), 2U);
}

TEST(EmulatedDevice, AnswersOnlyAwaitedCommandsWhenTold) {
  DeviceOptions options;
  options.answerUnawaited = false;
  Bench b(options);
  // Mode 0x00 and the prepare-for-write report are the two requests sent here that must stay
  // unanswered. They carry 1 and 0xF5 in the byte that is echoed, so an answer to either would
  // show up in place of the 2 below.
  b.host->Send(MtpModeRequest(1, 0x00));
  b.host->Send(ControlRequest(0xF5, 0xCD));
  const RawHost::Answer answer = b.Exchange(MtpModeRequest(2, 0x01));
  EXPECT_EQ(answer.Byte(2), 2);  // the first thing to arrive
  // Leaving out the answer does not leave out the work: the report is still counted.
  EXPECT_EQ(b.rig.device.PrepareForWriteCount(), 1U);
  // Nothing is queued behind the one answer either; a wait of 0 returns at once.
  EXPECT_EQ(b.host->Receive(0).status, IoStatus::kTimeout);
}

TEST(EmulatedDevice, EepromWritesNeedBothEnableBitsWhenRequired) {
  DeviceOptions options;
  options.requireEepromWriteEnable = true;
  Bench b(options);
  // The answer gives length 1 although the memory stays at 0xFF, so the answer alone does not
  // prove that a write took effect.
  EXPECT_EQ(b.Exchange(I2cWriteRequest(1, 0, {0x11})).Byte(3), 1);  // answered all the same
  EXPECT_EQ(b.rig.device.EepromMemory().Bytes()[0], 0xFF);

  // What the host does: clear bit 0 and set bit 16 of the control word, set bit 0 of the other.
  const std::uint32_t control = b.Exchange(RegisterReadRequest(2, 0x80004000)).Le32(3);
  // Changes two bits of the word just read and keeps the rest: a control word of 0x00000001 would
  // become 0x00010000.
  b.Exchange(RegisterWriteRequest(3, 0x80004000, (control & ~1U) | (1U << 16)));
  b.Exchange(I2cWriteRequest(4, 0, {0x22}));
  EXPECT_EQ(b.rig.device.EepromMemory().Bytes()[0], 0xFF) << "bit 0 of 0x80004004 still clear";
  b.Exchange(RegisterWriteRequest(5, 0x80004004, 1));
  b.Exchange(I2cWriteRequest(6, 0, {0x33}));
  // The three attempts use different values, so finding 0x33 shows that the last one was stored.
  EXPECT_EQ(b.rig.device.EepromMemory().Bytes()[0], 0x33);
}

TEST(EmulatedDevice, ConfiguredChipValuesAndLengthsAreWhatTheHostSees) {
  DeviceOptions options;
  options.chipId = 0x00017A51;  // right low bits, a stray high bit
  options.chipRevision = 0x03;
  // The length includes the report ID, and 129 is one more than the raw host's buffer holds, which
  // makes the cut below visible. The output length is not touched by this option and stays 65.
  options.inputLength = 129;
  options.eepromFill = 0x00;
  options.mtpContent = MtpContent::kErased;
  Bench b(options);
  ReportLengths lengths;
  ASSERT_TRUE(b.rig.platform.GetReportLengths(b.host->WriteHandle(), lengths));
  EXPECT_EQ(lengths.input, 129);
  EXPECT_EQ(lengths.output, 65);
  const RawHost::Answer answer = b.Exchange(RegisterReadRequest(1, 0x80007C14));
  EXPECT_EQ(answer.bytes.size(), 128U) << "cut to the 128-byte buffer";
  // The stray high bit arrives unmasked, and the value sits at byte 3 just as in a report of the
  // usual length.
  EXPECT_EQ(answer.Le32(3), 0x00017A51U);
  EXPECT_EQ(b.Exchange(RegisterReadRequest(2, 0x80007C10)).Le32(3), 3U);
  EXPECT_EQ(b.rig.device.EepromMemory().Bytes()[100], 0x00);
  EXPECT_EQ(b.rig.device.Mtp().Bytes()[100], 0xFF);
}

// One restart: the identity the device starts with, the configured target, and the identity
// expected afterwards. An empty comesBackAs means it stays away.
struct RestartCase {
  const char* name;
  Identity from;
  RestartTarget target;
  std::optional<Identity> comesBackAs;
};

TEST(EmulatedDevice, RestartLeavesAndComesBackAfterTheDelayUnderANewPath) {
  const std::vector<RestartCase> cases = {
      {"normal to A", Identity::kNormalFirmware, RestartTarget::kUpdateModeA, Identity::kUpdateModeA},
      {"normal to B", Identity::kNormalFirmware, RestartTarget::kUpdateModeB, Identity::kUpdateModeB},
      {"update mode stays update mode", Identity::kUpdateModeA, RestartTarget::kUpdateModeA, Identity::kUpdateModeA},
      {"loader to A", Identity::kLoader, RestartTarget::kUpdateModeA, Identity::kUpdateModeA},
      {"never comes back", Identity::kNormalFirmware, RestartTarget::kNeverReturn, std::nullopt},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceOptions options;
    options.identity = c.from;
    options.restartTarget = c.target;
    Bench b(options);
    // Records plug events in order, false for a removal and true for an arrival.
    std::vector<bool> plugs;
    b.rig.platform.SetHotplugCallback([&plugs](bool arrived, const std::string&) { plugs.push_back(arrived); });
    const std::string oldPath = b.rig.platform.PathOf(b.rig.slot);
    // Leaves a mode other than 0 behind, so that the status read of 0 after the restart proves a
    // reset.
    b.Exchange(MtpModeRequest(1, 0x04));
    const std::uint64_t start = b.rig.clock.NowMs();

    // Sends without reading, because with the default options the device is gone as soon as it
    // takes the restart command, and its answer cannot be fetched.
    ASSERT_EQ(b.host->Send(ControlRequest(2, 0xEF)).status, IoStatus::kOk);
    EXPECT_EQ(b.rig.device.RestartCount(), 1U);
    EXPECT_FALSE(b.rig.platform.IsPlugged(b.rig.slot));
    EXPECT_EQ(plugs, std::vector<bool>{false});
    EXPECT_EQ(b.host->Receive().status, IoStatus::kGone);
    EXPECT_EQ(b.rig.clock.NowMs(), start) << "a dead handle does not wait";
    EXPECT_EQ(b.host->Send(RegisterReadRequest(3, 0x80007C14)).status, IoStatus::kGone);

    // Checks both sides of the limit: still absent after 1499 ms, back after 1500 ms.
    b.rig.clock.AdvanceMs(1499);
    b.rig.platform.ProcessEvents();
    EXPECT_FALSE(b.rig.platform.IsPlugged(b.rig.slot));
    b.rig.clock.AdvanceMs(1);
    b.rig.platform.ProcessEvents();
    if (!c.comesBackAs) {
      EXPECT_FALSE(b.rig.platform.IsPlugged(b.rig.slot));
      // No arrival is pending, so the device is not merely late.
      EXPECT_FALSE(b.rig.platform.NextEventMs().has_value());
        continue;
    }
    ASSERT_TRUE(b.rig.platform.IsPlugged(b.rig.slot));
    EXPECT_EQ(plugs, (std::vector<bool>{false, true}));
    EXPECT_NE(b.rig.platform.PathOf(b.rig.slot), oldPath);
    EXPECT_EQ(b.rig.platform.Open(oldPath, OpenMode::kWrite), INVALID_HID_HANDLE);
    // The old host's handles died with the unplugging and the old path no longer opens, so a new
    // connection is needed before any exchange.
    b.Connect();
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    ASSERT_TRUE(b.rig.platform.GetAttributes(b.host->WriteHandle(), vid, pid));
    EXPECT_EQ(vid, IdsOf(*c.comesBackAs).vendorId);
    EXPECT_EQ(pid, IdsOf(*c.comesBackAs).productId);
    // A power cycle: the MTP mode is gone, its cells are not.
    EXPECT_EQ(b.Exchange(RegisterReadRequest(4, 0x80000080)).Le32(3), 0U);
    EXPECT_EQ(b.rig.device.Mtp().Bytes()[0], OldFirmwareByte(0));
  }
}

TEST(EmulatedDevice, RestartAnswerCanBeReadWhenTheDeviceLeavesLater) {
  DeviceOptions options;
  // Keeps the device plugged in for 20 ms after the command, which leaves time to collect the
  // answer.
  options.restartUnplugDelayMs = 20;
  Bench b(options);
  b.host->Send(ControlRequest(9, 0xEF));
  const RawHost::Answer answer = b.host->Receive();
  ASSERT_EQ(answer.status, IoStatus::kOk);
  EXPECT_EQ(answer.Byte(2), 9);
  EXPECT_EQ(answer.Byte(3), 0xEF);
  const std::uint64_t start = b.rig.clock.NowMs();
  // With no answer left, this read blocks until the device leaves at 20 ms and then reports it
  // gone, instead of running into a timeout.
  EXPECT_EQ(b.host->Receive().status, IoStatus::kGone);
  EXPECT_EQ(b.rig.clock.NowMs(), start + 20) << "the read waited until the device left";
  b.rig.clock.AdvanceMs(1500);
  b.rig.platform.ProcessEvents();
  EXPECT_TRUE(b.rig.platform.IsPlugged(b.rig.slot));
}

TEST(EmulatedDevice, PrepareForWriteReportsAreCounted) {
  Bench b;
  for (int i = 0; i < 3; ++i) b.host->Send(ControlRequest(0xF5, 0xCD));
  EXPECT_EQ(b.rig.device.PrepareForWriteCount(), 3U);
  // Command 0xCD, unlike 0xEF, does not make the device leave.
  EXPECT_TRUE(b.rig.platform.IsPlugged(b.rig.slot));
}

}  // namespace
}  // namespace torv::sim
