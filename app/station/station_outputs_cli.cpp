/*
 * Checks the values of the result outputs' options and turns what the hooks and the webhook report
 * into lines of text. Each option is checked alone as it is read; the rule that ties the URL to
 * its files needs them all, so it has a check of its own. Single events go through SayOutputLine
 * to the journal or a print callback. Lasting state goes through OutputsStateTeller, which
 * remembers what it last told, and OutputsStatusText, which remembers nothing.
 */
#include "app/station/station_outputs_cli.h"

#include <syslog.h>

#include <algorithm>

#include "app/station/service_link.h"
#include "station/outputs/webhook_signature.h"

namespace torv {

// A refused value leaves `outputs` as it was. Programs are kept in the order given, and one given
// twice is kept twice. `value` must not be null, since a string is built from it.
bool AddResultHookOption(const char* value, ResultOutputsOptions& outputs, std::string& error) {
  const std::string program = value;
  if (program.empty() || program.size() > 4096) {
    error = "--on-result takes the path of a program (run as it is, without a shell or arguments)";
    return false;
  }
  if (outputs.onResult.size() == kMaxHookPrograms) {
    error = "--on-result: at most " + std::to_string(kMaxHookPrograms) + " programs";
    return false;
  }
  outputs.onResult.push_back(program);
  return true;
}

bool ParsePostResultsOption(const char* value, ResultOutputsOptions& outputs, std::string& error) {
  if (!CheckWebhookUrl(value, error)) return false;
  outputs.postResults = value;
  return true;
}

// `path` is overwritten before the check, so after a refusal it holds the refused value. An empty
// path is refused here because CheckResultOutputsOptions reads an empty one as not given.
bool ParseOutputFileOption(const char* name, const char* value, std::string& path, std::string& error) {
  path = value;
  if (path.empty() || path.size() > 4096) {
    error = std::string("--") + name + " takes the path of a file";
    return false;
  }
  return true;
}

bool CheckResultOutputsOptions(const ResultOutputsOptions& outputs, std::string& error) {
  if (!outputs.postResults.empty() && outputs.postSecretFile.empty()) {
    error = "--post-results needs --post-secret-file (every webhook is signed)";
    return false;
  }
  if (outputs.postResults.empty() && (!outputs.postSecretFile.empty() || !outputs.postCaFile.empty())) {
    error = "--post-secret-file and --post-ca-file go with --post-results";
    return false;
  }
  return true;
}

std::string OutputLineText(const OutputLine& line) {
  std::string text =
      "slot " + (line.slot.empty() ? std::string("?") : line.slot) + " [" + line.port + "] " + line.source;
  switch (line.kind) {
    case OutputLine::Kind::kHookOutput:
      return text + ": " + line.text;
    case OutputLine::Kind::kHookFailed:
      return text + " FAILED for record " + line.recordId + ": " + line.text;
    case OutputLine::Kind::kWebhookRefused:
      return text + ": the receiver refused record " + line.recordId + " (" + line.text +
             "); it is not sent again";
  }
  return text;
}

void SayOutputLine(const OutputLine& line, bool journal,
                   const std::function<void(const std::string&)>& print) {
  const std::string text = OutputLineText(line);
  if (journal) {
    const int priority = line.kind == OutputLine::Kind::kHookOutput ? LOG_INFO : LOG_WARNING;
    // When JournalSlotEvent returns false, control falls through to `print`, so the line still has
    // a way out.
    if (JournalSlotEvent(priority, text,
                         SlotJournalFields{line.slot, line.port, line.serial, line.result, line.recordId}))
      return;
  }
  if (print) print(text);
}

// Asking uses up the change: a second call with the same state returns no lines.
std::vector<std::string> OutputsStateTeller::Changes(const ResultOutputsState& state) {
  std::vector<std::string> lines;
  if (state.webhook) {
    const WebhookState& webhook = *state.webhook;
    // The kind of trouble, not its figures: libcurl's reasons carry times that change every attempt.
    std::string trouble = webhook.lastError;
    trouble.erase(std::remove_if(trouble.begin(), trouble.end(), [](char c) { return c >= '0' && c <= '9'; }),
                  trouble.end());
    // With the digits gone, "timed out after 5001 ms" and "timed out after 5003 ms" compare equal
    // and are told once; the line itself is built from the full state. An empty text means no
    // error and no delivery so far, which earns no line.
    const std::string told = !trouble.empty()       ? "error: " + trouble
                             : webhook.lastDelivery ? "delivering"
                                                    : "";
    if (told != m_webhookTold && !told.empty()) {
      lines.push_back(webhook.lastError.empty() ? "webhook: the receiver takes the records"
                                                : WebhookText(webhook));
    }
    m_webhookTold = told;
  }
  // The count is compared, not each failure: going from 2 to 5 between two calls gives one line.
  if (state.hooks && state.hooks->failures > m_hookFailuresTold) {
    m_hookFailuresTold = state.hooks->failures;
    lines.push_back(HooksText(*state.hooks));
  }
  return lines;
}

// Each part brings its own leading comma, so the result can be appended to a status line as it is,
// and is empty when there is nothing to tell.
std::string OutputsStatusText(const ResultOutputsState& state) {
  std::string text;
  if (state.webhook && state.webhook->waiting > 0)
    text += ", " + std::to_string(state.webhook->waiting) + " record" +
            (state.webhook->waiting == 1 ? "" : "s") + " waiting for the webhook";
  if (state.hooks && state.hooks->failures > 0)
    text += ", " + std::to_string(state.hooks->failures) + " hook" + (state.hooks->failures == 1 ? "" : "s") +
            " failed";
  return text;
}

}  // namespace torv
