// torv-customize: its checks and patch on hand-made ELF images, and the built program run on a
// copy of the real probe program (bad command lines refused, input left byte for byte as it was).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/common/slot_format.h"
#include "tests/tools/customize/slots_elf_fixture.h"
#include "tools/customize/slot_patcher.h"

namespace torv {
namespace {

using customize::PatchProgram;
using customize::PatchRequest;
using test::ELF_CUSTOMER_AT;
using test::ELF_DATA_OFFSET;
using test::ELF_DATA_SIZE;
using test::ELF_KEY_RECORD_AT;
using test::ELF_TITLE_AT;
using test::TestElf;
using ::testing::HasSubstr;

// PatchProgram refuses a key other than the one recorded in the image. These tests pair KEY with
// images from TestElf() built without an argument, so the two keys have to stay equal.
constexpr std::uint8_t KEY = 0x5A;
// Exactly 60 ASCII characters, which is also 60 bytes, the longest title the slot takes. Cases
// below add one character to reach 61 and expect that number in the message, so the length must
// not drift.
const std::string TITLE_60 = "Zeta Audio Line Updater - Customer Build 0042 ~ QA Station Z";

// XOR with the same key twice gives the input back, so a title built as Xor(marker, key) becomes
// the plain marker once the patcher scrambles it. With key 0x01, 'A' (0x41) turns into '@' (0x40)
// and '@' into 'A'.
std::string Xor(std::string_view text, std::uint8_t key) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(static_cast<std::uint8_t>(c) ^ key);
  }
  return out;
}

// Returns a copy, so a test can unscramble it and leave the file as it was. The caller must make
// sure that at + SLOT_SIZE lies within the file, as nothing is checked here.
Slot SlotAt(const std::vector<std::uint8_t>& file, std::size_t at) {
  Slot slot{};
  std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), SLOT_SIZE, slot.begin());
  return slot;
}

// --- command-line values --------------------------------------------------------------------

