// The udev rules and desktop entry that the build generates for installation. The rules must give
// the seat user (TAG+="uaccess") and, in lines of their own, the station's service group (GROUP=,
// MODE="0660") the hidraw nodes of exactly the devices the tool may open, matched through the hid
// parent and through the USB parent, and assign nothing else (no owner, no other mode or group). The
// checker below is run on the build's own file, on files the generator writes for other
// identifiers, and on broken files it must refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/common/slot_format.h"
#include "image/image_tags.h"
#include "torv/identifiers.h"

namespace {

using Pair = std::pair<std::uint16_t, std::uint16_t>;
using Pairs = std::set<Pair>;

std::string PairText(const Pair& pair) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", pair.first, pair.second);
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits a rule line into its KEY OP "VALUE" terms. Returns false on anything else.
struct Term {
  std::string key;
  std::string op;
  std::string value;
};
bool ParseRule(const std::string& line, std::vector<Term>& terms) {
  static const std::regex term(
      R"re(\s*([A-Z_]+(?:\{[A-Za-z_]+\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
  std::size_t at = 0;
  while (at < line.size()) {
    std::smatch match;
    const std::string rest = line.substr(at);
    if (!std::regex_search(rest, match, term, std::regex_constants::match_continuous)) return false;
    terms.push_back({match[1], match[2], match[3]});
    at += static_cast<std::size_t>(match.length(0));
  }
  return !terms.empty();
}

std::uint16_t Hex16(const std::string& digits) {
  return static_cast<std::uint16_t>(std::stoul(digits, nullptr, 16));
}

// The grants a rule may make, each a line of its own: the seat's tag and, with a service group, that
// group with mode 0660 (udev drops a whole line whose group it cannot resolve; the seat's lines must
// not go with it).
struct Grant {
  std::string name;
  std::vector<std::string> assignments;
};
std::vector<Grant> Grants(const std::string& group) {
  std::vector<Grant> grants = {{"seat", {"TAG+=\"uaccess\""}}};
  if (!group.empty()) grants.push_back({"group", {"GROUP=\"" + group + "\"", "MODE=\"0660\""}});
  return grants;
}

std::string Spaced(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += " " + word;
  return text;
}

// Every problem of `text` as a rules file for exactly `expected`: each device given to the seat and
// to `group` (none when empty), through its hid parent and its USB parent. Empty when it is right.
std::vector<std::string> RuleProblems(const std::string& text, const Pairs& expected,
                                      const std::string& group) {
  const std::vector<Grant> grants = Grants(group);
  static const std::regex hidParent(R"(0003:([0-9A-F]{4}):([0-9A-F]{4})\.\*)");
  static const std::regex usbId("[0-9a-f]{4}");
  std::vector<std::string> problems;
  // By "<grant> <parent>": how often each device is given.
  std::map<std::string, std::map<Pair, int>> given;
  for (const Grant& grant : grants) {
    given[grant.name + " hid parent"];
    given[grant.name + " USB parent"];
  }
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
      continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    std::vector<Term> terms;
    if (!ParseRule(line, terms)) {
      problems.push_back(where + "not a rule of KEY==\"value\" terms");
      continue;
    }
    std::map<std::string, std::string> matches;
    std::vector<std::string> assignments;
    for (const Term& term : terms) {
      if (term.op == "==") {
        matches[term.key] = term.value;
      } else if (term.op == "!=") {
        problems.push_back(where + "negative match " + term.key);
      } else {
        assignments.push_back(term.key + term.op + "\"" + term.value + "\"");
      }
    }
    const Grant* grant = nullptr;
    for (const Grant& candidate : grants) {
      if (candidate.assignments == assignments) grant = &candidate;
    }
    if (grant == nullptr) {
      std::string allowed;
      for (const Grant& candidate : grants)
        allowed += (allowed.empty() ? "" : " or") + Spaced(candidate.assignments);
      problems.push_back(where + "assigns" + Spaced(assignments) + " instead of" + allowed);
      continue;
    }
    if (matches["SUBSYSTEM"] != "hidraw") problems.push_back(where + "not limited to SUBSYSTEM==\"hidraw\"");
    matches.erase("SUBSYSTEM");
    std::smatch ids;
    if (matches.size() == 1 && matches.count("KERNELS") == 1) {
      if (std::regex_match(matches["KERNELS"], ids, hidParent)) {
        ++given[grant->name + " hid parent"][{Hex16(ids[1]), Hex16(ids[2])}];
      } else {
        problems.push_back(where + "KERNELS==\"" + matches["KERNELS"] +
                           "\" is not a USB hid device 0003:VVVV:PPPP.* in upper-case hex");
      }
    } else if (matches.size() == 2 && matches.count("ATTRS{idVendor}") == 1 &&
               matches.count("ATTRS{idProduct}") == 1) {
      const std::string& vid = matches["ATTRS{idVendor}"];
      const std::string& pid = matches["ATTRS{idProduct}"];
      if (std::regex_match(vid, usbId) && std::regex_match(pid, usbId)) {
        ++given[grant->name + " USB parent"][{Hex16(vid), Hex16(pid)}];
      } else {
        problems.push_back(where + "USB IDs " + vid + ":" + pid + " are not four lower-case hex digits");
      }
    } else {
      problems.push_back(where + "matches no single device by its hid parent or its USB parent alone");
    }
  }
  for (const auto& [kind, found] : given) {
    for (const Pair& pair : expected) {
      if (found.count(pair) == 0) problems.push_back("no " + kind + " rule for " + PairText(pair));
    }
    for (const auto& [pair, count] : found) {
      if (expected.count(pair) == 0)
        problems.push_back(kind + " rule for " + PairText(pair) + ", which the tool never opens");
      if (count > 1)
        problems.push_back(kind + " rule for " + PairText(pair) + " given " + std::to_string(count) +
                           " times");
    }
  }
  return problems;
}

std::string Joined(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& problem : problems) text += problem + "\n";
  return text;
}

