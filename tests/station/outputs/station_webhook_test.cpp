// Signed webhooks against a real receiver: a Python HTTP server on loopback that the test starts,
// which checks every signature with Python's own hmac and writes down every request it gets. HTTPS
// with a CA the test makes with the openssl tool; a sender killed -9 in the middle of a delivery.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "station/outputs/webhook_sender.h"
#include "station/records/record_id.h"
#include "station/records/update_record.h"
#include "support/station_rig.h"

namespace torv::test {
namespace {

// Sends records from a log through WebhookSender, or through a whole station, to the receiver
// process and compares what arrived with what was logged. Append writes the records and returns
// them as the bodies to expect, Options points a sender at the receiver's port, and Receiver reads
// back the file of requests. Sender and receiver share the fixture's secret file, so it must exist
// before either starts. A receiver has to be up before Options is called, since the URL needs its
// port. Lines the sink gets are kept in the fixture under a mutex.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

std::string RecordLine(const std::string& serial) {
  UpdateRecord record;
  record.start = record.end = std::chrono::system_clock::now();
  record.host = "bench";
  record.slot = "A1";
  record.port = "1-4";
  record.serial = serial;
  record.ok = true;
  record.texts = {"Update OK!"};
  NewRecordId(record.end, record.id);
  std::string line = FormatRecord(record);
  // Without its newline the line equals the body the receiver notes down; Append puts the newline
  // back when it writes to the log.
  line.pop_back();
  return line;
}

std::string IdOf(const std::string& line) { return nlohmann::json::parse(line).at("id").get<std::string>(); }

// Polls less often than WaitFor: each look reads the receiver's whole list of requests.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds wall) {
  const auto deadline = std::chrono::steady_clock::now() + wall;
  // The condition is tried before the clock is read, so it is looked at once more after the last
  // sleep, and at least once in any case.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

pid_t Spawn(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::vector<std::string> copy = arguments;
  // execv wants pointers to writable characters, so they point into the copy, which must not
  // change afterwards. The list is built before the fork and leaves the child nothing to do but
  // exec.
  for (std::string& argument : copy) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Searches no PATH, so the first argument has to be a path to the program.
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int RunTool(const std::vector<std::string>& arguments) {
  const pid_t pid = Spawn(arguments);
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool ended by a signal has no exit status and gives -1, which cannot be mistaken for
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The receiver, started by the test, gone with it.
class Receiver {
 public:
  // The counter gives each receiver files of its own, so two in the same directory do not mix
  // their requests or read each other's port.
  Receiver(const std::string& dir, const std::string& secretFile, const std::string& mode,
           const std::string& cert = "", const std::string& key = "")
      : m_out(dir + "/received-" + std::to_string(++s_count) + ".jsonl") {
    const std::string portFile = m_out + ".port";
    std::vector<std::string> arguments = {
        TORV_PYTHON3, TORV_WEBHOOK_RECEIVER, "--secret-file", secretFile, "--out",
        m_out,        "--port-file",         portFile,        "--mode",   mode};
    if (!cert.empty()) arguments.insert(arguments.end(), {"--cert", cert, "--key", key});
    m_pid = Spawn(arguments);
    // The port is known once the receiver has written it to its file. If the file does not come in
    // time, the port stays 0, which a test can check.
    if (WaitFor([&] { return std::filesystem::exists(portFile); }, std::chrono::seconds(20))) {
      std::ifstream(portFile) >> m_port;
    }
  }
  ~Receiver() {
    // Guards against a failed fork, whose -1 would turn the kill into a signal to every process
    // the user may signal. SIGKILL also ends a receiver that is busy hanging, and the wait reaps
    // it.
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  // A copy would kill and reap the same process a second time.
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int Port() const { return m_port; }
  std::size_t Count() const { return ReadLines(m_out).size(); }
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> requests;
    for (const std::string& line : ReadLines(m_out)) {
      // Parses without exceptions and drops what is no JSON, since the receiver may be in the
      // middle of writing its last line while a test polls.
      const auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) requests.push_back(parsed);
    }
    return requests;
  }

 private:
  static inline int s_count = 0;
  std::string m_out;
  pid_t m_pid = -1;
  int m_port = 0;
};

class Webhooks : public ::testing::Test {
 protected:
  // Runs before the test body, so the file is there for the receiver, for the sender and for a
  // probe process alike.
  void SetUp() override {
    secret = dir.Path() + "/secret";
    WriteFile(secret, "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo\n", 0600);
  }
  std::string Log() const { return dir.Path() + "/updates.jsonl"; }
  // Returns the lines in log order and without newlines, ready to be compared with the bodies
  // received.
  std::vector<std::string> Append(const std::vector<std::string>& serials) {
    RecordLog writer;
    std::string error;
    EXPECT_TRUE(writer.Open(Log(), error)) << error;
    std::vector<std::string> lines;
    for (const std::string& serial : serials) {
      lines.push_back(RecordLine(serial));
      EXPECT_TRUE(writer.Append(lines.back() + "\n", error)) << error;
    }
    return lines;
  }
  WebhookOptions Options(const Receiver& receiver, const std::string& scheme = "http") {
    WebhookOptions options;
    options.logPath = Log();
    // HTTPS goes by name and plain HTTP by address; the test's certificate covers both.
    options.url = scheme + "://" + std::string(scheme == "https" ? "localhost" : "127.0.0.1") + ":" +
                  std::to_string(receiver.Port()) + "/units";
    options.secretFile = secret;
    // Retries begin after 20 ms and wait at most 200 ms, so a test that needs several attempts
    // still ends quickly.
    options.retryFirst = std::chrono::milliseconds(20);
    options.retryMost = std::chrono::milliseconds(200);
    options.pollInterval = std::chrono::milliseconds(50);
    options.sink = [this](const OutputLine& line) {
      const std::lock_guard lock(mutex);
      said.push_back(line);
    };
    return options;
  }

  TempDir dir;
  std::string secret;
  std::mutex mutex;
  std::vector<OutputLine> said;
};

TEST_F(Webhooks, HttpsDeliversEveryRecordSignedInOrderAndChecksTheCertificate) {
  // A CA of the test's own and a certificate for localhost and 127.0.0.1 signed by it.
  const std::string d = dir.Path() + "/";
  // The names go into this extension because TLS clients match the host against it; without it the
  // name check could fail although the CA is known.
  WriteFile(d + "ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n", 0600);
  // The keys are left unencrypted (-nodes), so neither openssl nor the receiver stops to ask for a
  // passphrase.
  ASSERT_EQ(RunTool({TORV_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "ca.key", "-out", d + "ca.pem",
                     "-days", "2", "-subj", "/CN=torv test CA"}),
            0);
  ASSERT_EQ(
      RunTool({TORV_OPENSSL, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", d + "server.key", "-out", d + "server.csr", "-subj", "/CN=localhost"}),
      0);
  ASSERT_EQ(RunTool({TORV_OPENSSL, "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey",
                     d + "ca.key", "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile",
                     d + "ext"}),
            0);
  Receiver receiver(dir.Path(), secret, "ok", d + "server.pem", d + "server.key");
  // With port 0 the receiver did not come up, and the errors that followed would say nothing about
  // the sender.
  ASSERT_NE(receiver.Port(), 0);
  // Quotes that JSON has to escape and a letter of two bytes in UTF-8: the body must still be the
  // log's line byte for byte, and its signature must hold.
  const std::vector<std::string> lines = Append({"SN-1", "SN-2 \"quoted\" \xC3\xA9", "SN-3"});

  WebhookOptions options = Options(receiver, "https");
  options.caFile = d + "ca.pem";
  WebhookSender sender(options);
  std::string error;
  ASSERT_TRUE(sender.Start(error)) << error;
  ASSERT_TRUE(sender.WaitUntilDelivered(std::chrono::seconds(30))) << sender.State().lastError;
  const WebhookState state = sender.State();
  sender.Stop();
  EXPECT_EQ(state.delivered, 3U);
  EXPECT_EQ(state.secretForm, "whsec_");
  EXPECT_TRUE(state.lastDelivery.has_value());
  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(requests[i]["sig_ok"].get<bool>()) << i;
    EXPECT_TRUE(requests[i]["fresh"].get<bool>()) << i;
    EXPECT_EQ(requests[i]["path"], "/units");
    EXPECT_EQ(requests[i]["type"], "application/json");
    // The request carries the record's own id, so a receiver can recognise a record that is sent
    // twice.
    EXPECT_EQ(requests[i]["id"], IdOf(lines[i]));
    EXPECT_EQ(requests[i]["body"], lines[i]);
  }

  // The system's CAs do not know ours: nothing goes, and the reason is said.
  Append({"SN-4"});
  // The same log and receiver, but no CA file. This sender takes up where the first one stopped
  // and has only SN-4 left.
  WebhookSender unchecked(Options(receiver, "https"));
  ASSERT_TRUE(unchecked.Start(error)) << error;
  ASSERT_TRUE(WaitFor([&] { return !unchecked.State().lastError.empty(); }, std::chrono::seconds(20)));
  const WebhookState refused = unchecked.State();
  unchecked.Stop();
  EXPECT_NE(refused.lastError.find("certificate"), std::string::npos) << refused.lastError;
  // One waiting and not four: the first three count as delivered, and a failed connection leaves
  // the record in the queue instead of dropping it.
  EXPECT_EQ(refused.waiting, 1U);
  // The connection fails before a request is sent, so the receiver has nothing new to note.
  EXPECT_EQ(receiver.Requests().size(), 3U);
}

TEST_F(Webhooks, ServerErrorsAreRetriedAndRefusalsSkipped) {
  {
    Receiver receiver(dir.Path(), secret, "status:503:3");
    const std::vector<std::string> lines = Append({"SN-1", "SN-2"});
    WebhookSender sender(Options(receiver));
    std::string error;
    ASSERT_TRUE(sender.Start(error)) << error;
    ASSERT_TRUE(sender.WaitUntilDelivered(std::chrono::seconds(30))) << sender.State().lastError;
    const WebhookState state = sender.State();
    sender.Stop();
    EXPECT_EQ(state.delivered, 2U);
    EXPECT_EQ(state.refused, 0U);
    // The three failed attempts did set back the delivery, but an error does not outlive the
    // success after it.
    EXPECT_TRUE(state.lastError.empty());
    std::vector<std::string> ids;
    for (const auto& request : receiver.Requests()) ids.push_back(request["id"]);
    const std::string a = IdOf(lines[0]);
    // Three answers of 503 and then a success make four requests for the first record. The second
    // waits its turn, so a retry does not change the order.
    EXPECT_EQ(ids, (std::vector<std::string>{a, a, a, a, IdOf(lines[1])}));
  }
  {
    Receiver receiver(dir.Path(), secret, "refuse-serial:BAD");
    // Added to the log the first block used. Its two records are not sent again, although this
    // receiver listens on another port.
    const std::vector<std::string> lines = Append({"SN-3", "BAD", "SN-5"});
    WebhookSender sender(Options(receiver));
    std::string error;
    ASSERT_TRUE(sender.Start(error)) << error;
    ASSERT_TRUE(sender.WaitUntilDelivered(std::chrono::seconds(30))) << sender.State().lastError;
    const WebhookState state = sender.State();
    sender.Stop();
    EXPECT_EQ(state.delivered, 2U);
    // A refused record is asked about once and passed over, so SN-5 still gets through.
    EXPECT_EQ(state.refused, 1U);
    EXPECT_NE(state.lastRefusal.find("answered 400"), std::string::npos) << state.lastRefusal;
    std::vector<std::string> ids;
    for (const auto& request : receiver.Requests()) ids.push_back(request["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{IdOf(lines[0]), IdOf(lines[1]), IdOf(lines[2])}));
    // The list also covers the first block, so a single entry shows that retried errors were not
    // reported through the sink, while the refusal was.
    const std::lock_guard lock(mutex);
    ASSERT_EQ(said.size(), 1U);
    EXPECT_EQ(said[0].kind, OutputLine::Kind::kWebhookRefused);
    EXPECT_EQ(said[0].recordId, IdOf(lines[1]));
    EXPECT_EQ(said[0].serial, "BAD");
  }
}

TEST_F(Webhooks, RedirectsHangsAndEndlessAnswersAreBounded) {
  struct Case {
    std::string mode;
    // Whether the record counts as delivered. An oversized or unending answer does not undo a
    // success, so those two modes expect true.
    bool delivered;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"redirect", false, "a redirect, not followed"},
      {"hang", false, "timed out"},
      {"huge", true, ""},
      {"endless", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A log for each case: the record left waiting by one mode would otherwise be sent to the next
    // receiver as well.
    TempDir own;
    Receiver receiver(own.Path(), secret, c.mode);
    RecordLog writer;
    std::string error;
    const std::string log = own.Path() + "/updates.jsonl";
    ASSERT_TRUE(writer.Open(log, error));
    ASSERT_TRUE(writer.Append(RecordLine("SN-1") + "\n", error));
    WebhookOptions options = Options(receiver);
    options.logPath = log;
    // Limits a whole attempt to 1.5 seconds, so the hanging receiver leads to an error well within
    // the 20 seconds waited below.
    options.totalTimeout = std::chrono::milliseconds(1500);
    WebhookSender sender(options);
    ASSERT_TRUE(sender.Start(error)) << error;
    if (c.delivered) {
      ASSERT_TRUE(sender.WaitUntilDelivered(std::chrono::seconds(20))) << sender.State().lastError;
      // Exactly one request: had the long answer been taken for a failure, the record would have
      // been sent again.
      EXPECT_EQ(receiver.Requests().size(), 1U);
    } else {
      ASSERT_TRUE(WaitFor([&] { return !sender.State().lastError.empty(); }, std::chrono::seconds(20)));
      const WebhookState state = sender.State();
      EXPECT_NE(state.lastError.find(c.reason), std::string::npos) << state.lastError;
      EXPECT_EQ(state.waiting, 1U);
      EXPECT_EQ(state.delivered, 0U);
    }
    const auto stopAt = std::chrono::steady_clock::now();
    // Stop may come in the middle of an attempt or of the pause before a retry, and has to return
    // within two seconds either way.
    sender.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(2));
    // A redirect that was followed would show up here as a request for another path.
    for (const auto& request : receiver.Requests()) EXPECT_EQ(request["path"], "/units");
  }
}

TEST_F(Webhooks, SenderKilledInMidDeliveryLosesNoRecord) {
  Receiver receiver(dir.Path(), secret, "slow:5");
  std::vector<std::string> serials;
  for (int i = 0; i < 300; ++i) serials.push_back("SN-" + std::to_string(i));
  const std::vector<std::string> lines = Append(serials);
  const std::string url = "http://127.0.0.1:" + std::to_string(receiver.Port()) + "/units";
  const auto probe = [&] {
    return Spawn({TORV_OUTPUTS_PROBE, Log(), "--post-results", url, "--post-secret-file", secret});
  };
  pid_t pid = probe();
  // Two kills, after at least 60 and 150 requests, with a new sender on the same log after each.
  // Count is used for this because it parses nothing.
  for (const std::size_t at : {60U, 150U}) {
    ASSERT_TRUE(Eventually([&] { return receiver.Count() >= at; }, std::chrono::seconds(30)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = probe();
  }
  std::map<std::string, std::string> bodies;
  for (const std::string& line : lines) bodies[IdOf(line)] = line;
  // Counts different ids, not requests, as a restarted sender may repeat some records.
  const auto arrived = [&] {
    std::set<std::string> ids;
    for (const auto& request : receiver.Requests()) ids.insert(request["id"].get<std::string>());
    return ids.size();
  };
  ASSERT_TRUE(Eventually([&] { return arrived() == lines.size(); }, std::chrono::seconds(60)));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const auto requests = receiver.Requests();
  std::vector<std::string> firstSeen;
  std::set<std::string> seen;
  for (const auto& request : requests) {
    const std::string id = request["id"];
    // Stops at an id that is not in the log; the lookup below would otherwise add an empty body
    // for it.
    ASSERT_EQ(bodies.count(id), 1U) << id;
    EXPECT_EQ(request["body"], bodies[id]);
    EXPECT_TRUE(request["sig_ok"].get<bool>());
    // Keeps the first arrival of an id: requests 1 2 3 2 3 4 leave 1 2 3 4. Repeats are allowed,
    // but no record may first arrive before an earlier one.
    if (seen.insert(id).second) firstSeen.push_back(id);
  }
  std::vector<std::string> inOrder;
  for (const std::string& line : lines) inOrder.push_back(IdOf(line));
  EXPECT_EQ(firstSeen, inOrder);
  // Sent again: at most what the two kills caught since the last saved cursor.
  EXPECT_LE(requests.size(), lines.size() + 2 * 60);
}

TEST_F(Webhooks, StationPostsEveryRecordAndRunsItsHooks) {
  Receiver receiver(dir.Path(), secret, "ok");
  const std::string hook = dir.Path() + "/label";
  WriteFile(hook, "#!/bin/sh\necho \"label for $TORV_SLOT\"\n", 0700);
  StationRig rig(2);
  StationOptions options;
  options.outputs.onResult = {hook};
  options.outputs.postResults = "http://127.0.0.1:" + std::to_string(receiver.Port()) + "/units";
  options.outputs.postSecretFile = secret;
  // The station gets its own options, not those from Options, so the sink is set up again here.
  options.outputs.sink = [this](const OutputLine& line) {
    const std::lock_guard lock(mutex);
    said.push_back(line);
  };
  Station& station = rig.MakeStation(options);
  std::string error;
  ASSERT_TRUE(station.Start(error)) << error;
  station.StartAllPresent();
  ASSERT_TRUE(rig.WaitForResults(2));
  ASSERT_TRUE(station.WaitForOutputs(std::chrono::seconds(30)));
  const ResultOutputsState state = station.Outputs();
  // Both parts have to be present before they are dereferenced below.
  ASSERT_TRUE(state.hooks && state.webhook);
  EXPECT_EQ(state.hooks->ended, 2U);
  EXPECT_EQ(state.webhook->delivered, 2U);
  const std::vector<std::string> lines = ReadLines(rig.RecordPath());
  ASSERT_EQ(lines.size(), 2U);
  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(requests[i]["body"], lines[i]);
  // The two hooks may end in either order, so their output is compared as a multiset; a slot
  // printed twice would still be noticed.
  std::multiset<std::string> labels;
  {
    // The station has not been stopped, so the list is read under the lock the sink takes.
    const std::lock_guard lock(mutex);
    for (const OutputLine& line : said) labels.insert(line.slot + ": " + line.text);
  }
  EXPECT_EQ(labels, (std::multiset<std::string>{"1-1: label for 1-1", "1-2: label for 1-2"}));
}

TEST_F(Webhooks, StartRefusesWhatCannotWork) {
  Receiver receiver(dir.Path(), secret, "ok");
  struct Case {
    // Empty keeps the working URL from Options, so that the secret file is the one thing wrong in
    // that case.
    std::string url;
    std::string secretText;
    mode_t mode;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/", "0123456789abcdefXYZ", 0600, "http:// or https://"},
      {"", "0123456789abcdefXYZ", 0644, "read or changed by others"},
      {"", "", 0600, "is empty"},
  };
  for (const Case& c : cases) {
    WebhookOptions options = Options(receiver);
    if (!c.url.empty()) options.url = c.url;
    // Replaces the fixture's secret at the path the options already name; the sender is to find it
    // at Start.
    WriteFile(secret, c.secretText, c.mode);
    WebhookSender sender(options);
    std::string error;
    EXPECT_FALSE(sender.Start(error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  WebhookOptions options = Options(receiver);
  // No secret file at all is refused too, rather than sending without a signature, and the error
  // names the option to set.
  options.secretFile.clear();
  WebhookSender unsigned_(options);
  std::string error;
  EXPECT_FALSE(unsigned_.Start(error));
  EXPECT_NE(error.find("--post-secret-file"), std::string::npos) << error;
}

}  // namespace
}  // namespace torv::test