TEST(CustomizeTool, TitleChecks) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  };
  // Positions in the messages count from 1: characters for control codes, bytes for malformed
  // UTF-8. In "\xC3\xA9\xA9" the first two bytes are one letter, so the stray one is byte 3. A
  // broken sequence is reported at its lead byte. The two limits are tried apart: 61 ASCII
  // characters fail on the character count, while 31 + 15 two-byte letters are only 46 characters
  // but 31 + 30 = 61 bytes.
  const std::vector<Case> cases = {
      {TITLE_60, nullptr},
      {"A", nullptr},
      {" ~", nullptr},
      {"", "empty"},
      {"Gr\xC3\xBC\xC3\x9F" "e Linie 3", nullptr},                 // "Grüße Linie 3"
      {"\xE6\xB5\x8B\xE8\xAF\x95 \xF0\x9F\x94\xA7", nullptr},          // 3- and 4-byte sequences
      {std::string(30, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       nullptr},  // 45 characters in exactly 60 bytes
      {TITLE_60 + "!", "61 characters long; at most 60"},
      {std::string(31, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "takes 61 bytes in UTF-8; the slot holds 60"},
      {"Tab\there", "control character (U+0009) at character 4"},
      {"Del\x7F", "control character (U+007F)"},
      {"C1 \xC2\x85 next line", "control character (U+0085) at character 4"},
      {"Caf\xE9", "not valid UTF-8 (byte 0xE9 at byte 4)"},            // Latin-1, not UTF-8
      {"\xC3\xA9\xA9", "(byte 0xA9 at byte 3)"},                       // stray continuation byte
      {"cut \xE2\x82", "(byte 0xE2 at byte 5)"},                       // sequence cut short
      {"over \xC0\xAF", "(byte 0xC0 at byte 6)"},                       // overlong '/'
      {"over \xE0\x80\xAF", "(byte 0xE0 at byte 6)"},                   // overlong, three bytes
      {"sur \xED\xA0\x80", "(byte 0xED at byte 5)"},                    // UTF-16 surrogate
      {"big \xF4\x90\x80\x80", "(byte 0xF4 at byte 5)"},               // beyond U+10FFFF
      {std::string(TITLE_MARKER), "marker text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string title;
    std::string error;
    const bool ok = customize::ParseTitle(c.text, title, error);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(title, c.text);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_THAT(error, HasSubstr(c.error));
    }
  }
}

TEST(CustomizeTool, CustomerIdAndKeyChecks) {
  struct Case {
    const char* text;
    bool ok;
    unsigned value;
  };
  // Digits are hexadecimal with or without the 0x prefix, in either case, and leading zeros are
  // allowed, so "AB" and "0x00AB" both give 171. "10000" means 0x10000 = 65536, one more than 16
  // bits hold. A bare prefix, a sign or a leading space is refused.
  for (const Case c : {Case{"0", true, 0}, Case{"0x0", true, 0}, Case{"AB", true, 0xAB}, Case{"0x00AB", true, 0xAB},
                       Case{"ffff", true, 0xFFFF}, Case{"0XFFFF", true, 0xFFFF}, Case{"", false, 0},
                       Case{"0x", false, 0}, Case{"10000", false, 0}, Case{"0x10000", false, 0},
                       Case{"12g", false, 0}, Case{"-1", false, 0}, Case{" 1", false, 0}, Case{"+1", false, 0}}) {
    SCOPED_TRACE(c.text);
    // A start value that none of the rows expects, so a parser that reports success without
    // storing the number fails the comparison.
    std::uint16_t id = 0x7777;
    std::string error;
    EXPECT_EQ(customize::ParseCustomerId(c.text, id, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(id, c.value);
    } else {
      EXPECT_THAT(error, HasSubstr("not a 16-bit hexadecimal number"));
    }
  }
  // A key is one byte, so 0x100 = 256 is out of range. Zero is refused too, since XOR with 0 would
  // leave the slot text unscrambled.
  for (const Case c : {Case{"0x5A", true, 0x5A}, Case{"5a", true, 0x5A}, Case{"0xFF", true, 0xFF},
                       Case{"1", true, 1}, Case{"0", false, 0}, Case{"0x00", false, 0}, Case{"0x100", false, 0},
                       Case{"zz", false, 0}, Case{"", false, 0}}) {
    SCOPED_TRACE(c.text);
    std::uint8_t key = 0;
    std::string error;
    EXPECT_EQ(customize::ParseKey(c.text, key, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(key, c.value);
    }
  }
}

// --- finding the slots ----------------------------------------------------------------------

TEST(CustomizeTool, RefusesFilesThatAreNotProgramsWithOneSlotEach) {
  struct Case {
    // More than a label: the loop below requests a customer id when this contains "customer" and a
    // title otherwise, so a renamed row may end up testing the other slot.
    const char* name;
    std::vector<std::uint8_t> file;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"text file", {'h', 'e', 'l', 'l', 'o', '\n'}, "not an ELF file"});
  {
    std::vector<std::uint8_t> cut = TestElf().Build();
    // Shorter than the 64 bytes of an Elf64_Ehdr but long enough to keep the magic bytes, which is
    // why the message differs from the one for the text file.
    cut.resize(40);
    cases.push_back({"ELF header cut short", cut, "not a valid ELF file"});
  }
  cases.push_back({"relocatable object", TestElf().Build(1), "not a program"});
  {
    std::vector<std::uint8_t> file = TestElf().Build();
    TestElf::Put(file, offsetof(Elf64_Ehdr, e_phoff), sizeof(Elf64_Off), file.size() - 10);  // program header table runs off the end
    cases.push_back({"program headers outside the file", file, "no readable program header table"});
  }
  {
    TestElf elf;
    std::fill_n(elf.Bytes().begin() + static_cast<std::ptrdiff_t>(ELF_TITLE_AT), SLOT_SIZE, 0);
    cases.push_back({"title marker missing", elf.Build(), "title slot's marker is not in the file"});
  }
  {
    TestElf elf;
    // The image already holds one unpatched title slot. With a second match there is no telling
    // which one the program reads, so the tool has to refuse instead of taking the first.
    elf.PutSlot(ELF_DATA_OFFSET + 0x340, TITLE_MARKER);
    cases.push_back({"title marker twice", elf.Build(), "title slot's marker appears 2 times"});
  }
  {
    TestElf elf;
    elf.Bytes()[ELF_TITLE_AT + 200] = 1;
    cases.push_back({"slot damaged", elf.Build(), "title slot is damaged"});
  }
  {
    TestElf elf;
    elf.ClearSegments();
    elf.AddSegment({PT_LOAD, PF_R, ELF_DATA_OFFSET, ELF_DATA_SIZE});
    cases.push_back({"slots in read-only data", elf.Build(), "not in the program's writable data"});
  }
  {
    TestElf elf;
    // The dynamic loader turns PT_GNU_RELRO memory read-only once relocation is done, so a slot
    // inside a writable PT_LOAD segment must also be checked against this range.
    elf.AddSegment({PT_GNU_RELRO, PF_R, ELF_DATA_OFFSET, 0x100});
    cases.push_back({"title slot read-only after relocation", elf.Build(), "not in the program's writable data"});
  }
  {
    TestElf elf;
    elf.ClearSegments();  // the writable segment ends inside the title slot
    // The segment covers the first 100 bytes of the slot. A check of the slot's start alone would
    // accept it; the end has to be inside as well.
    elf.AddSegment({PT_LOAD, PF_R | PF_W, ELF_DATA_OFFSET, ELF_TITLE_AT - ELF_DATA_OFFSET + 100});
    cases.push_back({"slot straddles the segment end", elf.Build(), "not in the program's writable data"});
  }
  {
    TestElf elf;  // the slot's last bytes are past the end of the file
    std::vector<std::uint8_t> file = elf.Build();
    file.resize(ELF_CUSTOMER_AT + 100);
    // Wipes everything from the title slot on, then writes "50" and the marker by hand, the way an
    // unpatched customer slot begins. The pattern is therefore found although only 100 bytes of
    // the slot remain. Filling after the writes would erase them.
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(ELF_TITLE_AT), file.end(), 0);
    file[ELF_CUSTOMER_AT] = '5';
    file[ELF_CUSTOMER_AT + 1] = '0';
    std::copy(CUSTOMER_ID_MARKER.begin(), CUSTOMER_ID_MARKER.end(),
              file.begin() + static_cast<std::ptrdiff_t>(ELF_CUSTOMER_AT + 2));
    cases.push_back({"customer slot cut short by the end of the file", file, "customer id slot is damaged"});
  }
  {
    TestElf elf;
    std::fill_n(elf.Bytes().begin() + static_cast<std::ptrdiff_t>(ELF_KEY_RECORD_AT), KEY_RECORD_SIZE, 0);
    cases.push_back({"no key record", elf.Build(), "carries no record of its slot key"});
  }
  {
    TestElf elf;
    elf.Bytes()[ELF_KEY_RECORD_AT + KEY_RECORD_KEY_OFFSET + 1] ^= 1U;  // complement no longer matches
    cases.push_back({"key record damaged", elf.Build(), "carries no record of its slot key"});
  }
  {
    TestElf elf;  // the record lies outside every loaded segment, as a copy in debug information does
    elf.ClearSegments();
    elf.AddSegment({PT_LOAD, PF_R | PF_W, ELF_DATA_OFFSET, ELF_KEY_RECORD_AT - ELF_DATA_OFFSET});
    cases.push_back({"key record not loaded", elf.Build(), "carries no record of its slot key"});
  }
  {
    TestElf elf;
    elf.PutKeyRecord(ELF_DATA_OFFSET + 0x5A0, 0x33);
    cases.push_back({"two key records", elf.Build(), "slot key record appears 2 times"});
  }

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PatchProgram edits the vector it is given, so this copy is what shows that a refused request
    // left the bytes alone.
    const std::vector<std::uint8_t> before = c.file;
    PatchRequest request;
    if (std::string_view(c.name).find("customer") != std::string_view::npos) {
      request.customerId = 0xAB;
    } else {
      request.title = "Acme";
    }
    request.key = KEY;
    std::string error;
    EXPECT_FALSE(PatchProgram(c.file, request, error));
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_EQ(c.file, before);
  }
}

