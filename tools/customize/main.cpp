// torv-customize: writes a customer's window title and customer identifier into the customization
// slots of a built updater program, producing a patched copy.
//
//   torv-customize [--title TEXT] [--customer-id HEX] [--key 0xNN] INPUT OUTPUT
//
// Exit status: 0 done, 1 refused or failed (nothing written), 2 wrong command line (one line that
// says what, one that points to --help).
#include <getopt.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/option_errors.h"
#include "app/common/slot_format.h"
#include "tools/customize/program_file.h"
#include "tools/customize/slot_patcher.h"

namespace {

using namespace torv::customize;

constexpr std::string_view USAGE =
    "usage: torv-customize [--title TEXT] [--customer-id HEX] [--key 0xNN] INPUT OUTPUT\n"
    "\n"
    "Writes a copy of the updater program INPUT to OUTPUT with its window title and/or expected\n"
    "customer identifier set. INPUT is never changed; OUTPUT must be another file.\n"
    "\n"
    "  --title TEXT        window title: 1 to 60 characters of UTF-8 text in at most 60 bytes,\n"
    "                      no control characters\n"
    "  --customer-id HEX   customer identifier, 1 to 4 hexadecimal digits (0x optional)\n"
    "  --key 0xNN          slot key; default and only working value: the program's own key\n"
    "  -h, --help          show this text\n"
    "  --version           show the version\n"
    "\n"
    "A value may also be joined to its option with '=', as in --title=TEXT.\n"
    "Exit status: 0 written, 1 refused or failed (nothing written), 2 wrong command line.\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "torv-customize: error: %s\n", message.c_str());
  return 1;
}

// Meant for faults in the shape of the command line: a refused or repeated option, a wrong number
// of files, or nothing to do. A value that is present but cannot be parsed goes through Fail
// instead and exits with 1.
int UsageError(const std::string& message) {
  std::fputs(torv::CommandLineErrorText("torv-customize", message).c_str(), stderr);
  return torv::COMMAND_LINE_EXIT;
}

// Values stay raw text until the whole command line is accepted, so --help works even beside a
// malformed value. An empty optional means the option was absent, which differs from an empty
// text: '--title=' is stored as "" and later refused by ParseTitle.
struct Options {
  std::optional<std::string> titleText;
  std::optional<std::string> customerIdText;
  std::optional<std::string> keyText;
  std::vector<std::string> files;
  bool help = false;
  bool version = false;
};

// Codes that getopt_long returns for the long options. The short option string lists only h, so -t
// is refused although TITLE is 't'. HELP must equal 'h' for -h and --help to reach the same case,
// and no code may be ':' or '?', which getopt_long uses to report errors.
enum OptionId : int { TITLE = 't', CUSTOMER_ID = 'c', KEY = 'k', HELP = 'h', VERSION = 'V' };

// Called only for an option that stores a value, so default stands for KEY.
std::string OptionName(int id) {
  switch (id) {
    case TITLE:
      return "'--title'";
    case CUSTOMER_ID:
      return "'--customer-id'";
    default:
      return "'--key'";
  }
}

bool ParseCommandLine(int argc, char** argv, Options& options, std::string& error) {
  static const option LONG_OPTIONS[] = {
      {"title", required_argument, nullptr, TITLE},
      {"customer-id", required_argument, nullptr, CUSTOMER_ID},
      {"key", required_argument, nullptr, KEY},
      {"help", no_argument, nullptr, HELP},
      {"version", no_argument, nullptr, VERSION},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // our own messages below
  for (;;) {
    // Kept because getopt_long moves optind forward; RefusedOptionReason is given the index from
    // which the refused option was scanned.
    const int before = optind;
    // The leading ':' makes a missing argument come back as ':' and an unknown option as '?', so
    // the default case can tell them apart.
    const int id = getopt_long(argc, argv, ":h", LONG_OPTIONS, nullptr);
    if (id == -1) {
      break;
    }
    std::optional<std::string>* target = nullptr;
    switch (id) {
      case HELP:
        options.help = true;
        // Restarts the for loop rather than just leaving the switch, so the target pointer, still
        // null here, is not dereferenced below.
        continue;
      case VERSION:
        options.version = true;
        continue;
      case TITLE:
        target = &options.titleText;
        break;
      case CUSTOMER_ID:
        target = &options.customerIdText;
        break;
      case KEY:
        target = &options.keyText;
        break;
      default:
        error = torv::RefusedOptionReason(id, argc, argv, before);
        return false;
    }
    // Tests for presence, not for content, so '--title= --title=X' also counts as given twice.
    if (target->has_value()) {
      error = "option " + OptionName(id) + " given twice";
      return false;
    }
    *target = optarg;
  }
  // GNU getopt_long normally moves plain arguments behind the options, so the files may stand
  // before, between or after them.
  for (int i = optind; i < argc; ++i) {
    options.files.emplace_back(argv[i]);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseCommandLine(argc, argv, options, error)) {
    return UsageError(error);
  }
  // Comes before the file checks, so --help needs no files. It wins over --version, but a refused
  // option on the same line has already ended in a usage error.
  if (options.help) {
    std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("torv-customize %s\n", TORV_VERSION);
    return 0;
  }
  if (options.files.size() != 2) {
    return UsageError("give exactly two files, INPUT and OUTPUT");
  }
  if (!options.titleText && !options.customerIdText) {
    return UsageError("nothing to do: give --title, --customer-id or both");
  }

  PatchRequest request;
  if (options.titleText) {
    std::string title;
    if (!ParseTitle(*options.titleText, title, error)) {
      return Fail(error);
    }
    request.title = title;
  }
  if (options.customerIdText) {
    std::uint16_t id = 0;
    if (!ParseCustomerId(*options.customerIdText, id, error)) {
      return Fail(error);
    }
    request.customerId = id;
  }
  // Without --key the request's key stays empty, and PatchProgram then takes the key recorded in
  // the program itself.
  if (options.keyText) {
    std::uint8_t key = 0;
    if (!ParseKey(*options.keyText, key, error)) {
      return Fail(error);
    }
    request.key = key;
  }

  const std::string& input = options.files[0];
  const std::string& output = options.files[1];
  // Cheap comparison of the spelling, made before any file is opened. It misses 'a' against './a',
  // which IsSameFile catches below.
  if (input == output) {
    return Fail("OUTPUT is INPUT; write the patched program to another file");
  }
  ProgramFile program;
  if (!ReadProgramFile(input, program, error)) {
    return Fail(error);
  }
  // Has to follow ReadProgramFile, which records the device and inode compared here. Without this
  // check a link to INPUT could pass as OUTPUT.
  if (IsSameFile(output, program)) {
    return Fail("'" + output + "' is the same file as '" + input + "'; write the patched program to another file");
  }
  // Runs wholly in memory, so a refused patch ends before anything is created on disk.
  if (!PatchProgram(program.bytes, request, error)) {
    return Fail("'" + input + "': " + error);
  }
  if (!WriteFileReplacing(output, program.bytes, program.mode, error)) {
    return Fail(error);
  }

  std::printf("wrote %s", output.c_str());
  if (request.title) {
    std::printf(": title \"%s\"", request.title->c_str());
  }
  if (request.customerId) {
    // The first item follows a colon and the second a comma, so an id printed without a title gets
    // the colon.
    std::printf("%s customer id %s", request.title ? "," : ":", torv::FormatCustomerId(*request.customerId).c_str());
  }
  std::printf("\n");
  return 0;
}