// Runs the generator as the build runs it, on other identifiers (and a service group unless empty).
// Returns the exit status.
int Generate(const std::string& devices, const std::string& output, const std::string& group = {}) {
  std::remove(output.c_str());
  const std::string command = std::string("\"") + TORV_CMAKE_COMMAND + "\" \"-DTORV_UDEV_OUTPUT=" + output +
                              "\" \"-DTORV_UDEV_DEVICES=" + devices + "\"" +
                              (group.empty() ? "" : " \"-DTORV_UDEV_GROUP=" + group + "\"") + " -P \"" +
                              TORV_UDEV_RULES_SCRIPT + "\" >/dev/null 2>&1";
  return std::system(command.c_str());
}

const std::string kScratch = TORV_PACKAGING_SCRATCH_DIR;

TEST(PackagingUdevRules, BuiltRulesCoverExactlyTheDevicesTheToolOpens) {
  const Pairs expected = {
      {torv::PRODUCT_VID, torv::PRODUCT_PID},    {torv::CHIP_VID, torv::LOADER_PID},
      {torv::CHIP_VID, torv::UPDATE_PID_A},      {torv::CHIP_VID, torv::UPDATE_PID_B},
      {torv::CHIP_VID, torv::EVB_HS_PRODUCT_ID}, {torv::CHIP_VID, torv::EVB_FS_PRODUCT_ID}};
  const std::string text = ReadFile(TORV_UDEV_RULES_PATH);
  ASSERT_FALSE(text.empty()) << TORV_UDEV_RULES_PATH;
  EXPECT_EQ(Joined(RuleProblems(text, expected, TORV_SERVICE_GROUP)), "");
}

