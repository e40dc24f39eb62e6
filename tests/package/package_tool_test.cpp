// torv-package as a release engineer runs it: create from a built program (and a customized copy
// of it) or from an image and options, inspect, verify with keys and signatures made by minisign;
// its exit statuses and refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "package/manifest.h"
#include "package/package.h"
#include "tests/package/package_fixture.h"
#include "torv/identifiers.h"

namespace torv::package {
namespace {

using test::RunResult;
namespace fs = std::filesystem;
using test::ScratchDir;
using ::testing::HasSubstr;

// Drives the built torv-package executable through test::Run and judges it by exit status and by
// substrings of what it prints. The tests expect 0 for success, 1 when an input file or its
// signature is refused, and 2 when the command line itself is wrong. Steps within a test build on
// each other through files in the scratch directory: create writes a package, inspect and verify
// read it back, and signing comes between two verify runs. The order of the calls therefore
// matters.
class PackageTool : public ::testing::Test {
 protected:
  // The arguments are taken by value because the program path is inserted in front of them. A
  // caller's vector stays as it was and can be run again or extended.
  RunResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), TORV_PACKAGE_PATH);
    return test::Run(args, m_dir.Path());
  }
  // Only builds the path and creates nothing. The same string serves as an argument and, in some
  // checks, as the file name expected in a message.
  std::string At(std::string_view name) const { return (m_dir / name).string(); }

  // GoogleTest constructs a new fixture for each test, so files left by one test are not seen
  // through this member by another.
  ScratchDir m_dir;
};

TEST_F(PackageTool, FromProgramTakesTheBuiltInImageAndIdentity) {
  std::vector<std::string> programs = {TORV_PACKAGE_PROBE_PATH};
  // The updater's path may be empty, and then the probe is the only program tried. Otherwise both
  // go through the same checks.
  if (std::string(TORV_UPDATER_PATH).size() > 0) programs.push_back(TORV_UPDATER_PATH);
  // The reference for the digest check below: whichever program a package was made from, its image
  // must hash to the same value as this file.
  const std::vector<std::uint8_t> embedded = test::ReadBytes(TORV_EMBEDDED_INPUT_PATH);
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    // No USB, chip or customer option is given, so the values inspect shows below must come from
    // the program. The output name is the same in each round, so with two programs the second
    // create has to succeed although the file already exists.
    const RunResult created = Tool({"create", "--from-program", program, "--name", "acme-speaker",
                                    "--version", "1.2.0", "--output", At("acme.torv.tar")});
    // Fatal, because inspect below needs the package that this run writes.
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_THAT(created.out, HasSubstr("sign it with: minisign -Sm"));
    const RunResult shown = Tool({"inspect", At("acme.torv.tar")});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("normal firmware: " + FormatUsbId({PRODUCT_VID, PRODUCT_PID})));
    EXPECT_THAT(shown.out, HasSubstr("loader:          " + FormatUsbId({CHIP_VID, LOADER_PID})));
    EXPECT_THAT(shown.out, HasSubstr("update mode:     " + FormatUsbId({CHIP_VID, UPDATE_PID_A}) + ", " +
                                     FormatUsbId({CHIP_VID, UPDATE_PID_B})));
    EXPECT_THAT(shown.out, HasSubstr("chip:            " + FormatHex(EXPECTED_CHIP_ID, 4) + " rev " +
                                     FormatHex(EXPECTED_CHIP_REV, 2)));
    EXPECT_THAT(shown.out, HasSubstr("customer:        " + FormatHex(DEFAULT_CUSTOMER_ID, 4)));
    EXPECT_THAT(shown.out, HasSubstr("image:           32768 bytes, sha256 " + DigestHex(Sha256(embedded))));
    EXPECT_THAT(shown.out, HasSubstr("signature:       none"));
  }
}

