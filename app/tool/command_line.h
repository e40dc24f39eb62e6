// The command line of the window programs. The tool's and its demo's own options, --help and
// --version are read here, before any window or display is needed; Qt's own options (-platform NAME
// or --platform NAME, -style NAME, ...) are recognised and handed to Qt in the one form it reads.
// The station programs read their own options with the station's parser (app/station/station_cli.h)
// once SplitQtOptions has taken Qt's out.
#pragma once
#include <string>
#include <vector>

namespace torv {

enum class Program {
  kTool,         // torv-updater: the window on this machine's HID devices
  kDemo,         // torv-updater-demo: the same window on the built-in device emulator
  kStation,      // torv-station: many devices at once, one slot per USB port
  kStationDemo,  // torv-station-demo: the station on emulated devices
};

// "torv-updater", "torv-updater-demo", "torv-station" or "torv-station-demo": the name in --help
// and --version, and the program part of the single-instance name.
const char* ProgramName(Program program);

struct ProgramOptions {
  bool printIdentity = false;  // print the customized title and customer-id text, then exit
  bool listDevices = false;    // tool: list the HID interfaces and whether ours can be opened, then exit
  bool trace = false;          // demo: print the emulator's report transcript at the end
  bool autoRun = false;        // demo: press Update and answer the boxes without an operator
  std::string screenshot;      // demo: save a PNG of the window at the end

  std::string platform;                  // Qt's -platform value; empty when not given
  std::vector<std::string> qtArguments;  // Qt's options as QApplication reads them, without argv[0]

  // The program ends at once with `exitCode` after printing `output` to stdout and `error` to stderr
  // (--help, --version, a command line that was not understood).
  bool endNow = false;
  int exitCode = 0;
  std::string output;
  std::string error;
};

ProgramOptions ParseProgramOptions(int argc, const char* const* argv, Program program);

// Prints what an `endNow` answer carries and returns its exit code.
int AnswerCommandLine(const ProgramOptions& options);

// A command line with Qt's own options taken out, for a program whose own options another parser
// reads. Qt's are recognised in every spelling ParseProgramOptions takes (-name value, --name
// value, -name=value, --name=value); everything after "--" is left alone.
struct QtOptionSplit {
  std::vector<std::string> qtArguments;  // as QApplication reads them, without argv[0]
  std::vector<std::string> rest;         // argv[0] first, then the other arguments in their order
  std::string platform;                  // Qt's -platform value; empty when not given
  std::string error;                     // a Qt option without its value
};
QtOptionSplit SplitQtOptions(int argc, const char* const* argv);
// The line the station programs add to their --help.
inline constexpr const char* QT_OPTIONS_NOTE =
    "Qt's own options (-platform NAME, -style NAME, ...) are passed to Qt.\n";

}  // namespace torv
