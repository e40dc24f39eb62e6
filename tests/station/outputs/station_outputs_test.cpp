// The station's result outputs without a receiver: the webhook's signature and secret file, and the
// result hooks run as real programs (shell scripts) on a real record log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "station/outputs/result_hooks.h"
#include "station/outputs/result_output.h"
#include "station/outputs/webhook_signature.h"
#include "station/records/record_id.h"
#include "station/records/update_record.h"
#include "support/station_rig.h"

namespace torv::test {
namespace {

// Checks the outputs' rules in two ways: signature, base64, secret file and URL checks are called
// directly with tables of input, while ResultHooks runs against a log in a temporary directory.
// For the second, RecordLine makes a record, AppendRecords puts it in the log, the runner starts
// the scripts, and the test reads what they wrote to side files and what came through the sink.
// The sink fills the fixture's list under a mutex. The hook tests wait for the runner before they
// compare, since the scripts run in processes of their own.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  // The temporary stream is gone, and its text written out, before this call. chmod sets the exact
  // mode, whatever the umask left of it when the file was created.
  chmod(path.c_str(), mode);
}

// A record line as the station writes it.
std::string RecordLine(const std::string& serial, bool ok, const std::string& slot = "A1") {
  UpdateRecord record;
  record.start = record.end = std::chrono::system_clock::now();
  record.host = "bench";
  record.slot = slot;
  record.port = "1-4";
  record.serial = serial;
  record.ok = ok;
  record.texts = {ok ? "Update OK!" : "Update failed"};
  // The id is made from the end time, so this comes after the times are set. The restart test
  // relies on ids that sort in the order the records were made.
  NewRecordId(record.end, record.id);
  // The text ends with its newline, so AppendRecords can write it as it is; the tests that compare
  // a line cut that last character first.
  return FormatRecord(record);
}

// Opens the log by its path on each call, so a call after a rename starts a new file instead of
// adding to the old one.
std::string AppendRecords(const std::string& log, const std::vector<std::string>& lines) {
  RecordLog writer;
  std::string error;
  EXPECT_TRUE(writer.Open(log, error)) << error;
  for (const std::string& line : lines) EXPECT_TRUE(writer.Append(line, error)) << error;
  return error;
}

std::string IdOf(const std::string& line) { return nlohmann::json::parse(line).at("id").get<std::string>(); }

// Signal 0 sends nothing and only asks whether the process exists. ESRCH alone counts as gone:
// EPERM would mean a living process of someone else, and a zombie is still found until it is
// reaped.
bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// TORV_RESULT (and the journal's result field): ok, failed, or refused for a unit no package was for;
// a record of an older format says ok or failed by its "ok".
TEST(RecordFactsResult, OkFailedOrRefused) {
  const struct {
    const char* line;
    const char* result;
  } cases[] = {
      {R"({"ok":true,"outcome":"ok"})", "ok"},
      {R"({"ok":false,"outcome":"failed"})", "failed"},
      {R"({"ok":false,"outcome":"refused"})", "refused"},
      {R"({"ok":true,"outcome":"refused"})", "ok"},  // ok wins for old readers' sake: never both
      {R"({"ok":false})", "failed"},
      {R"({"ok":true})", "ok"},
      {R"({"outcome":"surprise"})", "failed"},
  };
  for (const auto& c : cases) {
    RecordFacts facts;
    // The lines hold nothing but these fields, so reading the facts must succeed without an id, a
    // serial or a slot.
    ASSERT_TRUE(ReadRecordFacts(c.line, facts)) << c.line;
    EXPECT_EQ(facts.result, c.result) << c.line;
  }
}

TEST(WebhookSignature, MatchesTheConventionsExampleAndHmacVectors) {
  std::string key;
  // The 32 base64 characters give a key of 24 bytes. The signature is made with those bytes, not
  // with their text.
  ASSERT_TRUE(Base64Decode("MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", key));
  EXPECT_EQ(WebhookSignature(key, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330, "{\"test\": 2432232314}"),
            "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
  // RFC 4231, cases 2 and 6 (a key longer than the block).
  const auto hex = [](const std::array<std::uint8_t, 32>& mac) {
    std::string text;
    // Two digits for a byte, the high half first: 0x5b gives "5" and then "b".
    for (const std::uint8_t byte : mac)
      text += "0123456789abcdef"[byte >> 4], text += "0123456789abcdef"[byte & 15];
    return text;
  };
  EXPECT_EQ(hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // 131 bytes exceed SHA-256's block of 64, so HMAC hashes the key before using it, a path the
  // four-byte key above does not take.
  EXPECT_EQ(
      hex(HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Lengths 0 to 6 meet each remainder of a division by three twice or more: "f" needs two padding
  // characters, "fo" one and "foo" none.
  for (const std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(bytes), back));
    EXPECT_EQ(back, bytes);
  }
  std::string ignored;
  // Five characters are no whole number of groups of four; in the next case the length is right
  // but a letter follows the padding.
  EXPECT_FALSE(Base64Decode("Zm9v=", ignored));
  EXPECT_FALSE(Base64Decode("Zg=a", ignored));
}

TEST(WebhookSignature, SecretFileRefusedUnlessPrivateNonEmptyAndBounded) {
  TempDir dir;
  const std::string path = dir.Path() + "/secret";
  struct Case {
    std::string content;
    mode_t mode;
    bool ok;
    // For a file that loads, the key expected, or empty to leave it uncompared; for a refused one,
    // a part of the error text.
    std::string keyOrReason;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdef-raw\n", 0600, true, "0123456789abcdef-raw"},
      {"whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw\n", 0400, true, ""},
      {"0123456789abcdef-raw\n", 0640, false, "read or changed by others"},
      {"0123456789abcdef-raw\n", 0604, false, "read or changed by others"},
      {"", 0600, false, "is empty"},
      {"\n", 0600, false, "is empty"},
      {std::string(kMaxSecretFileBytes + 1, 'k'), 0600, false, "longer than"},
      {"whsec_not base64!", 0600, false, "no base64"},
      {"short", 0600, false, "fewer than 16 bytes"},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.content, c.mode);
    std::string key, form, error;
    const bool ok = LoadWebhookSecret(path, key, form, error);
    EXPECT_EQ(ok, c.ok) << c.content.substr(0, 40) << ": " << error;
    if (ok && !c.keyOrReason.empty()) {
      EXPECT_EQ(key, c.keyOrReason);
    }
    if (!ok) {
      EXPECT_NE(error.find(c.keyOrReason), std::string::npos) << error;
      // An empty content is left out because find("") matches at 0 and would look like a leak. For
      // the others the error may not hold the first ten characters, so a message with the word
      // "short" or a line break in it fails too.
      if (!c.content.empty()) {
        EXPECT_EQ(error.find(c.content.substr(0, 10)), std::string::npos) << "secret shown";
      }
    }
  }
  std::string key, form, error;
  // Written without a newline this time: the end of line is optional. Encoding the key again shows
  // that the prefix was taken off and the rest decoded.
  WriteFile(path, "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", 0600);
  ASSERT_TRUE(LoadWebhookSecret(path, key, form, error));
  EXPECT_EQ(form, "whsec_");
  EXPECT_EQ(Base64Encode(key), "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
  EXPECT_FALSE(LoadWebhookSecret(dir.Path() + "/missing", key, form, error));
  EXPECT_NE(error.find("cannot be opened"), std::string::npos);
  // A directory can be opened for reading on Linux, so this needs a refusal of its own, apart from
  // the missing file's.
  EXPECT_FALSE(LoadWebhookSecret(dir.Path(), key, form, error));
}

TEST(WebhookSignature, UrlMustBeHttpWithAHostAndNoPassword) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://mes.line.example/api/units", true},
      {"http://127.0.0.1:8080/hook", true},
      {"ftp://mes/api", false},
      {"file:///etc/passwd", false},
      {"mes.example/api", false},
      {"https://", false},
      {"https://user:pw@mes/api", false},
      {"https://mes/a b", false},
      {"https://mes/\x01", false},
      {"https://mes/" + std::string(3000, 'a'), false},
  };
  for (const auto& [url, ok] : cases) {
    std::string error;
    EXPECT_EQ(CheckWebhookUrl(url, error), ok) << url << ": " << error;
  }
}

class Hooks : public ::testing::Test {
 protected:
  // The first line names the interpreter and the mode lets the owner execute it, so the script can
  // be started as a program by its path.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir.Path() + "/" + name;
    WriteFile(path, "#!/bin/sh\n" + body, 0700);
    return path;
  }
  HookOptions Options(std::vector<std::string> programs) {
    HookOptions options;
    options.logPath = Log();
    options.programs = std::move(programs);
    options.pollInterval = std::chrono::milliseconds(50);
    // The sink holds a pointer to the fixture. Runners are locals of the test body, so they are
    // gone before the fixture and its list are.
    options.sink = [this](const OutputLine& line) {
      const std::lock_guard lock(mutex);
      lines.push_back(line);
    };
    return options;
  }
  // Returns a copy made under the lock, so a test can walk through it while a runner may still add
  // lines.
  std::vector<OutputLine> Lines() {
    const std::lock_guard lock(mutex);
    return lines;
  }
  std::string Log() const { return dir.Path() + "/updates.jsonl"; }