// --- the patch ------------------------------------------------------------------------------

TEST(CustomizeTool, PatchChangesOnlyTheScrambledSpansAndReadsBack) {
  const std::vector<std::uint8_t> original = TestElf().Build();
  std::vector<std::uint8_t> file = original;
  PatchRequest request;
  request.title = TITLE_60;
  request.customerId = 0x00AB;
  request.key = KEY;
  std::string error;
  ASSERT_TRUE(PatchProgram(file, request, error)) << error;

  // A title sits at bytes 2 to 61 of its slot, after two leading bytes, hence a span of 62. Byte
  // 61 of the title slot may therefore change while byte 62 may not. The customer id's span is 27
  // bytes.
  for (std::size_t i = 0; i < file.size(); ++i) {
    const bool inTitleSpan = i >= ELF_TITLE_AT && i < ELF_TITLE_AT + 62;
    const bool inCustomerSpan = i >= ELF_CUSTOMER_AT && i < ELF_CUSTOMER_AT + 27;
    if (!inTitleSpan && !inCustomerSpan) {
      ASSERT_EQ(file[i], original[i]) << "byte " << i << " outside the spans changed";
    }
  }
  Slot title = SlotAt(file, ELF_TITLE_AT);
  ASSERT_TRUE(UnscrambleSlot(title, TITLE_MARKER, KEY));
  EXPECT_EQ(SlotTitleText(title, TITLE_MARKER, DEFAULT_TITLE), TITLE_60);
  Slot customer = SlotAt(file, ELF_CUSTOMER_AT);
  ASSERT_TRUE(UnscrambleSlot(customer, CUSTOMER_ID_MARKER, KEY));
  EXPECT_EQ(SlotCustomerIdText(customer, CUSTOMER_ID_MARKER, 0xC5), "00AB");

  // A patched slot cannot be found again: customise the original build output instead.
  EXPECT_FALSE(PatchProgram(file, request, error));
  EXPECT_THAT(error, HasSubstr("customised already"));
}

