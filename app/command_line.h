// The command line of the two window programs. Our own options, --help and --version are read
// here, before any window or display is needed; Qt's own options (-platform NAME or --platform
// NAME, -style NAME, ...) are recognised and handed to Qt in the one form it reads.
#pragma once
#include <string>
#include <vector>

namespace torv {

enum class Program {
  kTool,  // torv-updater: the window on this machine's HID devices
  kDemo,  // torv-updater-demo: the same window on the built-in device emulator
};

// "torv-updater" or "torv-updater-demo": the name in --help and --version, and the program part of
// the single-instance name.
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

}  // namespace torv