  TempDir dir;
  std::mutex mutex;
  std::vector<OutputLine> lines;
};

TEST_F(Hooks, EachRecordInOrderOnStdinWithItsFieldsAndNothingOfItRunAsACommand) {
  const std::string seen = dir.Path() + "/seen";
  // One run makes one line of the file: printf writes five fields with a bar after each and no
  // newline, then cat adds the record from stdin, which brings the newline. The last echo goes to
  // the sink instead.
  const std::string hook = Script("hook",
                                  "printf '%s|%s|%s|%s|%s|' \"$TORV_RECORD_ID\" \"$TORV_RESULT\" "
                                  "\"$TORV_SERIAL\" \"$TORV_SLOT\" \"$TORV_PORT\" >> " +
                                      seen + "\ncat >> " + seen + "\necho printed for \"$TORV_SERIAL\"\n");
  // Were this serial ever put into a command line or evaluated by a shell, either form of
  // substitution would create the file "owned", which the test looks for at the end.
  const std::string hostile = "$(touch " + dir.Path() + "/owned); `touch " + dir.Path() + "/owned`";
  const std::vector<std::string> records = {RecordLine("SN-1", true), RecordLine(hostile, false, "B2"),
                                            RecordLine("SN-3", true)};
  AppendRecords(Log(), records);
  HookOptions options = Options({hook});
  options.atOnce = 1;  // one after another: the file shows their order
  ResultHooks hooks(options);
  std::string error;
  ASSERT_TRUE(hooks.Start(error)) << error;
  ASSERT_TRUE(hooks.WaitUntilDone(std::chrono::seconds(20)));
  const HookState state = hooks.State();
  EXPECT_EQ(state.failures, 0U);
  EXPECT_EQ(state.ended, 3U);
  hooks.Stop();

  const std::vector<std::string> got = ReadLines(seen);
  ASSERT_EQ(got.size(), 3U);
  const std::string serials[] = {"SN-1", hostile, "SN-3"};
  const std::string results[] = {"ok", "failed", "ok"};
  for (std::size_t i = 0; i < 3; ++i) {
    // ReadLines gives lines without their newline, so the record loses its own before the two are
    // compared.
    const std::string line = records[i].substr(0, records[i].size() - 1);
    EXPECT_EQ(got[i], IdOf(line) + "|" + results[i] + "|" + serials[i] + "|" + (i == 1 ? "B2" : "A1") +
                          "|1-4|" + line);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/owned"));
  std::vector<std::string> printed;
  for (const OutputLine& line : Lines()) {
    EXPECT_EQ(line.kind, OutputLine::Kind::kHookOutput);
    // The source is the word "hook" and the script's file name, which here is "hook" as well.
    EXPECT_EQ(line.source, "hook hook");
    printed.push_back(line.slot + " " + line.text);
  }
  EXPECT_EQ(printed, (std::vector<std::string>{"A1 printed for SN-1", "B2 printed for " + hostile,
                                               "A1 printed for SN-3"}));

  // A second start finds every hook run: none again.
  ResultHooks again(Options({hook}));
  ASSERT_TRUE(again.Start(error)) << error;
  ASSERT_TRUE(again.WaitUntilDone(std::chrono::seconds(20)));
  // The count belongs to this runner, not to the log. It shares no memory with the first one, so
  // what was done must have been read back from disk.
  EXPECT_EQ(again.State().ended, 0U);
  again.Stop();
  EXPECT_EQ(ReadLines(seen).size(), 3U);
}

TEST_F(Hooks, FollowTheLogAcrossARotationAndSkipWhatIsNoRecord) {
  const std::string ran = dir.Path() + "/ran";
  const std::string hook = Script("hook", "echo \"$TORV_SERIAL\" >> " + ran + "\n");
  AppendRecords(Log(), {RecordLine("SN-1", true)});
  {
    std::ofstream log(Log(), std::ios::app);
    // The second line is ten bytes and more over the longest one followed. Neither may start a
    // hook, count as a failure or stop the records after it.
    log << "not a record\n" << std::string(kMaxFollowedLine + 10, '{') << "\n";
  }
  HookOptions options = Options({hook});
  options.atOnce = 1;
  ResultHooks hooks(options);
  std::string error;
  ASSERT_TRUE(hooks.Start(error)) << error;
  ASSERT_TRUE(hooks.WaitUntilDone(std::chrono::seconds(20)));
  // A line still being written waits for its end.
  const std::string second = RecordLine("SN-2", true);
  {
    std::ofstream log(Log(), std::ios::app);
    // Forty characters and no newline: a writer caught halfway through a record.
    log << second.substr(0, 40) << std::flush;
  }
  hooks.Wake();
  // Six poll intervals of 50 ms, besides the wake-up, in which a hook for the unfinished record
  // would have shown itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadLines(ran), (std::vector<std::string>{"SN-1"}));
  {
    std::ofstream log(Log(), std::ios::app);
    log << second.substr(40) << std::flush;
  }
  // Rotated by renaming while the runner follows it: the rest of the old file, then the new one.
  AppendRecords(Log(), {RecordLine("SN-3", true)});
  // Renaming keeps the file itself, so a runner that has it open can still read SN-2 and SN-3
  // there, while the path is free for the new log.
  std::filesystem::rename(Log(), Log() + ".1");
  AppendRecords(Log(), {RecordLine("SN-4", true)});
  hooks.Wake();
  ASSERT_TRUE(WaitFor([&] { return ReadLines(ran).size() >= 4; }, std::chrono::seconds(20)));
  ASSERT_TRUE(hooks.WaitUntilDone(std::chrono::seconds(20)));
  hooks.Stop();
  EXPECT_EQ(ReadLines(ran), (std::vector<std::string>{"SN-1", "SN-2", "SN-3", "SN-4"}));
  // Skipped lines are no failures: the count stays at zero although two lines were thrown away.
  EXPECT_EQ(hooks.State().failures, 0U);

  // A restart finds the old file under its new name done, and the new one done too.
  AppendRecords(Log(), {RecordLine("SN-5", true)});
  ResultHooks again(options);
  ASSERT_TRUE(again.Start(error)) << error;
  ASSERT_TRUE(again.WaitUntilDone(std::chrono::seconds(20)));
  again.Stop();
  EXPECT_EQ(ReadLines(ran), (std::vector<std::string>{"SN-1", "SN-2", "SN-3", "SN-4", "SN-5"}));
}

TEST_F(Hooks, FailuresAreSaidAndCountedAndHoldNothingBack) {
  const std::string pids = dir.Path() + "/pids";
  // Writes the background child's process id first and its own second, then outlasts the time
  // limit. Killing the shell alone would leave the child running.
  const std::string hang =
      Script("hang", "sleep 300 &\necho $! > " + pids + "\necho $$ >> " + pids + "\nsleep 300\n");
  const std::string fails = Script("fails", "echo about to fail >&2\nexit 3\n");
  // 1048576 characters folded at 100 get 10485 newlines, with 76 characters on the last line and
  // no newline after them: 1059061 bytes in all.
  const std::string loud = Script("loud", "head -c 1048576 /dev/zero | tr '\\0' 'x' | fold -w 100\n");
  const std::string missing = dir.Path() + "/not-executable";
  WriteFile(missing, "#!/bin/sh\n", 0600);
  AppendRecords(Log(), {RecordLine("SN-1", true)});
  // One record and three programs make three runs. Two of them fail; being cut at the output limit
  // is no failure, so "loud" is not counted.
  HookOptions options = Options({hang, fails, loud});
  options.timeLimit = std::chrono::milliseconds(700);
  options.outputMost = 4096;
  ResultHooks hooks(options);
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(hooks.Start(error)) << error;
  ASSERT_TRUE(hooks.WaitUntilDone(std::chrono::seconds(20)));
  // Far below the script's 300 seconds of sleep, so this passes only if the time limit ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const HookState state = hooks.State();
  hooks.Stop();
  EXPECT_EQ(state.ended, 3U);
  EXPECT_EQ(state.failures, 2U);
  EXPECT_EQ(state.waiting, 0U);

  // The hanging one and the child it left are both gone.
  const std::vector<std::string> both = ReadLines(pids);
  ASSERT_EQ(both.size(), 2U);
  // A killed child that lost its parent stays a zombie until its new parent reaps it, and signal 0
  // still finds it, so this polls instead of looking once.
  for (const std::string& pid : both)
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(std::stoi(pid)); }, std::chrono::seconds(5))) << pid;

  std::size_t loudBytes = 0;
  bool leftOut = false;
  std::vector<std::string> failures;
  for (const OutputLine& line : Lines()) {
    if (line.kind == OutputLine::Kind::kHookFailed) failures.push_back(line.source + ": " + line.text);
    if (line.source == "hook loud" && line.kind == OutputLine::Kind::kHookOutput) {
      // The notice of what was dropped is told from the output by its text, and its number must be
      // exact: 1059061 - 4096 = 1054965.
      if (line.text.find("more bytes of output left out") != std::string::npos) {
        leftOut = line.text ==
                  "(" + std::to_string(1048576 + 1048576 / 100 - 4096) + " more bytes of output left out)";
      } else {
        loudBytes += line.text.size();
        EXPECT_LE(line.text.size(), 100U);
        EXPECT_EQ(line.text.find_first_not_of('x'), std::string::npos);
      }
    }
  }
  // 4096 bytes passed on: 40 lines of 100 and their newlines, and 56 bytes of the next one.
  EXPECT_EQ(loudBytes, 40U * 100 + 56);
  EXPECT_TRUE(leftOut);
  // The three hooks may run side by side, so the order of their failures is not fixed.
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{"hook fails: exited with status 3",
                                                "hook hang: killed after its time limit of 700 ms"}));
  EXPECT_NE(state.lastError.find("for record "), std::string::npos);

  HookOptions bad = Options({missing});
  // Without the execute bit the program is refused at Start, before any record is looked at.
  ResultHooks refused(bad);
  EXPECT_FALSE(refused.Start(error));
  EXPECT_NE(error.find("not an executable file"), std::string::npos) << error;
  ResultHooks unknown(Options({"no-such-program-of-ours"}));
  EXPECT_FALSE(unknown.Start(error));
}

