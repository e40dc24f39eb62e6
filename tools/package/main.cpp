// torv-package: makes, shows and checks firmware packages for the station.
//
//   torv-package create --from-program PROGRAM --name NAME --version VERSION --output FILE
//   torv-package create --image IMAGE --normal-firmware VVVV:PPPP ... --output FILE
//   torv-package inspect FILE
//   torv-package verify --key KEY.pub FILE
//
// Signing is minisign's own job (minisign -Sm FILE). Exit status: 0 done, 1 refused or failed
// (one line that names the file and the reason), 2 wrong command line.
#include <getopt.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/option_errors.h"
#include "package/bounded_file.h"
#include "package/manifest.h"
#include "package/minisign.h"
#include "package/package.h"
#include "package/package_limits.h"
#include "package/package_tar.h"
#include "tools/customize/program_file.h"
#include "tools/package/program_reader.h"

namespace {

using namespace torv::package;

constexpr std::string_view PROGRAM = "torv-package";

constexpr std::string_view USAGE =
    "usage: torv-package create --from-program PROGRAM --name NAME --version VERSION --output FILE\n"
    "       torv-package create --image IMAGE --normal-firmware VVVV:PPPP --loader VVVV:PPPP\n"
    "                    --update-mode-a VVVV:PPPP --update-mode-b VVVV:PPPP --chip-id 0xNNNN\n"
    "                    --chip-revision 0xNN [--customer-id 0xNNNN] [--memory MTP|I2C]\n"
    "                    --name NAME --version VERSION --output FILE\n"
    "       torv-package inspect FILE\n"
    "       torv-package verify --key KEY.pub [--key KEY.pub ...] FILE\n"
    "\n"
    "Makes, shows and checks firmware packages: a tar of manifest.json and image.bin. Sign a package\n"
    "with minisign (minisign -Sm FILE), which writes FILE.minisig beside it.\n"
    "\n"
    "create: the image and the product identity built into PROGRAM (torv-updater, or a copy made by\n"
    "torv-customize), or an image file of 32768 bytes and every identity field given:\n"
    "  --from-program PROGRAM     a program built from these sources\n"
    "  --image IMAGE              the firmware image file instead\n"
    "  --normal-firmware VVVV:PPPP  the unit's USB identity running its normal firmware\n"
    "  --loader VVVV:PPPP         the chip's loader\n"
    "  --update-mode-a VVVV:PPPP  update mode, first form\n"
    "  --update-mode-b VVVV:PPPP  update mode, second form\n"
    "  --chip-id 0xNNNN           the chip identification the unit must have\n"
    "  --chip-revision 0xNN       the chip revision the unit must have\n"
    "  --customer-id 0xNNNN       the customer identifier; must be the one the image carries\n"
    "                             (default: read from the image)\n"
    "  --memory MTP|I2C           the memory the image is written to (default MTP)\n"
    "  --name NAME                the package's name: 1 to 64 bytes of UTF-8, no control characters\n"
    "  --version VERSION          its version: 1 to 32 bytes of UTF-8, no control characters\n"
    "  --output FILE              where to write it (replaced whole); FILE.minisig is minisign's\n"
    "inspect: checks FILE's archive, manifest and image and shows them; names its signature's key.\n"
    "verify: checks FILE.minisig with the given public keys (minisign .pub files), then FILE.\n"
    "  -h, --help                 show this text\n"
    "  --version                  show the program's version (without a command)\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 wrong command line.\n";

// Prints the message as one stderr line and returns the exit status for a refused or failed job,
// so a command can end with "return Fail(...)". Nothing here stops the process; the caller has to
// return the value.
int Fail(const std::string& message) {
  std::fprintf(stderr, "torv-package: error: %s\n", message.c_str());
  return 1;
}

// The counterpart of Fail for a wrong command line: the text comes from the shared helper, and the
// returned status differs, so scripts can tell a mistyped call from a refused file.
int UsageError(const std::string& message) {
  std::fputs(torv::CommandLineErrorText(PROGRAM, message).c_str(), stderr);
  return torv::COMMAND_LINE_EXIT;
}

// These are the values getopt_long returns and also the keys of CommandLine::values. HELP is 'h'
// so that -h and --help arrive as the same case. The others start at 1000, above any character, so
// none can be mistaken for a short option or for the '?' and ':' that report errors.
enum OptionId : int {
  HELP = 'h',
  VERSION_OPT = 1000,
  FROM_PROGRAM,
  IMAGE,
  NORMAL_FIRMWARE,
  LOADER,
  UPDATE_MODE_A,
  UPDATE_MODE_B,
  CHIP_ID,
  CHIP_REVISION,
  CUSTOMER_ID,
  MEMORY,
  NAME,
  OUTPUT,
  KEY,
};

// After a command, --version is the package's and takes a value; without one it is the program's.
std::vector<option> Options(bool afterCommand) {
  // One table serves all the commands, so getopt_long accepts an option that the command has no
  // use for; Create, Inspect and Verify refuse those themselves. A new option needs a row here and
  // a decision in each of the three. The row of nulls at the end is what stops getopt_long's
  // search.
  return {
      {"help", no_argument, nullptr, HELP},
      {"version", afterCommand ? required_argument : no_argument, nullptr, VERSION_OPT},
      {"from-program", required_argument, nullptr, FROM_PROGRAM},
      {"image", required_argument, nullptr, IMAGE},
      {"normal-firmware", required_argument, nullptr, NORMAL_FIRMWARE},
      {"loader", required_argument, nullptr, LOADER},
      {"update-mode-a", required_argument, nullptr, UPDATE_MODE_A},
      {"update-mode-b", required_argument, nullptr, UPDATE_MODE_B},
      {"chip-id", required_argument, nullptr, CHIP_ID},
      {"chip-revision", required_argument, nullptr, CHIP_REVISION},
      {"customer-id", required_argument, nullptr, CUSTOMER_ID},
      {"memory", required_argument, nullptr, MEMORY},
      {"name", required_argument, nullptr, NAME},
      {"output", required_argument, nullptr, OUTPUT},
      {"key", required_argument, nullptr, KEY},
      {nullptr, 0, nullptr, 0},
  };
}

// Takes the spelling from the option table, so messages cannot drift from what is parsed. The
// quotes are part of the result: CHIP_ID gives '--chip-id' with them, and callers add none.
std::string OptionName(int id) {
  for (const option& o : Options(true)) {
    if (o.name != nullptr && o.val == id) return std::string("'--") + o.name + "'";
  }
  return "an option";
}

// What the parser collected, before any command has judged it. command must be set before
// ParseCommandLine runs, because it decides how --version is read. The flag version stands for the
// form without a value only; a package's version is in values under VERSION_OPT.
struct CommandLine {
  std::string command;
  std::map<int, std::string> values;  // every option but --key, at most once each
  std::vector<std::string> keys;
  std::vector<std::string> files;
  bool help = false;
  bool version = false;

