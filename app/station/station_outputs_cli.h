// The result hooks' and the webhook's options and lines, for torv-station and its demo: the
// options as the command line and station.conf give them, and what the headless front end says
// about them (a hook's output and failures, refused records, the receiver's state when it changes).
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "station/outputs/result_outputs.h"

namespace torv {

// --on-result PROGRAM: repeatable, at most kMaxHookPrograms.
bool AddResultHookOption(const char* value, ResultOutputsOptions& outputs, std::string& error);
// --post-results URL: http:// or https://, no password in it.
bool ParsePostResultsOption(const char* value, ResultOutputsOptions& outputs, std::string& error);
// --post-secret-file FILE and --post-ca-file FILE: a path (checked when the station starts).
bool ParseOutputFileOption(const char* name, const char* value, std::string& path, std::string& error);
// A URL needs a secret file; a secret or CA file needs a URL. False with the reason.
bool CheckResultOutputsOptions(const ResultOutputsOptions& outputs, std::string& error);

// "slot 2 [1-2] hook label.sh: printed 42 labels" (the slot's label and port from the record).
std::string OutputLineText(const OutputLine& line);

// Says one output line: a journal entry with the slot's fields (TORV_SLOT, TORV_PORT, TORV_SERIAL,
// TORV_RESULT, TORV_RECORD_ID) when `journal`, else `print(text)`. Safe on any thread.
void SayOutputLine(const OutputLine& line, bool journal,
                   const std::function<void(const std::string&)>& print);

// Tells when the hooks' or the webhook's state changes in a way worth a line (a receiver that
// fails or comes back, a new hook failure); one per front end, called on its loop.
class OutputsStateTeller {
 public:
  // The lines to say now (none most of the time).
  std::vector<std::string> Changes(const ResultOutputsState& state);

 private:
  std::string m_webhookTold;
  std::uint64_t m_hookFailuresTold = 0;
};

// ", 3 records waiting for the webhook, 1 hook failed": for the service's status line.
std::string OutputsStatusText(const ResultOutputsState& state);

}  // namespace torv