TEST(CustomizeTool, OneSlotAtATimeLeavesTheOtherFindable) {
  std::vector<std::uint8_t> file = TestElf().Build();
  PatchRequest request;
  // Zero is a real customer id, not a missing one: the field is optional, and holding 0 still
  // counts as a request. The slot then reads "0000".
  request.customerId = 0;
  request.key = KEY;
  std::string error;
  ASSERT_TRUE(PatchProgram(file, request, error)) << error;
  EXPECT_EQ(customize::CountSlotPattern(file, CUSTOMER_ID_MARKER), 0U);
  EXPECT_EQ(customize::CountSlotPattern(file, TITLE_MARKER), 1U);
  Slot customer = SlotAt(file, ELF_CUSTOMER_AT);
  ASSERT_TRUE(UnscrambleSlot(customer, CUSTOMER_ID_MARKER, KEY));
  EXPECT_EQ(SlotCustomerIdText(customer, CUSTOMER_ID_MARKER, 0xC5), "0000");

  // A fresh request is needed: the first one still asks for the customer id, whose marker is gone
  // by now, and would be refused.
  PatchRequest second;
  second.title = "Second pass";
  second.key = KEY;
  ASSERT_TRUE(PatchProgram(file, second, error)) << error;
  EXPECT_EQ(customize::CountSlotPattern(file, TITLE_MARKER), 0U);
}

