// What the headless front end says about the result outputs: a hook's lines as journal entries with
// the slot's fields (or plain lines), and one line when the receiver fails or comes back.
#include "app/station/station_outputs_cli.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include "app/station/service_link.h"

namespace torv::test {
namespace {

TEST(StationOutputsCli, LinesGoToTheJournalWithTheSlotsFieldsOrArePrinted) {
  const OutputLine hook{
      OutputLine::Kind::kHookOutput, "hook label", "0190-id", "A1", "1-4", "SN-9", "ok", "printed"};
  const OutputLine failed{OutputLine::Kind::kHookFailed, "hook mes", "0190-id", "A1", "1-4", "SN-9", "ok",
                          "exited with status 3"};
  const OutputLine refused{
      OutputLine::Kind::kWebhookRefused, "webhook", "0190-id", "A1", "1-4", "", "failed", "answered 422"};
  std::vector<std::vector<std::string>> sent;
  SetJournalSenderForTests([&](const std::vector<std::string>& items) {
    sent.push_back(items);
    return true;
  });
  std::vector<std::string> printed;
  const auto print = [&](const std::string& text) { printed.push_back(text); };
  SayOutputLine(hook, true, print);
  SayOutputLine(failed, true, print);
  SetJournalSenderForTests(nullptr);
  SayOutputLine(refused, false, print);
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0],
            (std::vector<std::string>{"MESSAGE=slot A1 [1-4] hook label: printed",
                                      "PRIORITY=" + std::to_string(LOG_INFO), "TORV_SLOT=A1", "TORV_PORT=1-4",
                                      "TORV_SERIAL=SN-9", "TORV_RESULT=ok", "TORV_RECORD_ID=0190-id"}));
  EXPECT_EQ(sent[1][0], "MESSAGE=slot A1 [1-4] hook mes FAILED for record 0190-id: exited with status 3");
  EXPECT_EQ(sent[1][1], "PRIORITY=" + std::to_string(LOG_WARNING));
  EXPECT_EQ(printed, (std::vector<std::string>{"slot A1 [1-4] webhook: the receiver refused record 0190-id "
                                               "(answered 422); it is not sent again"}));
}

TEST(StationOutputsCli, StateLinesOnlyWhenSomethingChanges) {
  OutputsStateTeller teller;
  ResultOutputsState state;
  state.webhook = WebhookState{};
  state.hooks = HookState{};
  EXPECT_TRUE(teller.Changes(state).empty());
  state.webhook->waiting = 3;
  state.webhook->lastError = "no answer from the receiver: Connection refused";
  EXPECT_EQ(teller.Changes(state),
            (std::vector<std::string>{
                "webhook: 3 records waiting (no answer from the receiver: Connection refused)"}));
  state.webhook->waiting = 5;
  EXPECT_TRUE(teller.Changes(state).empty()) << "the same trouble, said once";
  state.webhook->lastError = "no answer from the receiver: Operation timed out after 15000 milliseconds";
  EXPECT_EQ(teller.Changes(state).size(), 1U);
  state.webhook->lastError = "no answer from the receiver: Operation timed out after 15001 milliseconds";
  EXPECT_TRUE(teller.Changes(state).empty()) << "only its figures changed";
  state.webhook->lastError.clear();
  state.webhook->waiting = 0;
  state.webhook->lastDelivery = std::chrono::system_clock::now();
  EXPECT_EQ(teller.Changes(state), (std::vector<std::string>{"webhook: the receiver takes the records"}));
  state.hooks->failures = 1;
  state.hooks->lastError = "hook x for record 1: exited with status 2";
  EXPECT_EQ(teller.Changes(state),
            (std::vector<std::string>{
                "hooks: all run; 1 failed (last: hook x for record 1: exited with status 2)"}));
  EXPECT_TRUE(teller.Changes(state).empty());
  state.webhook->waiting = 2;
  EXPECT_EQ(OutputsStatusText(state), ", 2 records waiting for the webhook, 1 hook failed");
}

}  // namespace
}  // namespace torv::test