  // Null means the option was not given, which differs from an option given with an empty value.
  // The pointer refers into the map, so it is good only while this CommandLine lives and the entry
  // stays.
  const std::string* Value(int id) const {
    const auto it = values.find(id);
    return it == values.end() ? nullptr : &it->second;
  }
};

// Sorts the arguments into line without judging whether they fit the command. argv must be laid
// out as for main, with the program's name first and a null after the last argument. When it
// returns false, line may be partly filled and only error is of use.
bool ParseCommandLine(int argc, char** argv, CommandLine& line, std::string& error) {
  // Stops getopt_long from printing its own complaint; the refusal travels through error, so the
  // operator sees one message in the tool's own form.
  opterr = 0;
  const std::vector<option> options = Options(!line.command.empty());
  for (;;) {
    // getopt_long moves optind on while it reads, so the index from before the call is kept for
    // the message about a refused argument.
    const int before = optind;
    // The leading ':' makes a missing value come back as ':' instead of '?', which keeps it apart
    // from an unknown option.
    const int id = getopt_long(argc, argv, ":h", options.data(), nullptr);
    if (id == -1) break;
    switch (id) {
      case HELP:
        line.help = true;
        continue;
      case VERSION_OPT:
        // optarg is null here only when the table was built without a command. After a command the
        // value is required and its absence arrives as ':', so the break below always carries a
        // value on to the store.
        if (optarg == nullptr) {
          line.version = true;
          continue;
        }
        break;
      // The one option that may be repeated: it skips the check for duplicates below, and the keys
      // keep the order in which they were given.
      case KEY:
        line.keys.emplace_back(optarg);
        continue;
      case '?':
      case ':':
        error = torv::RefusedOptionReason(id, argc, argv, before);
        return false;
      default:
        break;
    }
    // Only options that require a value get this far, so optarg is not null in the assignment
    // below. A second --output, for example, is refused instead of silently replacing the first.
    if (line.values.count(id) != 0) {
      error = "option " + OptionName(id) + " given twice";
      return false;
    }
    line.values[id] = optarg;
  }
  // By default GNU getopt_long moves plain arguments behind the options as it scans, so everything
  // from optind on is a file name, even if it was typed before an option.
  for (int i = optind; i < argc; ++i) line.files.emplace_back(argv[i]);
  return true;
}

// Gives a reason the "file: reason" form, for errors whose text does not name the file by itself.
std::string PackageLine(const std::string& path, const std::string& reason) {
  return ShownPath(path) + ": " + reason;
}

// --- create ---------------------------------------------------------------------------------------

constexpr int IDENTITY_OPTIONS[] = {NORMAL_FIRMWARE, LOADER,  UPDATE_MODE_A,
                                    UPDATE_MODE_B,   CHIP_ID, CHIP_REVISION};

// Requires that each of IDENTITY_OPTIONS was given: the lambdas dereference Value() without a
// test, and Create makes sure of it first. The customer identifier is not set here, since Create
// takes it from the image. On failure identity may be half filled, so the caller must drop it.
bool IdentityFromOptions(const CommandLine& line, ProductIdentity& identity, std::string& error) {
  const auto usb = [&](int id, UsbId& into) {
    const auto parsed = ParseUsbId(*line.Value(id));
    if (!parsed)
      error = OptionName(id) + " '" + ShownPath(*line.Value(id)) + "' is not VVVV:PPPP in hexadecimal";
    if (parsed) into = *parsed;
    return parsed.has_value();
  };
  // digits is the longest number accepted, not an exact length. On failure the target keeps its
  // old value and error names the option.
  const auto hex = [&](int id, std::size_t digits, unsigned& into) {
    const auto parsed = ParseHex(*line.Value(id), digits);
    if (!parsed) {
      error = OptionName(id) + " '" + ShownPath(*line.Value(id)) + "' is not 0x and 1 to " +
              std::to_string(digits) + " hexadecimal digits";
    }
    if (parsed) into = *parsed;
    return parsed.has_value();
  };
  unsigned chipId = 0;
  unsigned chipRevision = 0;
  // The chain stops at the first value that does not parse, so error speaks of the first bad
  // option in this order and is not overwritten by a later one.
  if (!usb(NORMAL_FIRMWARE, identity.normalFirmware) || !usb(LOADER, identity.loader) ||
      !usb(UPDATE_MODE_A, identity.updateModeA) || !usb(UPDATE_MODE_B, identity.updateModeB) ||
      !hex(CHIP_ID, 4, chipId) || !hex(CHIP_REVISION, 2, chipRevision)) {
    return false;
  }
  // The casts rely on the digit limits above: 4 digits reach at most 0xFFFF and 2 digits at most
  // 0xFF, so nothing is cut off.
  identity.chipId = static_cast<std::uint16_t>(chipId);
  identity.chipRevision = static_cast<std::uint8_t>(chipRevision);
  // --memory is optional; without it identity.memory keeps the value it had on entry.
  if (const std::string* memory = line.Value(MEMORY)) {
    const auto parsed = ParseMemory(*memory);
    if (!parsed) {
      error = "'--memory' '" + ShownPath(*memory) + "' is neither MTP nor I2C";
      return false;
    }
    identity.memory = *parsed;
  }
  return true;
}

// Works in stages whose order matters. Mistakes in the command line are refused before a file is
// opened, then the manifest and image are gathered from a program or from an image file, and last
// the archive is built, read back and written. An earlier failure therefore leaves an existing
// output file as it was.
int Create(const CommandLine& line) {
  const std::string* program = line.Value(FROM_PROGRAM);
  const std::string* imagePath = line.Value(IMAGE);
  if (!line.files.empty()) return UsageError(torv::UnexpectedArgumentReason(line.files.front()));
  if (line.version) return UsageError("'--version' of a package needs a value");
  if (!line.keys.empty()) return UsageError("'--key' belongs to the verify command");
  // The three options both forms of create need. Past this loop their values can be dereferenced
  // without a test.
  for (int id : {NAME, VERSION_OPT, OUTPUT}) {
    if (line.Value(id) == nullptr) return UsageError("create needs " + OptionName(id));
  }
  // The two null tests are equal both when neither source is given and when both are, so this one
  // comparison refuses either case.
  if ((program == nullptr) == (imagePath == nullptr)) {
    return UsageError("create needs either '--from-program' or '--image'");
  }
  if (program != nullptr) {
    // An identity option beside --from-program is refused, not ignored; otherwise an operator
    // could believe that it had changed the package.
    for (int id : IDENTITY_OPTIONS) {
      if (line.Value(id) != nullptr)
        return UsageError(OptionName(id) + " goes with '--image'; '--from-program' takes the program's");
    }
    for (int id : {CUSTOMER_ID, MEMORY}) {
      if (line.Value(id) != nullptr)
        return UsageError(OptionName(id) + " goes with '--image'; '--from-program' takes the program's");
    }
  } else {
    // --customer-id and --memory are missing from this list on purpose of the rules in the usage
    // text: the first defaults to the image's own value, the second to MTP.
    for (int id : IDENTITY_OPTIONS) {
      if (line.Value(id) == nullptr) return UsageError("'--image' needs " + OptionName(id));
    }
  }
  const std::string& output = *line.Value(OUTPUT);
  // A signature's name is the package's name plus this suffix. Writing a package to fw.tar.minisig
  // would replace the signature that belongs to fw.tar.
  if (output.ends_with(SIGNATURE_SUFFIX)) {
    return Fail("'" + ShownPath(output) +
                "' ends in .minisig, the name of a signature; name the package otherwise");
  }

  Manifest manifest;
  manifest.name = *line.Value(NAME);
  manifest.version = *line.Value(VERSION_OPT);
  // The fault functions answer with an empty string when there is nothing to object to, so a text
  // that is not empty is the refusal itself.
  if (std::string fault = NameFault(manifest.name); !fault.empty()) return Fail(fault);
  if (std::string fault = VersionFault(manifest.version); !fault.empty()) return Fail(fault);

  std::vector<std::uint8_t> image;
  std::string error;
  if (program != nullptr) {
    torv::customize::ProgramFile file;
    if (!torv::customize::ReadProgramFile(*program, file, error)) return Fail(error);
    torv::package_tool::ProgramContents contents;
    if (!torv::package_tool::ReadProgramContents(file.bytes, contents, error)) {
      return Fail(PackageLine(*program, error));
    }
    image = std::move(contents.image);
    manifest.product = contents.identity;
    // The identifier is read from the image bytes as well, because the identity that came with
    // them may hold a value patched into the program's slot, which leaves the image untouched.
    const auto carried = ImageCustomerId(image);
    if (!carried)
      return Fail(PackageLine(*program, "the image built in has no firmware tag (no customer identifier)"));
    // Both must agree. If the slot was patched to 0x1234 while the image carries 0x0001, the
    // manifest would promise a customer that the image does not have, so no package is made.
    if (*carried != manifest.product.customerId) {
      return Fail(PackageLine(
          *program, std::string("the program expects customer ") + FormatHex(manifest.product.customerId, 4) +
                        (contents.customizedCustomerId ? " (customized)" : "") + " but its image carries " +
                        FormatHex(*carried, 4) + "; a package from it would not be what the program writes"));
    }
  } else {
    // kMissing and kRefused both end here; error holds the reason in either case.
    if (ReadBoundedFile(*imagePath, PACKAGE_IMAGE_SIZE, image, error) != ReadResult::kRead) {
      return Fail(PackageLine(*imagePath, error));
    }
    // The size passed to the read is only an upper bound, so a shorter file has to be caught by
    // this exact comparison.
    if (image.size() != PACKAGE_IMAGE_SIZE) {
      return Fail(PackageLine(*imagePath, "it is " + std::to_string(image.size()) +
                                              " bytes; a firmware image is " +
                                              std::to_string(PACKAGE_IMAGE_SIZE)));
    }
    if (!IdentityFromOptions(line, manifest.product, error)) return Fail(error);
    const auto carried = ImageCustomerId(image);
    if (!carried)
      return Fail(
          PackageLine(*imagePath, "the image has no firmware tag, so it carries no customer identifier"));
    // The image decides the identifier; --customer-id below can only confirm it. Given 0x0002 for
    // an image that carries 0x0001, the command refuses and changes neither.
    manifest.product.customerId = *carried;
    if (const std::string* given = line.Value(CUSTOMER_ID)) {
      const auto parsed = ParseHex(*given, 4);
      if (!parsed)
        return Fail("'--customer-id' '" + ShownPath(*given) + "' is not 0x and 1 to 4 hexadecimal digits");
      if (*parsed != *carried) {
        return Fail(PackageLine(*imagePath, "the image carries customer " + FormatHex(*carried, 4) +
                                                ", not " + FormatHex(*parsed, 4)));
      }
    }
  }
  // Both sources meet here, so an identity read from a program passes the same check as one typed
  // by hand.
  if (std::string fault = IdentityFault(manifest.product); !fault.empty()) return Fail(fault);
  // Size and digest must describe exactly the bytes handed to WritePackageTar, so they are taken
  // once image is final. Any change to image after this point would break the manifest.
  manifest.imageSize = image.size();
  manifest.imageSha256 = Sha256(image);

  const std::vector<std::uint8_t> bytes = WritePackageTar(ManifestJson(manifest), image);
  // Read back as a station reads it before anything is written.
  Package check;
  // The package has no signature yet, hence the empty key ring and kTrust. Only the verdict
  // counts; what was read into check is not used further.
  if (!CheckPackage(bytes, std::nullopt, KeyRing{}, UnsignedPackages::kTrust, check, error)) {
    return Fail("the package would not read back: " + error);
  }
  // Mode 0644 lets everyone read the package and only its owner write it. Messages and the signing
  // hint follow only after the write has succeeded.
  if (!torv::customize::WriteFileReplacing(output, bytes, 0644, error)) return Fail(error);
  std::printf("wrote %s: %s %s, chip %s rev %s, customer %s, USB %s\n", ShownPath(output).c_str(),
              manifest.name.c_str(), manifest.version.c_str(), FormatHex(manifest.product.chipId, 4).c_str(),
              FormatHex(manifest.product.chipRevision, 2).c_str(),
              FormatHex(manifest.product.customerId, 4).c_str(),
              FormatUsbId(manifest.product.normalFirmware).c_str());
  std::printf("sign it with: minisign -Sm %s\n", ShownPath(output).c_str());
  return 0;
}

// --- inspect and verify ----------------------------------------------------------------------------

std::string ShownComment(std::string text) {
  // text is passed by value, so only the printed copy changes and the caller's comment keeps its
  // tabs.
  for (char& c : text) {
    if (c == '\t') c = ' ';
  }
  return text;
}

// Expects a package that CheckPackage has accepted. Labels are padded so that values start after
// 17 characters; the signature lines in Inspect use the same width and must follow if it changes.
void PrintPackage(const std::string& path, const Package& package) {
  const Manifest& m = package.manifest;
  const ProductIdentity& p = m.product;
  std::printf("file:            %s\n", ShownPath(path).c_str());
  std::printf("file sha256:     %s\n", DigestHex(package.fileSha256).c_str());
  std::printf("name:            %s\n", m.name.c_str());
  std::printf("version:         %s\n", m.version.c_str());
  std::printf("image:           %zu bytes, sha256 %s\n", m.imageSize, DigestHex(m.imageSha256).c_str());
  std::printf("normal firmware: %s\n", FormatUsbId(p.normalFirmware).c_str());
  std::printf("loader:          %s\n", FormatUsbId(p.loader).c_str());
  std::printf("update mode:     %s, %s\n", FormatUsbId(p.updateModeA).c_str(),
              FormatUsbId(p.updateModeB).c_str());
  std::printf("chip:            %s rev %s\n", FormatHex(p.chipId, 4).c_str(),
              FormatHex(p.chipRevision, 2).c_str());
  std::printf("customer:        %s\n", FormatHex(p.customerId, 4).c_str());
  std::printf("memory:          %s\n", MemoryName(p.memory));
}

// A package that cannot be read or checked gives status 1. The state of its signature is only
// reported: a missing or unusable one still ends with 0, so a script must use verify to decide on
// a signature.
int Inspect(const CommandLine& line) {
  if (!line.values.empty() || !line.keys.empty() || line.version)
    return UsageError("inspect takes no options");
  if (line.files.size() != 1) return UsageError("inspect takes one FILE");
  const std::string& path = line.files.front();
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (ReadBoundedFile(path, MAX_PACKAGE_SIZE, bytes, error) != ReadResult::kRead) {
    return Fail(PackageLine(path, error));
  }
  Package package;
  // No keys are given and kTrust accepts the package without a signature, so its contents can be
  // shown whether it is signed or not. The signature file is looked at separately below.
  if (!CheckPackage(bytes, std::nullopt, KeyRing{}, UnsignedPackages::kTrust, package, error)) {
    return Fail(PackageLine(path, error));
  }
  PrintPackage(path, package);
  const std::string signaturePath = path + std::string(SIGNATURE_SUFFIX);
  std::vector<std::uint8_t> signatureBytes;
  // Each outcome prints its line and goes on. kMissing is told apart from kRefused because a
  // package that was never signed is an ordinary case, while a signature file that cannot be read
  // needs its reason shown.
  switch (ReadBoundedFile(signaturePath, MAX_SIGNATURE_SIZE, signatureBytes, error)) {
    case ReadResult::kMissing:
      std::printf("signature:       none (no %s)\n", ShownPath(signaturePath).c_str());
      break;
    case ReadResult::kRefused:
      std::printf("signature:       %s cannot be used: %s\n", ShownPath(signaturePath).c_str(),
                  error.c_str());
      break;
    case ReadResult::kRead: {
      Signature signature;
      // The view borrows signatureBytes, which must stay unchanged while text is in use.
      const std::string_view text(reinterpret_cast<const char*>(signatureBytes.data()),
                                  signatureBytes.size());
      // Parsing only shows what the signature file says about itself. The key and the comment are
      // printed as claims, which is why the line adds that they were not checked.
      if (ParseSignature(text, signature, error)) {
        std::printf("signature:       by key %s (%s), not checked here: torv-package verify --key KEY.pub\n",
                    KeyIdText(signature.keyId).c_str(), signature.prehashed ? "prehashed" : "legacy");
        std::printf("trusted comment: %s\n", ShownComment(signature.trustedComment).c_str());
      } else {
        std::printf("signature:       %s cannot be used: %s\n", ShownPath(signaturePath).c_str(),
                    error.c_str());
      }
      break;
    }
  }
  return 0;
}

// Stricter than Inspect: it needs at least one key and ends with 0 only if LoadPackage accepts the
// file with that ring.
int Verify(const CommandLine& line) {
  if (!line.values.empty() || line.version) return UsageError("verify takes only '--key'");
  if (line.keys.empty()) return UsageError("verify needs '--key KEY.pub'");
  if (line.files.size() != 1) return UsageError("verify takes one FILE");
  KeyRing ring;
  for (const std::string& keyPath : line.keys) {
    PublicKey key;
    std::string error;
    // Every key file must load before the package is touched. One bad file ends the command, even
    // if another of the given keys would have matched.
    if (!LoadPublicKeyFile(keyPath, key, error)) return Fail(PackageLine(keyPath, error));
    ring.keys.push_back(std::move(key));
  }
  const std::string& path = line.files.front();
  Package package;
  std::string refusal;
  // kRefuse turns away a package without a signature. The refusal is passed on without
  // PackageLine, unlike the error for a key file above.
  if (!LoadPackage(path, ring, UnsignedPackages::kRefuse, package, refusal)) return Fail(refusal);
  std::printf("%s: OK: %s %s, signed by key %s; trusted comment: %s\n", ShownPath(path).c_str(),
              package.manifest.name.c_str(), package.manifest.version.c_str(), package.keyId.c_str(),
              ShownComment(package.trustedComment).c_str());
  return 0;
}

}  // namespace