TEST(PackagingUdevRules, GeneratorWritesCanonicalIdsOnceEach) {
  struct Case {
    const char* name;
    std::string devices;
    std::string group;
    Pairs expected;
  };
  const std::vector<Case> cases = {
      {"upper-case and short ids", "0xABCD:0x1:a;0x00eF:0xFFFF:b", "", {{0xabcd, 0x0001}, {0x00ef, 0xffff}}},
      {"a pair given twice",
       "0x1209:0x0003:loader;0X1209:0x03:again;0x1209:0x0004:update",
       "line_4",
       {{0x1209, 0x0003}, {0x1209, 0x0004}}},
  };
  for (const Case& c : cases) {
    const std::string output = kScratch + "/generated.rules";
    ASSERT_EQ(Generate(c.devices, output, c.group), 0) << c.name;
    EXPECT_EQ(Joined(RuleProblems(ReadFile(output), c.expected, c.group)), "") << c.name;
  }
  for (const char* bad : {"0x1209:0x10000:too wide", "1209:0x0003:no 0x", "0x1209:0x0003"}) {
    EXPECT_NE(Generate(bad, kScratch + "/refused.rules"), 0) << bad;
  }
  // The group goes into the rules as it is: nothing but a group name.
  for (const char* group : {"Station", "a\\\",MODE=\\\"0666", "-x"}) {
    EXPECT_NE(Generate("0x1209:0x0003:loader", kScratch + "/refused.rules", group), 0) << group;
  }
}

TEST(PackagingUdevRules, CheckerRefusesBrokenRules) {
  const Pairs expected = {{0x1209, 0x0006}, {0xabcd, 0x0001}};
  const std::string seat = ", TAG+=\"uaccess\"\n";
  const std::string svc = ", GROUP=\"svc\", MODE=\"0660\"\n";
  const std::string hid6 = "SUBSYSTEM==\"hidraw\", KERNELS==\"0003:1209:0006.*\"";
  const std::string usb6 = "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"1209\", ATTRS{idProduct}==\"0006\"";
  const std::string hid1 = "SUBSYSTEM==\"hidraw\", KERNELS==\"0003:ABCD:0001.*\"";
  const std::string usb1 = "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"abcd\", ATTRS{idProduct}==\"0001\"";
  const std::string device6 = hid6 + seat + usb6 + seat + hid6 + svc + usb6 + svc;
  const std::string seat1 = hid1 + seat + usb1 + seat;
  const std::string good = "# ok\n" + device6 + "\n" + seat1 + hid1 + svc + usb1 + svc;
  ASSERT_EQ(Joined(RuleProblems(good, expected, "svc")), "");
  ASSERT_EQ(Joined(RuleProblems(hid6 + seat + usb6 + seat + seat1, expected, "")), "");

  const struct {
    const char* name;
    std::string text;
    const char* group;
    const char* problem;
  } cases[] = {
      {"world-writable", device6 + seat1 + hid1 + svc + usb1 + ", GROUP=\"svc\", MODE=\"0666\"\n", "svc",
       "MODE=\"0666\""},
      {"group without its mode", device6 + seat1 + hid1 + svc + usb1 + ", GROUP=\"svc\"\n", "svc",
       "assigns GROUP=\"svc\" instead of"},
      {"another group", device6 + seat1 + hid1 + svc + usb1 + ", GROUP=\"plugdev\", MODE=\"0660\"\n", "svc",
       "GROUP=\"plugdev\""},
      // An unknown group would take the seat's grant down with it.
      {"seat and group in one line",
       device6 + seat1 + hid1 + svc + usb1 + ", TAG+=\"uaccess\", GROUP=\"svc\", MODE=\"0660\"\n", "svc",
       "assigns TAG+=\"uaccess\" GROUP="},
      {"a group where none is wanted", device6 + seat1, "", "assigns GROUP=\"svc\""},
      {"owner", device6 + seat1 + hid1 + svc + usb1 + ", GROUP=\"svc\", MODE=\"0660\", OWNER=\"op\"\n", "svc",
       "OWNER="},
      {"group line missing", device6 + seat1 + hid1 + svc, "svc", "no group USB parent rule for abcd:0001"},
      {"seat line missing", device6 + hid1 + seat + hid1 + svc + usb1 + svc, "svc",
       "no seat USB parent rule for abcd:0001"},
      {"a pair given twice", good + hid6 + seat, "svc", "seat hid parent rule for 1209:0006 given 2 times"},
      {"every hidraw node", good + "SUBSYSTEM==\"hidraw\"" + seat, "svc", "matches no single device"},
      {"not only hidraw", good + "KERNELS==\"0003:1209:0006.*\"" + svc, "svc", "not limited to SUBSYSTEM"},
      {"upper-case USB ids",
       good + "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"ABCD\", ATTRS{idProduct}==\"0001\"" + seat, "svc",
       "not four lower-case"},
      {"lower-case hid name", good + "SUBSYSTEM==\"hidraw\", KERNELS==\"0003:abcd:0001.*\"" + svc, "svc",
       "upper-case hex"},
      {"foreign device", good + "SUBSYSTEM==\"hidraw\", KERNELS==\"0003:1209:0007.*\"" + svc, "svc",
       "group hid parent rule for 1209:0007, which the tool never opens"},
      {"both parents in one rule",
       good + "SUBSYSTEM==\"hidraw\", KERNELS==\"0003:ABCD:0001.*\", ATTRS{idVendor}==\"abcd\", " +
           "ATTRS{idProduct}==\"0001\"" + seat,
       "svc", "no single device"},
  };
  for (const auto& c : cases) {
    const std::string problems = Joined(RuleProblems(c.text, expected, c.group));
    EXPECT_NE(problems.find(c.problem), std::string::npos) << c.name << ": got\n" << problems;
  }
}