TEST_F(PackageTool, ACustomizedCopyIsReadThroughItsSlot) {
  // ASSERT_EQ needs a function returning void and leaves only this lambda when it fails. The test
  // is then marked as failed, but its body continues after the call.
  const auto customize = [&](const std::string& id, const std::string& copy) {
    const RunResult run = test::Run(
        {TORV_CUSTOMIZE_PATH, "--customer-id", id, TORV_PACKAGE_PROBE_PATH, At(copy)}, m_dir.Path());
    ASSERT_EQ(run.status, 0) << run.err;
  };
  // A copy that expects the customer its image carries makes a package; one that expects another
  // customer would write an image that is not its own, and is refused.
  customize(FormatHex(DEFAULT_CUSTOMER_ID, 4), "same-customer");
  const RunResult same = Tool({"create", "--from-program", At("same-customer"), "--name", "n", "--version",
                               "1", "--output", At("same.torv.tar")});
  EXPECT_EQ(same.status, 0) << same.err;
  // Flipping one bit gives a number that differs from the default whatever the default is: 0x00AB
  // would become 0x01AB. The cast is needed because the exclusive or yields an int.
  const auto other = static_cast<std::uint16_t>(DEFAULT_CUSTOMER_ID ^ 0x0100);
  customize(FormatHex(other, 4), "other-customer");
  const RunResult refused = Tool({"create", "--from-program", At("other-customer"), "--name", "n",
                                  "--version", "1", "--output", At("other.torv.tar")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("other-customer: the program expects customer " + FormatHex(other, 4) +
                        " (customized) but its image carries " + FormatHex(DEFAULT_CUSTOMER_ID, 4)));
  // A refusal must also leave no package behind that could be picked up later.
  EXPECT_FALSE(fs::exists(At("other.torv.tar")));
  // Not a program of ours at all.
  test::WriteText(At("notes.txt"), "not a program");
  const RunResult notProgram = Tool({"create", "--from-program", At("notes.txt"), "--name", "n", "--version",
                                     "1", "--output", At("x.torv.tar")});
  EXPECT_EQ(notProgram.status, 1);
  EXPECT_THAT(notProgram.err, HasSubstr("notes.txt: not an ELF file"));
  // A program of ours without the record: the package tool itself.
  const RunResult noRecord = Tool({"create", "--from-program", TORV_PACKAGE_PATH, "--name", "n", "--version",
                                   "1", "--output", At("y.torv.tar")});
  // The tool is an ELF file, so it must get past the check that stopped notes.txt and fail at the
  // search for the record.
  EXPECT_EQ(noRecord.status, 1);
  EXPECT_THAT(noRecord.err, HasSubstr("the program carries no program record"));
}

TEST_F(PackageTool, FromAnImageAndOptionsThenSignedAndVerified) {
  // The customer number is put into the image itself. The successful create below passes no
  // customer option, so the 0x00AB that inspect shows has to be read from these bytes.
  test::WriteBytes(At("bolt.bin"), test::WithCustomer(test::SampleImage(), 0x00AB));
  const std::vector<std::string> identity = {"--normal-firmware", "1209:0016", "--loader",        "1209:0003",
                                             "--update-mode-a",   "1209:0004", "--update-mode-b", "1209:0005",
                                             "--chip-id",         "0x7A51",    "--chip-revision", "0x03"};
  std::vector<std::string> create = {"create",    "--image", At("bolt.bin"), "--name",           "bolt",
                                     "--version", "2.0",     "--output",     At("bolt.torv.tar")};
  create.insert(create.end(), identity.begin(), identity.end());
  // A copy, so that the conflicting customer option does not reach the create command used for the
  // real package.
  std::vector<std::string> wrongCustomer = create;
  wrongCustomer.insert(wrongCustomer.end(), {"--customer-id", "0x00C5"});
  const RunResult refused = Tool(wrongCustomer);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("bolt.bin: the image carries customer 0x00AB, not 0x00C5"));

  ASSERT_EQ(Tool(create).status, 0);
  const RunResult shown = Tool({"inspect", At("bolt.torv.tar")});
  EXPECT_THAT(shown.out, HasSubstr("chip:            0x7A51 rev 0x03"));
  EXPECT_THAT(shown.out, HasSubstr("customer:        0x00AB"));
  EXPECT_THAT(shown.out, HasSubstr("normal firmware: 1209:0016"));

  // Two independent pairs: release signs the package, while stranger only supplies a public key
  // that must not match.
  ASSERT_TRUE(test::MakeKeyPair(m_dir.Path(), "release"));
  ASSERT_TRUE(test::MakeKeyPair(m_dir.Path(), "stranger"));
  // Has to run before the package is signed. The expected message shows where a signature is
  // looked for: the package path with .minisig appended.
  const RunResult unsignedRun = Tool({"verify", "--key", At("release.pub"), At("bolt.torv.tar")});
  EXPECT_EQ(unsignedRun.status, 1);
  EXPECT_THAT(unsignedRun.err,
              HasSubstr(At("bolt.torv.tar") + ": not signed (no " + At("bolt.torv.tar.minisig")));
  // The last argument is the trusted comment, which verify must print back word for word.
  ASSERT_TRUE(
      test::Sign(At("bolt.torv.tar"), At("release.key"), test::SignForm::kPrehashed, "bolt 2.0 for line 3"));
  const RunResult verified = Tool({"verify", "--key", At("release.pub"), At("bolt.torv.tar")});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_THAT(verified.out, HasSubstr(": OK: bolt 2.0, signed by key "));
  EXPECT_THAT(verified.out, HasSubstr("trusted comment: bolt 2.0 for line 3"));
  // Unlike verify, inspect is given no key here and must still report which key signed.
  const RunResult inspected = Tool({"inspect", At("bolt.torv.tar")});
  EXPECT_THAT(inspected.out, HasSubstr("signature:       by key "));
  // The signature is the one just accepted with release.pub. Only the key offered has changed, so
  // the refusal must come from the key.
  const RunResult stranger = Tool({"verify", "--key", At("stranger.pub"), At("bolt.torv.tar")});
  EXPECT_EQ(stranger.status, 1);
  EXPECT_THAT(stranger.err, HasSubstr("which is not among the trusted keys"));
  // minisign itself agrees with what verify said.
  const RunResult minisign =
      test::Run({test::Minisign(), "-V", "-p", At("release.pub"), "-m", At("bolt.torv.tar")}, m_dir.Path());
  EXPECT_EQ(minisign.status, 0) << minisign.err;
}