TEST(CustomizeTool, TheCopyIsReadBackWithTheProgramsOwnKey) {
  // A program built with key 0x33: without --key the tool patches with that key.
  const std::vector<std::uint8_t> original = TestElf(0x33).Build();
  std::vector<std::uint8_t> file = original;
  PatchRequest request;
  // The literal is split because a hex escape takes all the hex digits that follow: "\x9Fe" would
  // be read as one escape.
  request.title = "Gr\xC3\xBC\xC3\x9F" "e";
  request.customerId = 0x1234;
  std::string error;
  ASSERT_TRUE(PatchProgram(file, request, error)) << error;
  Slot title = SlotAt(file, ELF_TITLE_AT);
  ASSERT_TRUE(UnscrambleSlot(title, TITLE_MARKER, 0x33));
  EXPECT_EQ(SlotTitleText(title, TITLE_MARKER, DEFAULT_TITLE), *request.title);

  // Any other key would leave a copy that starts with a garbled title or identifier.
  for (const std::uint8_t key : {std::uint8_t{0x5A}, std::uint8_t{0x32}, std::uint8_t{0xFF}}) {
    SCOPED_TRACE(static_cast<int>(key));
    for (const bool titleOnly : {true, false}) {
      PatchRequest wrong;
      if (titleOnly) {
        wrong.title = "Acme";
      } else {
        wrong.customerId = 0x00AB;
      }
      wrong.key = key;
      file = original;
      EXPECT_FALSE(PatchProgram(file, wrong, error));
      EXPECT_THAT(error, HasSubstr("the program unscrambles its slots with its own key 0x33"));
      EXPECT_EQ(file, original);
    }
  }
  request.key = 0x33;  // naming the program's own key is fine
  file = original;
  EXPECT_TRUE(PatchProgram(file, request, error)) << error;
}

TEST(CustomizeTool, RefusesValuesThePatchedProgramWouldMisread) {
  // With key 0x01 the marker XOR key is printable: scrambled, it would spell the marker again and
  // the program would take the slot for unpatched.
  constexpr std::uint8_t key = 0x01;
  struct Case {
    const char* name;
    // Filled by position below as title, customer id, key, so PatchRequest's fields must keep this
    // order.
    PatchRequest request;
    const char* error;
  };
  std::vector<Case> cases;
  // Scrambling XORs this title back into the marker, so the stored bytes would look like a slot
  // nobody has patched.
  cases.push_back({"title = marker XOR key", {Xor(TITLE_MARKER, key), std::nullopt, key}, "read back as"});
  // A 60-character title whose scrambled tail spells "50" + the customer marker, followed by the
  // zero at byte 62: a second customer slot would appear in the file.
  const std::string fake = Xor("50" + std::string(CUSTOMER_ID_MARKER), key);
  cases.push_back({"title forging a customer marker",
                   {std::string(60 - fake.size(), 'A') + fake, std::nullopt, key},
                   "new copy of a slot marker"});
  // Patching the customer slot removes the genuine marker while the title adds a forged one, so
  // the count goes 1 - 1 + 1 = 1. A check that only looked for two copies would let this through.
  cases.push_back({"same, customer slot patched too",
                   {std::string(60 - fake.size(), 'A') + fake, std::uint16_t{1}, key},
                   "new copy of a slot marker"});
  cases.push_back({"nothing requested", {std::nullopt, std::nullopt, key}, "nothing to patch"});
  cases.push_back({"zero key", {std::string("Acme"), std::nullopt, 0}, "key must not be zero"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.request.title) {
      std::string title;
      std::string error;
      ASSERT_TRUE(customize::ParseTitle(*c.request.title, title, error)) << error;  // a valid title
    }
    // The image carries the same key as the requests, so they are not refused over a key mismatch.
    // The zero key is the exception, and it has to be reported as zero, not as a mismatch.
    const std::vector<std::uint8_t> original = TestElf(key).Build();
    std::vector<std::uint8_t> file = original;
    std::string error;
    EXPECT_FALSE(PatchProgram(file, c.request, error));
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_EQ(file, original);
  }
}

// --- the built tool on a copy of the real probe program -------------------------------------

struct ToolRun {
  // The exit code, or -1 if the tool could not be started or was ended by a signal.
  int status;
  std::string output;  // stdout and stderr
};

