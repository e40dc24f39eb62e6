// How every program of ours answers a command line it does not understand: one line that names
// the fault, one line that points to --help, status 2, and no usage text in between.
//
//   torv-station: unknown option '--bogus'
//   Try 'torv-station --help' for more information.
#pragma once
#include <string>
#include <string_view>

namespace torv {

inline constexpr int COMMAND_LINE_EXIT = 2;

// The two lines above, each ending in a newline.
std::string CommandLineErrorText(std::string_view program, std::string_view reason);

// "unknown option '--bogus'", "option '--port' needs a value", "option '--once' takes no value":
// why getopt_long (run with opterr = 0) refused an argument. `result` is what it returned ('?' or
// ':', the latter when the option string starts with ':'), `indexBefore` the optind before that
// call; optind and optopt are read as the call left them.
std::string RefusedOptionReason(int result, int argc, char* const* argv, int indexBefore);

// "unexpected argument 'stray'"
std::string UnexpectedArgumentReason(std::string_view argument);

}  // namespace torv