// Splits off the command, parses the rest, answers --help and --version, and only then starts
// libsodium and runs the command, whose result is the exit status.
int main(int argc, char** argv) {
  CommandLine line;
  std::string error;
  int first = 1;
  // The command has to be the first argument. With "--name x create" it stays empty, create is
  // taken for a file, and the call ends in the request to give a command.
  if (argc > 1 && argv[1][0] != '-') {
    line.command = argv[1];
    first = 2;
  }
  // getopt_long reads from argv[1]; hand it the arguments after the command.
  std::vector<char*> rest = {argv[0]};
  // argv[0] was kept because getopt_long skips the first entry. "torv-package inspect fw.tar"
  // becomes the program's name, fw.tar and a null.
  for (int i = first; i < argc; ++i) rest.push_back(argv[i]);
  rest.push_back(nullptr);
  // The count leaves out the closing null, as argc does: three entries in rest are passed as 2.
  if (!ParseCommandLine(static_cast<int>(rest.size() - 1), rest.data(), line, error)) {
    return UsageError(error);
  }
  // Help comes before any check of the command's options, so "create --help" works although
  // create's required options are missing.
  if (line.help) {
    std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
    return 0;
  }
  if (line.command.empty()) {
    // Without a command, --version counts only when it stands alone; together with a file or
    // another option it is a wrong command line.
    if (line.version && line.values.empty() && line.files.empty() && line.keys.empty()) {
      std::printf("torv-package %s\n", TORV_VERSION);
      return 0;
    }
    return UsageError("give a command: create, inspect or verify");
  }
  // libsodium has to be initialised before its functions are used, so this stands before all three
  // commands. Help and version do not depend on it.
  if (!InitSodium()) return Fail("libsodium could not be started");
  if (line.command == "create") return Create(line);
  if (line.command == "inspect") return Inspect(line);
  if (line.command == "verify") return Verify(line);
  return UsageError("unknown command '" + ShownPath(line.command) + "'; give create, inspect or verify");
}
