#include "app/common/option_errors.h"

#include <getopt.h>

#include "text/outside_text.h"

namespace torv {
namespace {

std::string Quoted(std::string_view text) { return "'" + EchoText(text) + "'"; }

}  // namespace

std::string CommandLineErrorText(std::string_view program, std::string_view reason) {
  const std::string name(program);
  return name + ": " + std::string(reason) + "\nTry '" + name + " --help' for more information.\n";
}

std::string RefusedOptionReason(int result, int argc, char* const* argv, int indexBefore) {
  const std::string shortName = std::string("-") + static_cast<char>(optopt);
  // Inside a cluster of short options ("-qz") getopt_long stays on the same argument.
  const bool wholeArgument = optind > indexBefore && optind - 1 < argc && optind >= 1;
  const std::string_view argument = wholeArgument ? std::string_view(argv[optind - 1]) : std::string_view();
  const bool isLong = argument.starts_with("--");
  const std::string longName(argument.substr(0, argument.find('=')));
  if (result == ':') return "option " + Quoted(isLong ? longName : shortName) + " needs a value";
  if (isLong) {
    // glibc leaves the option's id in optopt when a value was given to one that takes none.
    if (optopt != 0 && argument.find('=') != std::string_view::npos) {
      return "option " + Quoted(longName) + " takes no value";
    }
    return "unknown option " + Quoted(longName);
  }
  return "unknown option " + Quoted(optopt != 0 ? shortName : std::string(argument));
}

std::string UnexpectedArgumentReason(std::string_view argument) {
  return "unexpected argument " + Quoted(argument);
}

}  // namespace torv