// Starts the built tool with posix_spawn, waits for it and returns its exit code with everything
// it printed. The output goes through the log file, which is truncated on each run, so one path
// can serve many runs as long as they do not overlap.
ToolRun RunTool(const std::vector<std::string>& args, const std::filesystem::path& log) {
  std::vector<std::string> argv = {TORV_CUSTOMIZE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& a : argv) {
    // The pointers refer to the strings in argv, so argv must not be changed from here until the
    // spawn.
    pointers.push_back(a.data());
  }
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order counts: descriptor 1 is opened on the log first and then copied to 2. The other way
  // round, error messages would go to the test's own output.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return {-1, "spawn failed"};
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(log);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
}

// A file that cannot be opened gives an empty vector, not an error, which is why SetUp checks that
// the probe's bytes are not empty.
std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test a directory of its own with a copy of the probe as input, and keeps that copy's
// bytes in m_original to compare against after the tool has run.
class CustomizeToolRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "slots_tool_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    m_input = m_dir / "probe";
    std::filesystem::copy_file(TORV_SLOTS_PROBE_PATH, m_input);
    std::filesystem::permissions(m_input, std::filesystem::perms(0750));
    m_original = ReadAll(m_input);
    ASSERT_FALSE(m_original.empty());
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::filesystem::path m_dir;
  std::filesystem::path m_input;
  std::vector<std::uint8_t> m_original;
};

TEST_F(CustomizeToolRun, BadRequestsAreRefusedAndTouchNothing) {
  const std::string in = m_input.string();
  const std::string out = (m_dir / "out").string();
  const std::string dup = (m_dir / "duplicated").string();
  {
    // A copy of the probe with a second title slot appended.
    std::vector<std::uint8_t> bytes = m_original;
    // Appended at the end of the file, where no ELF header describes it. The expected count of 2
    // shows that the search covers the whole file and not just the loaded segments.
    const Slot extra = TestElf::UnpatchedSlot(TITLE_MARKER);
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    std::ofstream(dup, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  }
  // Another name for the same file: comparing the two path strings would not notice it.
  std::filesystem::create_hard_link(m_input, m_dir / "hardlink");
  std::filesystem::create_directory(m_dir / "existing_dir");

  struct Case {
    std::vector<std::string> args;
    // 1 for a request that is refused or fails, 2 for a command line that is not understood.
    int status;
    const char* message;
    std::string checkOutput;  // this path must not exist afterwards ("" to skip)
  };
  // The rows with the keys 0x33 and 0x5B count on a probe built with key 0x5A; a different build
  // key means changing them. Options appear both as "--key 0x00" and as "--key=0x33", since both
  // spellings are parsed.
  const std::vector<Case> cases = {
      {{"--title", TITLE_60 + "x", in, out}, 1, "61 characters long", out},
      {{"--title", "", in, out}, 1, "title is empty", out},
      {{"--title", "Bell\a", in, out}, 1, "control character (U+0007) at character 5", out},
      {{"--customer-id", "0x10000", in, out}, 1, "not a 16-bit hexadecimal number", out},
      {{"--customer-id", "xyz", in, out}, 1, "not a 16-bit hexadecimal number", out},
      {{"--title=Caf\xE9", in, out}, 1, "not valid UTF-8 (byte 0xE9 at byte 4)", out},
      {{"--title", "Acme", "--key", "0x00", in, out}, 1, "non-zero one-byte", out},
      {{"--title", "Acme", "--key=0x33", in, out}, 1, "the program unscrambles its slots with its own key 0x5A", out},
      {{"--customer-id", "1", "--key", "0x5B", in, out}, 1, "would read back another customer id", out},
      {{in, out}, 2, "nothing to do", out},
      {{"--title", "Acme", in}, 2, "exactly two files", ""},
      {{"--title", "Acme", "--colour", "red", in, out}, 2, "unknown option '--colour'", out},
      {{"--title", "Acme", "--colour=red", in, out}, 2, "unknown option '--colour'", out},
      {{"--title", "Acme", "-x", in, out}, 2, "unknown option '-x'", out},
      {{"--version=2", in, out}, 2, "option '--version' takes no value", out},
      {{"--title", "Acme", "--title", "Other", in, out}, 2, "given twice", out},
      {{"--title"}, 2, "needs a value", ""},
      {{"--title", "Acme", in, in}, 1, "OUTPUT is INPUT", ""},
      {{"--title", "Acme", in, (m_dir / "hardlink").string()}, 1, "is the same file as", ""},
      {{"--title", "Acme", (m_dir / "missing").string(), out}, 1, "cannot open", out},
      {{"--title", "Acme", TORV_CUSTOMIZE_PATH, out}, 1, "title slot's marker is not in the file", out},
      {{"--title", "Acme", dup, out}, 1, "title slot's marker appears 2 times", out},
      {{"--title", "Acme", in, (m_dir / "no_dir" / "out").string()}, 1, "cannot create a file", ""},
      {{"--title", "Acme", in, (m_dir / "existing_dir").string()}, 1, "cannot replace", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolRun run = RunTool(c.args, m_dir / "log.txt");
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.output, HasSubstr(c.message));
    // A refusal says "error:"; a command line not understood says what and points to --help.
    EXPECT_THAT(run.output,
                HasSubstr(c.status == 1 ? "torv-customize: error: "
                                        : "\nTry 'torv-customize --help' for more information.\n"));
    EXPECT_EQ(ReadAll(m_input), m_original);
    if (!c.checkOutput.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.checkOutput));
    }
  }
  // No temporary file was left behind by the failed writes.
  for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
    // Temporary files are recognised by a leading dot; the files this test makes itself, log.txt
    // included, have none.
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
  for (const auto& entry : std::filesystem::directory_iterator(m_dir / "existing_dir")) {
    ADD_FAILURE() << "left in the directory: " << entry.path();
  }
}

