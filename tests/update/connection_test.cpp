// Connecting through the fallback IDs, the update-mode probe and the chip check, on the emulator.
#include <gtest/gtest.h>

#include "support/engine_bench.h"
#include "torv/identifiers.h"
#include "update/messages.h"

namespace torv::test {
namespace {

using sim::DeviceOptions;
using sim::Identity;

// The parser has no error result: it skips leading blanks and one 0x prefix, reads digits up to
// the first character that is not hexadecimal, and gives 0 when there are none. "12g9" thus gives
// 0x12, and "0xg" gives 0.
TEST(ParseHexText, BoxTexts) {
  struct Case {
    const char* text;
    std::uint32_t value;
  };
  const std::vector<Case> cases = {
      {"1209", 0x1209},
      {"  1209", 0x1209},
      {"0x1209", 0x1209},
      {" \t0X1209", 0x1209},
      {"12g9", 0x12},
      {"", 0},
      {"zz", 0},
      {"0x", 0},
      {"0xg", 0},
      {"abcdef", 0xABCDEF},
      {"DEADBEEF", 0xDEADBEEF},
      // Only the first 31 characters count: the digit in position 32 is not read.
      {"0000000000000000000000000000001F", 0x1},
  };
  for (const Case& c : cases) {
    // The limit is a count of characters, leading zeros included. The last case has 30 zeros, then
    // 1 and F: 31 characters end at the 1 and give 0x1, where 32 would give 0x1F.
    EXPECT_EQ(ParseHexText(c.text, CONTROL_TEXT_BUFFER - 1), c.value) << '"' << c.text << '"';
  }
  // A null text reads as 0, the same as an empty box.
  EXPECT_EQ(ParseHexText(nullptr, 31), 0U);
}

// The five attempts in order, the loader twice: each attempt is one enumeration.
TEST(ConnectDevice, FallbackOrder) {
  struct Case {
    const char* name;
    Identity identity;
    unsigned enumerations;
  };
  // The count shows which attempt found the device: the boxes are attempt 1, the loader 2 and 3,
  // update mode A 4 and B 5. A loader is found by the first of its two attempts, hence 2.
  const std::vector<Case> cases = {
      {"normal firmware, from the boxes", Identity::kNormalFirmware, 1},
      {"loader", Identity::kLoader, 2},
      {"update mode A", Identity::kUpdateModeA, 4},
      {"update mode B", Identity::kUpdateModeB, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceOptions options;
    options.identity = c.identity;
    EngineBench bench(options);
    // Filled with a value other than 0, so that the zeros checked below can only come from
    // ConnectDevice().
    bench.engine.m_readBack.fill(0x77);
    EXPECT_EQ(bench.engine.ConnectDevice(), S_OK);
    EXPECT_TRUE(bench.engine.m_link.connected);
    EXPECT_EQ(bench.engine.m_link.reportedInputLen, 65);
    EXPECT_EQ(bench.platform.EnumerationsBegun(), c.enumerations);
    EXPECT_TRUE(bench.dialog.Messages().empty());
    EXPECT_TRUE(std::all_of(bench.engine.m_readBack.begin(), bench.engine.m_readBack.end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(ConnectDevice, BoxTextWithBlanksAndPrefixFindsTheDeviceFirst) {
  EngineBench bench;
  char text[8];
  // Gives the usual vendor ID as "0x" and digits; with the three blanks added below, the box text
  // holds both things the parser must skip.
  std::snprintf(text, sizeof text, "0x%X", PRODUCT_VID);
  bench.dialog.SetText(IDC_VENDOR_ID, std::string("   ") + text);
  EXPECT_EQ(bench.engine.ConnectDevice(), S_OK);
  // A single enumeration means that the text from the box matched and no fallback ID was needed.
  EXPECT_EQ(bench.platform.EnumerationsBegun(), 1U);
}

TEST(ConnectDevice, NoDeviceShowsOneBoxWhoseCaptionFollowsTheLastProbe) {
  for (const bool updateModeSeen : {false, true}) {
    // The second argument leaves the device unplugged.
    EngineBench bench({}, false);
    // Set by hand in place of a probe. ConnectDevice() only reads the flag for the caption; the
    // search and the text are the same in both rounds.
    bench.engine.m_updateModePresent.Store(updateModeSeen);
    EXPECT_EQ(bench.engine.ConnectDevice(), E_FAIL);
    EXPECT_FALSE(bench.engine.m_link.connected);
    // The box comes after all five attempts have failed, not once per attempt.
    EXPECT_EQ(bench.platform.EnumerationsBegun(), 5U);
    const std::vector<ShownMessage> expected = {
        {std::string(msg::DEVICE_NOT_FOUND),
         std::string(updateModeSeen ? msg::CAPTION_WRITE_EEPROM : msg::CAPTION_WRITE_EEPROM_1),
         MessageIcon::kError}};
    EXPECT_EQ(bench.dialog.Messages(), expected);
  }
}

TEST(ConnectDevice, OpenLinkSucceedsAtOnceAndStillClearsReadBack) {
  EngineBench bench;
  ASSERT_EQ(bench.engine.ConnectDevice(), S_OK);
  // "nothing" parses as 0, so a new search could not find the device through the boxes. The count
  // staying at 1 shows that the open link was used without any search.
  bench.dialog.SetText(IDC_VENDOR_ID, "nothing");
  bench.engine.m_readBack.fill(0x55);
  EXPECT_EQ(bench.engine.ConnectDevice(), S_OK);
  EXPECT_EQ(bench.platform.EnumerationsBegun(), 1U);
  EXPECT_EQ(bench.engine.m_readBack[20511], 0);
}

// Unlike ConnectDevice(), the probe stays silent when it finds nothing; its only result is the
// flag m_updateModePresent.
TEST(ProbeUpdateMode, ReportsOnlyUpdateModeDevicesAndLeavesTheLinkClosed) {
  struct Case {
    bool plugged;
    Identity identity;
    bool present;
  };
  const std::vector<Case> cases = {{false, Identity::kNormalFirmware, false},
                                   {true, Identity::kNormalFirmware, false},
                                   {true, Identity::kUpdateModeA, true},
                                   {true, Identity::kUpdateModeB, true}};
  for (const Case& c : cases) {
    DeviceOptions options;
    options.identity = c.identity;
    EngineBench bench(options, c.plugged);
    // Preset to the opposite of the expected value, so the probe has to write the flag in both
    // directions and not only set it to true.
    bench.engine.m_updateModePresent.Store(!c.present);
    bench.engine.ProbeUpdateMode();
    EXPECT_EQ(bench.engine.m_updateModePresent.Load(), c.present);
    EXPECT_FALSE(IsValidHandle(bench.engine.m_link.hWrite));
    EXPECT_FALSE(bench.engine.m_link.connected);
    // The platform's own count also catches a handle that was opened but never stored in the link.
    EXPECT_EQ(bench.platform.OpenHandleCount(), 0U);
    EXPECT_TRUE(bench.dialog.Messages().empty());
  }
}

TEST(ProbeUpdateMode, AnOpenLinkOnANormalDeviceIsNotTakenForUpdateMode) {
  EngineBench bench;
  ASSERT_EQ(bench.engine.ConnectDevice(), S_OK);
  // The link is connected at this point, so a probe that went by the link's state alone would
  // report update mode.
  bench.engine.ProbeUpdateMode();
  EXPECT_FALSE(bench.engine.m_updateModePresent.Load());
  EXPECT_FALSE(bench.engine.m_link.connected);  // idle link closed: the device may have changed
}

TEST(ProbeUpdateMode, KeepsOffTheLinkWhileTheWorkerOwnsIt) {
  DeviceOptions options;
  options.identity = Identity::kUpdateModeA;
  EngineBench bench(options);
  ASSERT_EQ(bench.engine.ConnectDevice(), S_OK);
  // Kept to show below that the link was not closed and opened again behind the worker's back: a
  // check of `connected` alone would miss that.
  const HidHandle read = bench.engine.m_link.hRead;
  // Stands in for a running worker. The probe must still find the device and set the flag, but
  // without touching m_link.
  bench.engine.m_workerOwnsLink.Store(true);
  bench.engine.ProbeUpdateMode();
  EXPECT_TRUE(bench.engine.m_updateModePresent.Load());
  EXPECT_EQ(bench.engine.m_link.hRead, read);
  EXPECT_TRUE(bench.engine.m_link.connected);
}

// A probe on the dialog thread and the worker's connect meet exactly when a restarted device comes
// back. Each search owns its snapshot: one that begins and ends between another's steps (here, in
// the middle of the other's open of a foreign interface listed first) changes nothing for it.
TEST(ConnectDevice, AProbeInTheMiddleOfTheSearchDoesNotEndIt) {
  struct Case {
    const char* name;
    bool probeInsideConnect;  // else a connect inside the probe
  };
  for (const Case& c :
       {Case{"probe during the worker's connect", true}, Case{"connect during a probe", false}}) {
    SCOPED_TRACE(c.name);
    DeviceOptions options;
    options.identity = Identity::kUpdateModeA;
    // Starts unplugged so that the foreign interface can be added first; the order of adding
    // decides the order of enumeration.
    EngineBench bench(options, false);
    // A foreign interface enumerates before the device, so every search opens it first.
    bench.platform.AddInertInterface(0x0F00, 0x0001);
    bench.platform.Plug(bench.slot);
    bench.engine.InitializeContext(DEFAULT_CUSTOMER_ID);
    const std::string foreign = "/dev/emu-hidraw0";
    // Makes sure that the hook below watches the foreign interface and not the device itself.
    ASSERT_NE(bench.platform.PathOf(bench.slot), foreign);

    // The nested search opens the foreign interface as well. Without this flag the hook would call
    // itself again and again.
    bool inside = false;
    int nested = 0;
    HRESULT connected = E_FAIL;
    DeviceLink other(bench.platform, bench.clock);
    bench.platform.SetOpenHook([&](const std::string& path) {
      // Every open of the foreign interface by the outer search, in each of its attempts.
      if (inside || path != foreign) return;
      inside = true;
      ++nested;
      if (c.probeInsideConnect) {
        bench.engine.ProbeUpdateMode();
      } else {
        // The worker's connect, on a link of its own so that the probe's link is left alone.
        other.connected =
            OpenHidDevice(other, CHIP_VID, UPDATE_PID_A, &other.reportedInputLen, &other.reportedOutputLen);
      }
      inside = false;
    });
    if (c.probeInsideConnect) {
      // The flag tells the nested probe to leave m_link to the connect in progress. In the other
      // case it stays false, and the outer probe works on m_link itself.
      bench.engine.m_workerOwnsLink.Store(true);
      connected = bench.engine.ConnectDevice();
      EXPECT_EQ(connected, S_OK);
      EXPECT_TRUE(bench.dialog.Messages().empty()) << "no false \"not found\"";
    } else {
      bench.engine.ProbeUpdateMode();
      EXPECT_TRUE(other.connected);
    }
    // Without this, a hook that never fired would let the test pass with no overlap at all.
    EXPECT_GE(nested, 1);
    // Holds in both cases: the flag is written by the nested probe in the first and by the outer
    // one in the second.
    EXPECT_TRUE(bench.engine.m_updateModePresent.Load());
    // The hook captures locals by reference, and the bench, declared before them, outlives them;
    // it must not be left holding the hook.
    bench.platform.SetOpenHook(nullptr);
    bench.engine.m_workerOwnsLink.Store(false);
  }
}

TEST(ReadChipId, OnlyTheThirdReadCounts) {
  EngineBench bench;
  // Silences the first two commands, which are the first two of the three reads; the call must
  // succeed all the same.
  for (const std::uint64_t index : {std::uint64_t{0}, std::uint64_t{1}}) {
    sim::FaultRule rule;
    rule.commandIndex = index;
    rule.action.kind = sim::FaultKind::kDropAnswer;
    bench.device.AddFaultRule(rule);
  }
  std::uint32_t value = 0;
  EXPECT_EQ(bench.engine.ReadChipId(&value), S_OK);
  EXPECT_EQ(value, EXPECTED_CHIP_ID);
  EXPECT_EQ(bench.engine.m_seq, 3);  // 240 -> 1 -> 2 -> 3
  // Two silent reads cost one time-out each; each read is followed by a 1 ms pause.
  EXPECT_GE(bench.clock.NowMs(), 2 * READ_TIMEOUT_MS);
  // Three pauses for three reads: the last read is followed by one too.
  EXPECT_EQ(bench.clock.Pauses().size(), 3U);

  sim::FaultRule third;
  // Chosen by register and not by index, so only the read of REG_CHIP_ID loses its answer. That
  // alone is enough to fail the call.
  third.predicate = [](const sim::Command& c) {
    return c.Opcode() == OP_REG_READ && c.RegisterAddress() == REG_CHIP_ID;
  };
  third.action.kind = sim::FaultKind::kDropAnswer;
  bench.device.AddFaultRule(third);
  // A marker: a failed read must leave the caller's value as it was.
  value = 0xABCD;
  EXPECT_EQ(bench.engine.ReadChipId(&value), E_FAIL);
  EXPECT_EQ(value, 0xABCDU);
}

TEST(CheckChip, TextsForEachStep) {
  struct Case {
    const char* name;
    std::uint32_t chipId;
    std::uint32_t chipRev;
    std::uint32_t silentRegister;  // 0: every register answers
    std::string_view text;
  };
  // An empty text means that the chip passed. The cases with upper bits set guard the width of the
  // comparison: with bit 16 added to the ID, a check of the low 16 bits alone would accept it, as
  // a check of the low byte alone would accept a revision with bit 8 added.
  const std::vector<Case> cases = {
      {"expected chip", EXPECTED_CHIP_ID, EXPECTED_CHIP_REV, 0, {}},
      {"ID unread", EXPECTED_CHIP_ID, EXPECTED_CHIP_REV, REG_CHIP_ID, msg::CHIP_ID_UNREAD},
      {"other chip", EXPECTED_CHIP_ID ^ 1U, EXPECTED_CHIP_REV, 0, msg::CHIP_MISMATCH},
      {"low half matches, upper does not", EXPECTED_CHIP_ID | 0x10000U, EXPECTED_CHIP_REV, 0,
       msg::CHIP_MISMATCH},
      {"revision unread", EXPECTED_CHIP_ID, EXPECTED_CHIP_REV, REG_CHIP_REV, msg::CHIP_REV_UNREAD},
      {"other revision", EXPECTED_CHIP_ID, EXPECTED_CHIP_REV + 1U, 0, msg::CHIP_MISMATCH},
      {"revision with upper bits", EXPECTED_CHIP_ID, EXPECTED_CHIP_REV | 0x100U, 0, msg::CHIP_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceOptions options;
    options.chipId = c.chipId;
    options.chipRevision = c.chipRev;
    EngineBench bench(options);
    if (c.silentRegister != 0) {
      sim::FaultRule rule;
      rule.predicate = [reg = c.silentRegister](const sim::Command& cmd) {
        return cmd.Opcode() == OP_REG_READ && cmd.RegisterAddress() == reg;
      };
      // Every read of the register stays unanswered, so repeating it would not help.
      rule.count = sim::kForever;
      rule.action.kind = sim::FaultKind::kDropAnswer;
      bench.device.AddFaultRule(rule);
    }
    EXPECT_EQ(bench.engine.CheckChip(), c.text);
    EXPECT_TRUE(bench.dialog.Messages().empty());  // the caller shows the text
  }
}

TEST(CheckChip, NoDeviceShowsNotFoundOnceAndFailsTheFirstStep) {
  EngineBench bench({}, false);
  EXPECT_EQ(bench.engine.CheckChip(), msg::CHIP_ID_UNREAD);
  // ReadChipId() makes three reads, yet "not found" is shown only once. That box comes from
  // connecting; the chip text is only returned, and the caller shows it as a second box.
  EXPECT_EQ(bench.dialog.MessageTexts(), std::vector<std::string>{std::string(msg::DEVICE_NOT_FOUND)});
}

}  // namespace
}  // namespace torv::test
