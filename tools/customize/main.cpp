// torv-customize: writes a customer's window title and customer identifier into the customization
// slots of a built updater program, producing a patched copy.
//
//   torv-customize [--title TEXT] [--customer-id HEX] [--key 0xNN] INPUT OUTPUT
//
// Exit status: 0 done, 1 refused or failed (nothing written), 2 wrong command line.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/slot_format.h"
#include "tools/customize/program_file.h"
#include "tools/customize/slot_patcher.h"

namespace {

using namespace torv::customize;

constexpr std::uint8_t DEFAULT_KEY = TORV_SLOT_KEY;

constexpr std::string_view USAGE =
    "usage: torv-customize [--title TEXT] [--customer-id HEX] [--key 0xNN] INPUT OUTPUT\n"
    "\n"
    "Writes a copy of the updater program INPUT to OUTPUT with its window title and/or expected\n"
    "customer identifier set. INPUT is never changed; OUTPUT must be another file.\n"
    "\n"
    "  --title TEXT        window title, 1 to 60 printable ASCII characters\n"
    "  --customer-id HEX   customer identifier, 1 to 4 hexadecimal digits (0x optional)\n"
    "  --key 0xNN          slot key; default: the key this build was made with\n"
    "  --help              show this text\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "torv-customize: error: %s\n", message.c_str());
  return 1;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "torv-customize: error: %s\n\n%.*s", message.c_str(), static_cast<int>(USAGE.size()),
               USAGE.data());
  return 2;
}

struct Options {
  std::optional<std::string> titleText;
  std::optional<std::string> customerIdText;
  std::optional<std::string> keyText;
  std::vector<std::string> files;
  bool help = false;
};

bool ParseCommandLine(int argc, char** argv, Options& options, std::string& error) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      options.files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    std::optional<std::string>* target = nullptr;
    if (arg == "--title") {
      target = &options.titleText;
    } else if (arg == "--customer-id") {
      target = &options.customerIdText;
    } else if (arg == "--key") {
      target = &options.keyText;
    } else {
      error = "unknown option '" + std::string(arg) + "'";
      return false;
    }
    if (i + 1 >= argc) {
      error = "option " + std::string(arg) + " needs a value";
      return false;
    }
    if (target->has_value()) {
      error = "option " + std::string(arg) + " given twice";
      return false;
    }
    *target = argv[++i];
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
  if (options.help) {
    std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
    return 0;
  }
  if (options.files.size() != 2) {
    return UsageError("give exactly two files, INPUT and OUTPUT");
  }
  if (!options.titleText && !options.customerIdText) {
    return UsageError("nothing to do: give --title, --customer-id or both");
  }

  PatchRequest request;
  request.key = DEFAULT_KEY;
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
  if (options.keyText && !ParseKey(*options.keyText, request.key, error)) {
    return Fail(error);
  }

  const std::string& input = options.files[0];
  const std::string& output = options.files[1];
  if (input == output) {
    return Fail("OUTPUT is INPUT; write the patched program to another file");
  }
  ProgramFile program;
  if (!ReadProgramFile(input, program, error)) {
    return Fail(error);
  }
  if (IsSameFile(output, program)) {
    return Fail("'" + output + "' is the same file as '" + input + "'; write the patched program to another file");
  }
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
    std::printf("%s customer id %s", request.title ? "," : ":", torv::FormatCustomerId(*request.customerId).c_str());
  }
  std::printf("\n");
  return 0;
}
