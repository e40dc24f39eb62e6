// The station's outputs beyond its log and database: the result hooks and the webhook sender, each a
// reader of the record log with a thread and a cursor of its own (see result_hooks.h and
// webhook_sender.h). The station starts them beside its database forwarder.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/outputs/result_hooks.h"
#include "station/outputs/webhook_sender.h"

namespace torv {

struct ResultOutputsOptions {
  std::vector<std::string> onResult;  // --on-result PROGRAM, in order
  std::string postResults;            // --post-results URL; empty: no webhook
  std::string postSecretFile;         // --post-secret-file FILE
  std::string postCaFile;             // --post-ca-file FILE; empty: the system's CAs
  // Where hook output, failed hooks and refused records are said (the journal, the headless output).
  OutputSink sink;

  bool Any() const { return !onResult.empty() || !postResults.empty(); }
};

struct ResultOutputsState {
  std::optional<HookState> hooks;       // absent: no hook
  std::optional<WebhookState> webhook;  // absent: no receiver
};

class ResultOutputs {
 public:
  explicit ResultOutputs(ResultOutputsOptions options);
  ~ResultOutputs();
  ResultOutputs(const ResultOutputs&) = delete;
  ResultOutputs& operator=(const ResultOutputs&) = delete;

  // Starts what the options ask for on the log at `logPath`; false with the reason (a program that
  // cannot be run, a URL or secret file that will not do), and then nothing runs.
  bool Start(const std::string& logPath, std::string& error);
  void Stop();
  // A record was appended.
  void Wake();
  ResultOutputsState State() const;
  // Waits until the hooks of every record so far have run and the receiver has every record, at
  // most `timeout` in all.
  bool WaitUntilDone(std::chrono::milliseconds timeout);

 private:
  ResultOutputsOptions m_options;
  std::unique_ptr<ResultHooks> m_hooks;
  std::unique_ptr<WebhookSender> m_webhook;
};

}  // namespace torv
