/*
 * Checks the startup events as plain data, the sending of reports through a recording port, and
 * the cases in which convergence leaves a chat alone. The event tests need no process, because the
 * decision is passed in by value. The report tests read back the recorded calls as text and the
 * log entries by message.
 */
#include "runnertool/acpexec/provider_convergence.h"

#include <gtest/gtest.h>

#include "runnertool/acpexec/acpexec_testing.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {
namespace {

using testing::CapturedLog;
using testing::RecordingPort;

// The default empty resume id stands for a turn that has no earlier session to load.
runnerproto::DispatchTurn Dispatch(std::string resume = "") {
  runnerproto::DispatchTurn d;
  d.chat_id = "chat-1";
  d.turn_id = "turn-1";
  d.provider = "codex";
  d.model = "gpt";
  d.resume_acp_session_id = std::move(resume);
  return d;
}

// Flattens an event to one line so that a whole sequence can be compared at once. Metadata is
// printed in key order, which is why new_session_id comes before reason in the expected texts.
std::string Describe(const runnerproto::ProviderEventPayload& p) {
  std::string out = p.event_type + " session=" + p.acp_session_id;
  for (const auto& [k, v] : p.metadata) out += " " + k + "=" + v;
  return out;
}

TEST(StartupProviderEventsTest, DecisionsMakeTheirEvents) {
  // The resume id is "old" and the started session "new", so the texts show which of the two each
  // event carries. The failed load yields four events, the successful one three and the plain
  // start two.
  struct Case {
    std::string name;
    acp::StartupDecision decision;
    std::string resume;
    std::vector<std::string> want;
  } cases[] = {
      {"loaded", {"load_session", "saved", true, "", ""}, "old",
       {"process_started session=new reason=saved strategy=load_session",
        "session_load_attempt session=old reason=saved target_session_id=old",
        "session_load_succeeded session=new reason=saved target_session_id=old"}},
      {"load failed", {"new_session", "saved", true, "not found", ""}, "old",
       {"process_started session=new reason=saved strategy=new_session",
        "session_load_attempt session=old reason=saved target_session_id=old",
        "session_load_failed session=old reason=not found target_session_id=old",
        "session_new_fallback session=new new_session_id=new reason=not found target_session_id=old"}},
      {"no resume id", {"new_session", "no_saved_session", false, "", ""}, "",
       {"process_started session=new reason=no_saved_session strategy=new_session",
        "session_new session=new new_session_id=new reason=no_saved_session"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id is not part of the flattened text, so it is checked separately on each event.
    auto payloads = ACPStartupProviderEventPayloadsFromDecision(c.decision, "proc-9", "new", Dispatch(c.resume));
    std::vector<std::string> got;
    for (const auto& p : payloads) {
      got.push_back(Describe(p));
      EXPECT_EQ(p.process_id, "proc-9");
      EXPECT_EQ(p.provider_type, "acp");
      EXPECT_EQ(p.provider_name, "codex");
      EXPECT_EQ(p.provider_model, "gpt");
      EXPECT_EQ(p.chat_id, "chat-1");
    }
    EXPECT_EQ(got, c.want);
  }
  // A null process must give an empty list instead of being dereferenced.
  EXPECT_TRUE(ACPStartupProviderEventPayloads(nullptr, Dispatch()).empty());
}

TEST(ProviderEventReportTest, ScopeIsChatAndTurnOnly) {
  RecordingPort port;
  // A default decision loads nothing and has no failure, but process_started is added in any case,
  // so index 0 exists.
  auto payload = ACPStartupProviderEventPayloadsFromDecision({}, "p", "s", Dispatch())[0];
  // Set on purpose to show that the caller's scope is replaced and this account id does not reach
  // the port.
  payload.scope.account_id = "acct";
  ASSERT_TRUE(ReportProviderEvent(base::Context::Background(), &port, "turn-1", payload));
  auto calls = port.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("session/provider-event ", 0), 0u) << calls[0];
  EXPECT_NE(calls[0].find("\"turn_id\":\"turn-1\""), std::string::npos) << calls[0];
  EXPECT_EQ(calls[0].find("acct"), std::string::npos) << calls[0];
  EXPECT_EQ(calls[0].find("message_id\":\"x"), std::string::npos);

  // From here on nothing may be sent, yet both calls succeed: first with no chat id, then with no
  // port. The call count at the end stays at the 1 from before.
  payload.chat_id.clear();
  EXPECT_TRUE(ReportProviderEvent(base::Context::Background(), &port, "turn-1", payload));
  EXPECT_TRUE(ReportProviderEvent(base::Context::Background(), nullptr, "turn-1", payload));
  EXPECT_EQ(port.Calls().size(), 1u);
}

TEST(ProviderEventReportTest, FailuresAreLoggedAndTheRestStillSent) {
  CapturedLog log;
  RecordingPort port;
  // Each call is recorded and then fails, so the test can check both what was sent and what was
  // logged.
  port.answer = [](const base::Context&, std::string_view) { return base::Status(base::Unexpected("engine away")); };
  ReplacedACPProcess replaced{"claude", "proc-old", "acp-old"};
  // Cancelled before the report begins. The call still has to reach the port, which proves that
  // the report does not follow the caller's cancellation.
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ReportProviderReplacement(cancelled, &port, replaced, Dispatch(), log.Logger());
  auto calls = port.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("\"event_type\":\"process_replaced\""), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("\"replaced_acp_session_id\":\"acp-old\""), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("\"reason\":\"provider_switch\""), std::string::npos) << calls[0];
  // The failure appears only in the log, as the function returns nothing. The entry names the
  // provider that was replaced.
  EXPECT_EQ(log.Values("acpexec: provider replacement report failed", "replaced_provider_name"),
            std::vector<std::string>{"claude"});
  // Without a replaced process there is nothing to tell, so the count of calls does not move.
  ReportProviderReplacement(cancelled, &port, std::nullopt, Dispatch(), log.Logger());
  EXPECT_EQ(port.Calls().size(), 1u);
}

// Goes through the reasons for leaving a chat alone: no process at all, a blank chat id, and a
// process that already belongs to the wanted provider.
TEST(ConvergeTest, NothingToStopWithoutAnotherProvidersProcess) {
  CapturedLog log;
  RunnerOptions o;
  o.logger = log.Logger();
  o.system_config = config::SystemConfig{};
  o.device_runner = true;
  auto r = Runner::New(std::move(o));
  EXPECT_TRUE(r->ConvergeLiveACPProcessToProvider("chat-1", "codex"));
  EXPECT_TRUE(r->ConvergeLiveACPProcessToProvider(" ", "codex"));
  acp::ProcessConfig config;
  config.id = "p1";
  config.chat_id = "chat-1";
  config.provider_name = "codex";
  auto p = acp::Process::NewProcess(config);
  // The process is put into the ready state by hand, so it can stand in the registry without an
  // agent being launched.
  p->SetStateForTesting(acp::kStateReady);
  ASSERT_TRUE(r->GetManager()->GetRegistry().Register(p));
  // The padded name shows that trimming comes before the comparison. Without it " codex " would
  // count as another provider and the process would be stopped.
  EXPECT_TRUE(r->ConvergeLiveACPProcessToProvider("chat-1", " codex "));
  // Success alone would not tell a stop from no action, so the registry must still hold the very
  // same process.
  EXPECT_EQ(r->GetManager()->GetRegistry().Get("chat-1"), p);
  (void)r->GetManager()->GetRegistry().UnregisterIfCurrent("chat-1", "p1", p);
  EXPECT_TRUE(r->ShutdownAndWait());
}

}  // namespace
}  // namespace kelvara::acpexec
