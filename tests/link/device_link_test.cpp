// The link's open, read, write and close rules on a scripted platform.
#include "link/device_link.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/scripted_platform.h"

namespace torv::test {
namespace {

class LinkTest : public ::testing::Test {
 protected:
  StepClock clock;
  ScriptedPlatform platform{clock};
  DeviceLink link{platform, clock};
  // Distinct nonzero starting values, so that an out parameter left alone can be told from one set
  // to zero.
  std::uint16_t in = 0xAAAA;
  std::uint16_t out = 0xBBBB;

  bool Open(std::uint16_t vid, std::uint16_t pid) { return OpenHidDevice(link, vid, pid, &in, &out); }
};

TEST_F(LinkTest, OpensFirstMatchingInterfaceAndReportsLengths) {
  // The two matching interfaces have different lengths, so 33 and 17 prove that the first was
  // taken.
  platform.interfaces = {{0x1111, 0x2222, {65, 65}}, {0x1209, 0x0006, {33, 17}}, {0x1209, 0x0006, {65, 65}}};
  ASSERT_TRUE(Open(0x1209, 0x0006));
  EXPECT_EQ(in, 33);
  EXPECT_EQ(out, 17);
  EXPECT_EQ(link.inputLen, 33);
  EXPECT_EQ(link.outputLen, 17);
  EXPECT_EQ(platform.openHandles.size(), 2U);  // the mismatching interface's handle was replaced
  EXPECT_EQ(platform.openHandles.at(link.hWrite), 1U);
  EXPECT_EQ(platform.openHandles.at(link.hRead), 1U);
  // Index 0 is listed although its IDs differ, because the IDs are compared after the write handle
  // is opened. Index 2 is not, because the search stops at the first match.
  EXPECT_EQ(platform.writeOpens, (std::vector<std::size_t>{0, 1}));
  EXPECT_FALSE(link.connected);  // the open never sets it
}

TEST_F(LinkTest, AlreadyOpenSucceedsForAnyPairAndLeavesOutParametersAlone) {
  platform.interfaces = {{0x1209, 0x0006}};
  ASSERT_TRUE(Open(0x1209, 0x0006));
  in = 0x1234;
  // Fresh values, different from the 65-byte lengths of the first open, so any write to them would
  // be seen.
  out = 0x5678;
  // A leftover error, to show that this success resets errno to 0. The enumeration count staying
  // at 1 shows that the second call does not search again.
  errno = EBUSY;
  EXPECT_TRUE(Open(0xDEAD, 0xBEEF));
  EXPECT_EQ(in, 0x1234);
  EXPECT_EQ(out, 0x5678);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(platform.enumerations, 1);
}

TEST_F(LinkTest, MissingOutParameterTouchesNothing) {
  // A match is available, so the missing pointer alone causes the failure, and it is caught before
  // enumeration.
  platform.interfaces = {{0x1209, 0x0006}};
  EXPECT_FALSE(OpenHidDevice(link, 0x1209, 0x0006, nullptr, &out));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(OpenHidDevice(link, 0x1209, 0x0006, &in, nullptr));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(out, 0xBBBB);
  EXPECT_EQ(in, 0xAAAA);
  EXPECT_EQ(platform.enumerations, 0);
  EXPECT_FALSE(IsValidHandle(link.hWrite));
}

TEST_F(LinkTest, NoMatchClearsLinkEvenAfterOpeningAnotherDevice) {
  platform.interfaces = {{0x1209, 0x0006, {65, 65}}};
  // Lengths left from earlier must be zeroed when nothing matches. The interface present is opened
  // to compare its IDs, so the empty handle map below also proves it was closed again.
  link.inputLen = 9;
  link.outputLen = 9;
  EXPECT_FALSE(Open(0x1209, 0x0007));
  EXPECT_EQ(in, 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(link.inputLen, 0);
  EXPECT_EQ(link.outputLen, 0);
  EXPECT_EQ(link.hWrite, INVALID_HID_HANDLE);
  EXPECT_EQ(link.hRead, INVALID_HID_HANDLE);
  EXPECT_TRUE(platform.openHandles.empty());
}

TEST_F(LinkTest, EnumerationFailureLeavesLinkAndOutParametersUnchanged) {
  // Failing to enumerate differs from finding no match: it returns before the link and the out
  // parameters are reset, so the planted 9 survives.
  platform.enumerationFails = true;
  link.inputLen = 9;
  EXPECT_FALSE(Open(0x1209, 0x0006));
  EXPECT_EQ(in, 0xAAAA);
  EXPECT_EQ(link.inputLen, 9);
}

TEST_F(LinkTest, InterfacesThatCannotServeArePassedOver) {
  // Each of these matches the IDs but must be skipped; the last one is taken.
  ScriptedInterface failedQuery{0x1209, 0x0006};
  failedQuery.query = InterfaceQuery::kFailed;
  ScriptedInterface noWrite{0x1209, 0x0006};
  noWrite.writeOpenFails = true;
  ScriptedInterface noAttributes{0x1209, 0x0006};
  noAttributes.attributesFail = true;
  // Its lengths of 40 would show up in the result if they were kept after the read open failed.
  ScriptedInterface noRead{0x1209, 0x0006, {40, 40}};
  noRead.readOpenFails = true;
  // 129 is one byte over the longest report accepted; the last interface has exactly 128 and is
  // taken.
  ScriptedInterface tooLongInput{0x1209, 0x0006, {129, 65}};
  ScriptedInterface tooLongOutput{0x1209, 0x0006, {65, 129}};
  ScriptedInterface good{0x1209, 0x0006, {128, 128}};
  platform.interfaces = {failedQuery, noWrite, noAttributes, noRead, tooLongInput, tooLongOutput, good};
  ASSERT_TRUE(Open(0x1209, 0x0006));
  EXPECT_EQ(platform.openHandles.at(link.hRead), 6U);
  EXPECT_EQ(in, 128);
  // Just the chosen interface's pair is left, so handles opened on the ones passed over were
  // closed.
  EXPECT_EQ(platform.openHandles.size(), 2U);
}

TEST_F(LinkTest, BrokenEnumerationEndsTheSearch) {
  ScriptedInterface broken{0x1111, 0x1111};
  // kFailed skips one interface, but kBroken ends the whole search, so the matching interface at
  // index 1 is never opened.
  broken.query = InterfaceQuery::kBroken;
  platform.interfaces = {broken, {0x1209, 0x0006}};
  EXPECT_FALSE(Open(0x1209, 0x0006));
  EXPECT_TRUE(platform.writeOpens.empty());
}

TEST_F(LinkTest, NeverLooksPastIndex255) {
  // The one match sits at index 256, just past the last index tried, so 256 opens (0 to 255) find
  // nothing.
  platform.interfaces.assign(300, ScriptedInterface{0x1111, 0x1111});
  platform.interfaces[256] = {0x1209, 0x0006};
  EXPECT_FALSE(Open(0x1209, 0x0006));
  EXPECT_EQ(platform.writeOpens.size(), 256U);
  EXPECT_EQ(platform.writeOpens.back(), 255U);
}

TEST_F(LinkTest, ReadOutcomes) {
  platform.interfaces = {{0x1209, 0x0006}};
  ReportBuffer buffer{};
  // The result is the report's length, -1 for a time-out, or 0 when the link is closed or the read
  // fails. A closed link does not reach the platform at all.
  EXPECT_EQ(ReadInputReport(link, buffer), 0);  // closed: at once
  EXPECT_EQ(clock.now, 0U);
  EXPECT_EQ(platform.readCalls, 0);

  ASSERT_TRUE(Open(0x1209, 0x0006));
  platform.reads.push_back(Answer({0, 1, 2, 3}));
  EXPECT_EQ(ReadInputReport(link, buffer), 65);
  EXPECT_EQ(buffer[3], 3);
  EXPECT_EQ(clock.now, 0U);

  EXPECT_EQ(ReadInputReport(link, buffer), -1);  // silent: one whole time-out
  EXPECT_EQ(clock.now, READ_TIMEOUT_MS);

  // A device that is gone and a read error look the same to the caller, and neither costs any
  // waiting.
  platform.reads.push_back({IoStatus::kGone, {}});
  EXPECT_EQ(ReadInputReport(link, buffer), 0);
  platform.reads.push_back({IoStatus::kError, {}});
  EXPECT_EQ(ReadInputReport(link, buffer), 0);
  EXPECT_EQ(clock.now, READ_TIMEOUT_MS);
}

TEST_F(LinkTest, WriteSendsOutputLengthBytesOnlyWhenOpen) {
  ReportBuffer report{};
  report[1] = 0x42;
  EXPECT_FALSE(WriteOutputReport(link, report));
  // The output length is shorter than the input length, so 33 bytes written shows that the size
  // comes from the output side and not from the buffer.
  platform.interfaces = {{0x1209, 0x0006, {65, 33}}};
  ASSERT_TRUE(Open(0x1209, 0x0006));
  EXPECT_TRUE(WriteOutputReport(link, report));
  ASSERT_EQ(platform.writes.size(), 1U);
  EXPECT_EQ(platform.writes[0].size(), 33U);
  EXPECT_EQ(platform.writes[0][1], 0x42);
}

TEST_F(LinkTest, CloseRules) {
  platform.interfaces = {{0x1209, 0x0006}};
  // The link's own reported lengths serve as out parameters, so the test can see the close clear
  // them.
  ASSERT_TRUE(OpenHidDevice(link, 0x1209, 0x0006, &link.reportedInputLen, &link.reportedOutputLen));
  // Valid handles but `connected` clear: CloseDeviceIfConnected leaves them open.
  CloseDeviceIfConnected(link);
  EXPECT_TRUE(IsValidHandle(link.hRead));
  EXPECT_EQ(link.reportedInputLen, 65);

  // Opening does not set this flag, so it is set by hand to let the conditional close go ahead.
  link.connected = true;
  CloseDeviceIfConnected(link);
  EXPECT_FALSE(IsValidHandle(link.hRead));
  EXPECT_FALSE(IsValidHandle(link.hWrite));
  EXPECT_EQ(link.reportedInputLen, 0);
  EXPECT_EQ(link.reportedOutputLen, 0);
  EXPECT_FALSE(link.connected);
  EXPECT_EQ(link.inputLen, 65);  // kept for the next open to replace
  EXPECT_TRUE(platform.openHandles.empty());

  // On a closed link CloseDevice only clears the reported lengths and the flag.
  link.reportedInputLen = 7;
  link.connected = true;
  CloseDevice(link);
  EXPECT_EQ(link.reportedInputLen, 0);
  EXPECT_FALSE(link.connected);

  HidHandle nullHandle = 0;
  CloseHandleIfValid(platform, nullHandle);
  EXPECT_EQ(nullHandle, 0);
}

}  // namespace
}  // namespace torv::test
