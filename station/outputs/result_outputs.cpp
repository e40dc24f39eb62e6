/*
 * Runs the hooks and the webhook sender as one unit, each made only when its option is set. A
 * member pointer is filled only after its output has started, so the other methods pass over an
 * output that is not there. Stop keeps the objects, so State can still be asked afterwards.
 */
#include "station/outputs/result_outputs.h"

namespace torv {

ResultOutputs::ResultOutputs(ResultOutputsOptions options) : m_options(std::move(options)) {}

ResultOutputs::~ResultOutputs() { Stop(); }

bool ResultOutputs::Start(const std::string& logPath, std::string& error) {
  if (!m_options.onResult.empty() && !m_hooks) {
    HookOptions hooks;
    hooks.logPath = logPath;
    hooks.programs = m_options.onResult;
    hooks.sink = m_options.sink;
    auto started = std::make_unique<ResultHooks>(hooks);
    if (!started->Start(error)) return false;
    m_hooks = std::move(started);
  }
  if (!m_options.postResults.empty() && !m_webhook) {
    WebhookOptions webhook;
    webhook.logPath = logPath;
    webhook.url = m_options.postResults;
    webhook.secretFile = m_options.postSecretFile;
    webhook.caFile = m_options.postCaFile;
    webhook.sink = m_options.sink;
    auto started = std::make_unique<WebhookSender>(webhook);
    if (!started->Start(error)) {
      // The hooks may be running by now; they are stopped so that a failed start leaves no thread
      // behind.
      Stop();
      return false;
    }
    m_webhook = std::move(started);
  }
  return true;
}

void ResultOutputs::Stop() {
  if (m_hooks) m_hooks->Stop();
  if (m_webhook) m_webhook->Stop();
}

void ResultOutputs::Wake() {
  if (m_hooks) m_hooks->Wake();
  if (m_webhook) m_webhook->Wake();
}

ResultOutputsState ResultOutputs::State() const {
  ResultOutputsState state;
  if (m_hooks) state.hooks = m_hooks->State();
  if (m_webhook) state.webhook = m_webhook->State();
  return state;
}

bool ResultOutputs::WaitUntilDone(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both waits share one deadline: of 10 s, hooks that take 7 s leave the webhook 3 s.
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  bool done = true;
  if (m_hooks) done = m_hooks->WaitUntilDone(left()) && done;
  // The call stands before "&& done" so that it is made even when the hooks ran out of time.
  if (m_webhook) done = m_webhook->WaitUntilDelivered(left()) && done;
  return done;
}

}  // namespace torv
