// The station's settings file (station.conf beside the ports file): long options without their
// dashes, checked line by line; the command line wins.
#include "app/station/station_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/station/create_schema.h"
#include "support/station_rig.h"

namespace torv::test {
namespace {

TEST(StationSettings, LinesBecomeOptionsOrNameTheirFault) {
  const std::string longLine(300, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> options;
    const char* error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"# a station\n\nlog=/var/lib/x/updates.jsonl\n  settle-ms = 500\nno-auto-start\r\n",
       {"--log=/var/lib/x/updates.jsonl", "--settle-ms=500", "--no-auto-start"},
       ""},
      {"listen=8080\nfullscreen\n", {"--listen=8080", "--fullscreen"}, ""},
      {"always-write=yes\nverify\n", {"--always-write=yes", "--verify"}, ""},
      {"always-write=often\n", {}, "s.conf:1: --always-write takes yes or no"},
      {"listen-host=station-7.line\nlisten-host = 10.0.0.5\n",
       {"--listen-host=station-7.line", "--listen-host=10.0.0.5"},
       ""},
      {"listen-host=station-7.line:80\n", {}, "s.conf:1: --listen-host: a host name without a port"},
      {"log=a\nheadless\n", {}, "s.conf:2: \"headless\" is not a setting"},
      {"port=A=1-1\n", {}, "s.conf:1: \"port\" is not a setting"},
      {"config=/etc/x\n", {}, "s.conf:1: \"config\" is not a setting"},
      {"\nsettle-ms=forever\n", {}, "s.conf:2: --settle-ms takes 0 to"},
      {"listen=example.com:80\n", {}, "s.conf:1: --listen:"},
      {"no-auto-start=yes\n", {}, "s.conf:1: "},
      {longLine, {}, "s.conf:1: line too long"},
      {"\x1b[31m=1\n", {}, "s.conf:1: \"\\x1B[31m\" is not a setting"},
      // The database and the line's context, as the command line takes them.
      {"records-db=host=db1 dbname=line user=torv_station\ntag=order=WO-7\ntag = line=3\n",
       {"--records-db=host=db1 dbname=line user=torv_station", "--tag=order=WO-7", "--tag=line=3"},
       ""},
      {"records-db=\n", {"--records-db="}, ""},
      {"records-db=host=db1 password=secret\n",
       {},
       "s.conf:1: --records-db: the database connection string holds a password"},
      {"records-db=postgresql://st:secret@db1/line\n",
       {},
       "s.conf:1: --records-db: the database connection string holds a password"},
      {"records-db=host='db1\n", {}, "s.conf:1: --records-db: libpq cannot read"},
      {"tag=order\n", {}, "s.conf:1: --tag takes KEY=VALUE"},
      {"tag=line=\x01\n", {}, "s.conf:1: --tag line: the value has at most"},
      {"on-result=/usr/local/bin/label\non-result=mes-checkout\npost-results=https://mes/u\n"
       "post-secret-file=/etc/torv-station/webhook.secret\npost-ca-file=/etc/ssl/line.pem\n",
       {"--on-result=/usr/local/bin/label", "--on-result=mes-checkout", "--post-results=https://mes/u",
        "--post-secret-file=/etc/torv-station/webhook.secret", "--post-ca-file=/etc/ssl/line.pem"},
       ""},
      {"post-results=ftp://mes/u\n", {}, "s.conf:1: --post-results takes an http:// or https:// URL"},
      {"post-results=https://station:pw@mes/u\n", {}, "s.conf:1: --post-results: no user name or password"},
      {"post-secret=whsec_abc\n", {}, "s.conf:1: \"post-secret\" is not a setting"},
      {"packages=/etc/torv-station/packages\nkeys=/etc/torv-station/keys\ntrust-unsigned\n",
       {"--packages=/etc/torv-station/packages", "--keys=/etc/torv-station/keys", "--trust-unsigned"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> options;
    std::string error;
    const bool ok = ParseStationSettingsText(c.text, "s.conf", options, error);
    EXPECT_EQ(ok, std::string(c.error).empty()) << error;
    if (ok) {
      EXPECT_EQ(options, c.options);
    } else {
      EXPECT_EQ(error.rfind(c.error, 0), 0U) << error;
    }
  }
}

TEST(StationSettings, TheFileBesideThePortsFileAndTheCommandLineWins) {
  TempDir dir;
  const std::string ports = dir.Path() + "/ports.conf";
  std::ofstream(ports) << "A=1-1\n";
  std::ofstream(dir.Path() + "/station.conf") << "log=/from/file.jsonl\nsettle-ms=250\nupdate-present\n";
  std::vector<std::string> args = {"torv-station", "--headless", "--config=" + ports, "--settle-ms=40"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  StationCommandLine line;
  std::string error;
  ASSERT_TRUE(ParseStationCommandLineWithSettings(static_cast<int>(argv.size()), argv.data(), line, error))
      << error;
  EXPECT_EQ(StationSettingsPathFor(line), dir.Path() + "/station.conf");
  EXPECT_EQ(line.logPath, "/from/file.jsonl");
  EXPECT_EQ(line.settleMs, 40U) << "the command line wins";
  EXPECT_TRUE(line.updatePresent);
  EXPECT_EQ(line.mode, StationCommandLine::Mode::kHeadless);

  // Names the page is reached by, from the file, go with a --listen from either place.
  std::ofstream(dir.Path() + "/station.conf") << "listen-host=station-7.line\n";
  EXPECT_FALSE(ParseStationCommandLineWithSettings(static_cast<int>(argv.size()), argv.data(), line, error));
  EXPECT_EQ(error, "--listen-host goes with --listen");
  args.push_back("--listen=0.0.0.0:8080");
  argv.clear();
  for (std::string& arg : args) argv.push_back(arg.data());
  ASSERT_TRUE(ParseStationCommandLineWithSettings(static_cast<int>(argv.size()), argv.data(), line, error))
      << error;
  EXPECT_EQ(line.listenHosts, std::vector<std::string>{"station-7.line"});

  // Tags from the file and the command line: one list, a key given again takes the later value.
  std::ofstream(dir.Path() + "/station.conf")
      << "records-db=host=db1 dbname=line\ntag=order=WO-7\ntag=line=3\n";
  args.push_back("--tag=order=WO-8");
  args.push_back("--tag=operator=kim");
  argv.clear();
  for (std::string& arg : args) argv.push_back(arg.data());
  ASSERT_TRUE(ParseStationCommandLineWithSettings(static_cast<int>(argv.size()), argv.data(), line, error))
      << error;
  EXPECT_EQ(line.recordsDb, "host=db1 dbname=line");
  const std::vector<std::pair<std::string, std::string>> tags = {
      {"order", "WO-8"}, {"line", "3"}, {"operator", "kim"}};
  EXPECT_EQ(line.tags, tags);
  // More tags than a record takes, across the two.
  std::ofstream(dir.Path() + "/station.conf")
      << "tag=a=1\ntag=b=2\ntag=c=3\ntag=d=4\ntag=e=5\ntag=f=6\ntag=g=7\n";
  EXPECT_FALSE(ParseStationCommandLineWithSettings(static_cast<int>(argv.size()), argv.data(), line, error));
  EXPECT_NE(error.find("--tag: at most 8 tags"), std::string::npos) << error;

  std::ofstream(dir.Path() + "/station.conf") << "settle-ms=250\nbogus=1\n";
  EXPECT_FALSE(ParseStationCommandLineWithSettings(static_cast<int>(argv.size()), argv.data(), line, error));
  EXPECT_EQ(error.rfind(dir.Path() + "/station.conf:2: ", 0), 0U) << error;
}

// --create-schema takes its database from the command line or station.conf, and runs alone.
TEST(StationSettings, CreateSchemaTakesTheDatabaseFromTheSettings) {
  TempDir dir;
  const std::string ports = dir.Path() + "/ports.conf";
  std::ofstream(ports) << "A=1-1\n";
  std::ofstream(dir.Path() + "/station.conf") << "records-db=host=db1 dbname=line user=torv_owner\n";
  const auto parse = [&](std::vector<std::string> args, StationCommandLine& line, std::string& error) {
    args.insert(args.begin(), "torv-station");
    args.push_back("--config=" + ports);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    return ParseStationCommandLineWithSettings(static_cast<int>(argv.size()), argv.data(), line, error);
  };
  StationCommandLine line;
  std::string error;
  ASSERT_TRUE(parse({"--create-schema"}, line, error)) << error;
  EXPECT_TRUE(line.createSchema);
  EXPECT_EQ(line.recordsDb, "host=db1 dbname=line user=torv_owner");
  EXPECT_FALSE(parse({"--create-schema", "--headless"}, line, error));
  EXPECT_EQ(error, "--create-schema runs alone: not with --headless or --once");

  // No database named anywhere: a usage error, said.
  StationCommandLine bare;
  bare.createSchema = true;
  char* text = nullptr;
  std::size_t size = 0;
  FILE* err = open_memstream(&text, &size);
  EXPECT_EQ(RunCreateSchema(bare, stdout, err), STATION_EXIT_USAGE);
  std::fclose(err);
  EXPECT_EQ(std::string(text, size),
            "torv-station: --create-schema needs the database: --records-db CONNINFO, or records-db= in "
            "station.conf\n");
  std::free(text);
}

TEST(StationSettings, ResultOutputsReachTheStationOnlyWhenTheyCanWork) {
  const auto optionsFor = [](std::vector<std::string> args, StationOptions& options, std::string& error) {
    args.insert(args.begin(), {"torv-station", "--headless", "--port=A=1-1"});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    StationCommandLine line;
    return ParseStationCommandLine(static_cast<int>(argv.size()), argv.data(), line, error) &&
           StationOptionsFor(line, "00", "host", options, error);
  };
  StationOptions options;
  std::string error;
  ASSERT_TRUE(optionsFor({"--on-result=/bin/a", "--on-result=b", "--post-results=http://127.0.0.1:9/u",
                          "--post-secret-file=/s", "--post-ca-file=/ca"},
                         options, error))
      << error;
  EXPECT_EQ(options.outputs.onResult, (std::vector<std::string>{"/bin/a", "b"}));
  EXPECT_EQ(options.outputs.postResults, "http://127.0.0.1:9/u");
  EXPECT_EQ(options.outputs.postSecretFile, "/s");
  EXPECT_EQ(options.outputs.postCaFile, "/ca");
  EXPECT_FALSE(optionsFor({"--post-results=https://mes/u"}, options, error));
  EXPECT_NE(error.find("needs --post-secret-file"), std::string::npos) << error;
  EXPECT_FALSE(optionsFor({"--post-secret-file=/s"}, options, error));
  EXPECT_NE(error.find("go with --post-results"), std::string::npos) << error;
  EXPECT_FALSE(optionsFor({"--on-result="}, options, error));
}

}  // namespace
}  // namespace torv::test
