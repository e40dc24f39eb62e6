// The window programs' command line and the application name, without a window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tool/command_line.h"
#include "app/tool/program_file.h"

namespace torv {
namespace {

ProgramOptions Parse(Program program, std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "prog");
  return ParseProgramOptions(static_cast<int>(arguments.size()), arguments.data(), program);
}

using Strings = std::vector<std::string>;

TEST(CommandLine, QtsOptionsReachQtInTheFormItReads) {
  struct Case {
    std::vector<const char*> arguments;
    Strings qt;
    std::string platform;
  };
  const Case cases[] = {
      {{"-platform", "offscreen"}, {"-platform", "offscreen"}, "offscreen"},
      {{"--platform", "offscreen"}, {"-platform", "offscreen"}, "offscreen"},
      {{"--platform=vnc:size=800x600"}, {"-platform", "vnc:size=800x600"}, "vnc:size=800x600"},
      {{"-style", "fusion", "--reverse", "--print-identity"}, {"-style", "fusion", "-reverse"}, ""},
      {{"-display", ":1", "-geometry", "300x200"}, {"-display", ":1", "-geometry", "300x200"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const ProgramOptions options = Parse(Program::kTool, c.arguments);
    EXPECT_FALSE(options.endNow) << options.error;
    EXPECT_EQ(options.qtArguments, c.qt);
    EXPECT_EQ(options.platform, c.platform);
  }
  EXPECT_TRUE(Parse(Program::kTool, {"-style", "fusion", "--print-identity"}).printIdentity);
}

TEST(CommandLine, TheDemoReadsItsOwnOptions) {
  const ProgramOptions options = Parse(Program::kDemo, {"--auto", "--screenshot", "w.png", "--trace"});
  EXPECT_FALSE(options.endNow) << options.error;
  EXPECT_TRUE(options.autoRun);
  EXPECT_TRUE(options.trace);
  EXPECT_EQ(options.screenshot, "w.png");
  EXPECT_TRUE(options.qtArguments.empty());
}

TEST(CommandLine, WhatIsNotUnderstoodEndsWithStatus2) {
  const std::vector<std::pair<Program, std::vector<const char*>>> cases = {
      {Program::kTool, {"--auto"}},        // the demo's, not the tool's
      {Program::kTool, {"--frobnicate"}},  //
      {Program::kTool, {"stray"}},         // no plain arguments
      {Program::kDemo, {"--screenshot"}},  // needs a file
      {Program::kDemo, {"-platform"}},     // Qt's, needs a value
  };
  for (const auto& [program, arguments] : cases) {
    SCOPED_TRACE(arguments.front());
    const ProgramOptions options = Parse(program, arguments);
    EXPECT_TRUE(options.endNow);
    EXPECT_EQ(options.exitCode, 2);
    EXPECT_TRUE(options.output.empty());
    EXPECT_NE(options.error.find("--help"), std::string::npos) << options.error;
  }
}

// The station programs' own parser reads what is left once Qt's options are out, in its order.
TEST(CommandLine, QtsOptionsComeOutOfTheStationsCommandLine) {
  struct Case {
    std::vector<const char*> arguments;
    Strings qt;
    Strings rest;
    std::string platform;
  };
  const Case cases[] = {
      {{"--port", "A=1-1", "-platform", "offscreen", "--once"},
       {"-platform", "offscreen"},
       {"prog", "--port", "A=1-1", "--once"},
       "offscreen"},
      {{"--platform=xcb", "-style=fusion", "--reverse", "--log", "x"},
       {"-platform", "xcb", "-style", "fusion", "-reverse"},
       {"prog", "--log", "x"},
       "xcb"},
      {{"--", "-platform", "x"}, {}, {"prog", "--", "-platform", "x"}, ""},  // nothing after "--" is Qt's
      {{"-reverse=1", "platform"}, {}, {"prog", "-reverse=1", "platform"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    std::vector<const char*> argv = c.arguments;
    argv.insert(argv.begin(), "prog");
    const QtOptionSplit split = SplitQtOptions(static_cast<int>(argv.size()), argv.data());
    EXPECT_TRUE(split.error.empty()) << split.error;
    EXPECT_EQ(split.qtArguments, c.qt);
    EXPECT_EQ(split.rest, c.rest);
    EXPECT_EQ(split.platform, c.platform);
  }
  const char* missing[] = {"prog", "--once", "-style"};
  EXPECT_FALSE(SplitQtOptions(3, missing).error.empty());
}

TEST(ProgramName, IsTheFileNameLessItsExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/torv-updater", "torv-updater"}, {"/opt/line 3/acme-updater.bin", "acme-updater"},
      {"/tmp/tool.v2.exe", "tool.v2"},           {"/usr/bin/torv-updater (deleted)", "torv-updater"},
      {"/home/op/.updater", ".updater"},         {"relative.name", "relative"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(ProgramNameOfPath(path), name) << path;
  EXPECT_EQ(RunningProgramName(), "app_command_line_test");
}

}  // namespace
}  // namespace torv