// The README's message table is what operators and their instructions go by: every text of
// update/messages.h must have its row there, and every caption must be named in the table.
TEST(PackagingReadme, MessageTableHasEveryOperatorText) {
  const std::string header = ReadFile(TORV_MESSAGES_HEADER_PATH);
  const std::string readme = ReadFile(TORV_README_PATH);
  ASSERT_FALSE(readme.empty()) << TORV_README_PATH;
  static const std::regex constant(R"re(inline constexpr std::string_view (\w+) = "([^"]*)";)re");
  int texts = 0;
  for (std::sregex_iterator it(header.begin(), header.end(), constant), end; it != end; ++it, ++texts) {
    const std::string name = (*it)[1];
    const std::string text = (*it)[2];
    const bool caption = name.rfind("CAPTION_", 0) == 0;
    const std::string wanted = caption ? " | `" + text + "`" : "\n| `" + text + "` |";
    EXPECT_NE(readme.find(wanted), std::string::npos)
        << name << " \"" << text << "\" has no " << (caption ? "mention as a caption" : "row")
        << " in the README";
  }
  EXPECT_GE(texts, 20) << "the constants of " << TORV_MESSAGES_HEADER_PATH << " were not found";
}

#ifdef TORV_DESKTOP_ENTRY_PATH
TEST(PackagingDesktopEntry, NamesTheDefaultTitleAndStartsTheInstalledTool) {
  const std::string text = ReadFile(TORV_DESKTOP_ENTRY_PATH);
  ASSERT_FALSE(text.empty()) << TORV_DESKTOP_ENTRY_PATH;
  std::map<std::string, std::string> entry;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "[Desktop Entry]");
  while (std::getline(lines, line)) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) entry[line.substr(0, equals)] = line.substr(equals + 1);
  }
  EXPECT_EQ(entry["Name"], torv::DEFAULT_TITLE);
  EXPECT_EQ(entry["Exec"], "torv-updater");
  EXPECT_EQ(entry["Icon"], "torv-updater");
  EXPECT_EQ(entry["Type"], "Application");
  EXPECT_NE(entry["Categories"].find("Utility;"), std::string::npos);
}
#endif

}  // namespace