TEST_F(CustomizeToolRun, HelpAndVersion) {
  for (const char* option : {"--help", "-h"}) {
    const ToolRun run = RunTool({option}, m_dir / "log.txt");
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.output, HasSubstr("usage: torv-customize"));
  }
  const ToolRun run = RunTool({"--version"}, m_dir / "log.txt");
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.output, ::testing::MatchesRegex("torv-customize [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

TEST_F(CustomizeToolRun, PatchedCopyKeepsPermissionsAndDiffersOnlyInTheSpans) {
  const std::filesystem::path out = m_dir / "patched";
  // Created with at most mode 0666, so it has no execute bits. Finding 0750 afterwards shows that
  // the mode came from the input and not from the file being replaced.
  std::ofstream(out) << "an older file to replace";
  const ToolRun run = RunTool({"--title", TITLE_60, "--customer-id", "0x00AB", m_input.string(), out.string()},
                          m_dir / "log.txt");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("customer id 00AB"));
  EXPECT_EQ(ReadAll(m_input), m_original);
  EXPECT_EQ(std::filesystem::status(out).permissions(), std::filesystem::perms(0750));

  const std::vector<std::uint8_t> patched = ReadAll(out);
  ASSERT_EQ(patched.size(), m_original.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < patched.size(); ++i) {
    changed += patched[i] != m_original[i] ? 1U : 0U;
  }
  EXPECT_GT(changed, 0U);
  // 62 + 27 = 89 is an upper limit: a scrambled byte that happens to equal the one it replaces is
  // not counted.
  EXPECT_LE(changed, 62U + 27U);
  EXPECT_EQ(customize::CountSlotPattern(patched, TITLE_MARKER), 0U);
  EXPECT_EQ(customize::CountSlotPattern(patched, CUSTOMER_ID_MARKER), 0U);

  // Patching the patched copy again is refused: its markers are gone.
  const ToolRun again = RunTool({"--title", "Acme", out.string(), (m_dir / "again").string()}, m_dir / "log.txt");
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.output, HasSubstr("customised already"));
}

}  // namespace
}  // namespace torv