TEST_F(PackageTool, CommandLines) {
  // This test creates none of the files p, i, o or f. Rows expecting 2 must therefore be refused
  // on their arguments alone, whereas the last row is well formed and fails with 1 on opening its
  // file.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* text;  // in standard output for 0, standard error otherwise
  } cases[] = {
      {{"--help"}, 0, "torv-package create --from-program PROGRAM"},
      {{"--version"}, 0, "torv-package 1."},
      {{}, 2, "give a command: create, inspect or verify"},
      {{"sign", "x"}, 2, "unknown command 'sign'"},
      {{"create", "--from-program", "p", "--name", "n", "--version", "1"}, 2, "create needs '--output'"},
      {{"create", "--from-program", "p", "--image", "i", "--name", "n", "--version", "1", "--output", "o"},
       2,
       "either '--from-program' or '--image'"},
      {{"create", "--from-program", "p", "--chip-id", "0x1", "--name", "n", "--version", "1", "--output",
        "o"},
       2,
       "'--chip-id' goes with '--image'"},
      {{"create", "--image", "i", "--name", "n", "--version", "1", "--output", "o"},
       2,
       "'--image' needs '--normal-firmware'"},
      {{"create", "--name", "a", "--name", "b"}, 2, "option '--name' given twice"},
      {{"inspect"}, 2, "inspect takes one FILE"},
      {{"verify", "f"}, 2, "verify needs '--key KEY.pub'"},
      {{"inspect", "--bogus", "f"}, 2, "unknown option '--bogus'"},
      {{"inspect", "/nonexistent/p.torv.tar"}, 1, "/nonexistent/p.torv.tar: cannot open it"},
  };
  for (const auto& c : cases) {
    const RunResult run = Tool(c.args);
    // Adds the expected text to a failure message, which tells the rows of the table apart.
    SCOPED_TRACE(c.text);
    // Both streams are printed on a mismatch, since a wrong status may mean that the explanation
    // went to the other one.
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // The stream follows the expected status, so the right text on the wrong stream fails too.
    EXPECT_THAT(c.status == 0 ? run.out : run.err, HasSubstr(c.text));
  }
}

}  // namespace
}  // namespace torv::package