TEST_F(Hooks, AKilledRunnerRunsAgainTheHooksThatHadNotEnded) {
  // The hooks' runner in a process of its own, killed -9 while a hook hangs.
  const std::string ran = dir.Path() + "/ran";
  const std::string gate = dir.Path() + "/gate";
  const std::string hung = dir.Path() + "/hung";
  // Notes the record's id first, so a run counts even if it never ends. Only SN-3 hangs, and only
  // while the gate file is missing; it leaves its process id in "hung" before it sleeps.
  const std::string hook =
      Script("hook", "echo \"$TORV_RECORD_ID\" >> " + ran + "\n[ \"$TORV_SERIAL\" = SN-3 ] && [ ! -e " +
                         gate + " ] && echo $$ > " + hung + " && sleep 300\nexit 0\n");
  std::vector<std::string> records;
  for (int i = 1; i <= 5; ++i) records.push_back(RecordLine("SN-" + std::to_string(i), true));
  AppendRecords(Log(), records);
  const auto runProbe = [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      execl(TORV_OUTPUTS_PROBE, TORV_OUTPUTS_PROBE, Log().c_str(), "--on-result", hook.c_str(), nullptr);
      // Ends a child whose exec failed without running the test program's own exit handlers a
      // second time.
      _exit(127);
    }
    return pid;
  };
  pid_t probe = runProbe();
  // Five lines can appear although SN-3 hangs: it holds one of the four places, and the other
  // three go on to SN-4 and SN-5.
  ASSERT_TRUE(WaitFor([&] { return ReadLines(ran).size() >= 5; }, std::chrono::seconds(20)));
  // Records 1 and 2 are done; the cursor is saved within a quarter second of that.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  kill(probe, SIGKILL);
  waitpid(probe, nullptr, 0);
  // A runner killed -9 cannot end its hooks: the hanging one (in a group of its own) is ours to end.
  ASSERT_TRUE(WaitFor([&] { return ReadLines(hung).size() == 1; }, std::chrono::seconds(5)));
  const pid_t group = std::stoi(ReadLines(hung)[0]);
  // Guards the kill below: a group of 1 would make it kill(-1), which signals every process the
  // user may signal, and 0 would hit the test's own group.
  ASSERT_GT(group, 1);
  EXPECT_EQ(kill(-group, SIGKILL), 0) << "the hook leads a process group of its own";
  WriteFile(gate, "", 0600);
  probe = runProbe();
  const auto ids = [&] {
    std::vector<std::string> want;
    for (const std::string& line : records) want.push_back(IdOf(line.substr(0, line.size() - 1)));
    return want;
  }();
  // Five runs before the kill and three after it. The pause that follows gives a ninth, unwanted
  // run time to appear.
  ASSERT_TRUE(WaitFor([&] { return ReadLines(ran).size() >= 8; }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(probe, SIGTERM);
  int status = 0;
  waitpid(probe, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // All five started (four at once); 3 hung, so the cursor stayed after 2: after the restart 3, 4
  // and 5 run again, 1 and 2 do not.
  std::vector<std::string> got = ReadLines(ran);
  // Must stop the test on another count, as the iterators below step five places into the list.
  ASSERT_EQ(got.size(), 8U);
  std::vector<std::string> first(got.begin(), got.begin() + 5);
  std::vector<std::string> again(got.begin() + 5, got.end());
  std::sort(first.begin(), first.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(first, ids);  // UUIDv7 ids sort by time: the records' order
  EXPECT_EQ(again, (std::vector<std::string>{ids[2], ids[3], ids[4]}));
}

}  // namespace
}  // namespace torv::test
