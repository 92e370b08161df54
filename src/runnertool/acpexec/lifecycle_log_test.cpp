/*
 * Tests the turn runner through its own calls: agent lifecycle records, process roots, the work
 * census, and the evidence attached to a failed session control. The helpers build a runner on a
 * captured log and put processes in a chosen state straight into its registry, so no agent program
 * is launched. Each runner test drives state in, compares the whole result, then takes its
 * registered processes out of the registry before shutting the runner down. The last test needs no
 * runner and follows one classified error from its wrapping to its RPC data.
 */
#include "runnertool/acpexec/lifecycle_log.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/test_util.h"
#include "providers/acp/classified_error.h"
#include "providers/acp/process.h"
#include "runner/request_routing.h"
#include "runnerservices/error_capabilities.h"
#include "runnertool/acpexec/acpexec_testing.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {
namespace {

using testing::CapturedLog;

// Without `starts` the runner is set up as a device runner; with them it uses the given agent
// starts instead. The null check has to stay above the move, which empties `starts`.
std::shared_ptr<Runner> NewRunner(const CapturedLog& log, std::shared_ptr<AgentStarts> starts = nullptr) {
  RunnerOptions o;
  o.logger = log.Logger();
  o.system_config = config::SystemConfig{};
  o.device_runner = starts == nullptr;
  o.agent_starts = std::move(starts);
  return Runner::New(std::move(o));
}

// "key=value" for each attribute of the one record with `message`.
std::vector<std::string> Attributes(const CapturedLog& log, std::string_view message) {
  std::vector<std::string> out;
  // Matching records are appended one after another, so when a message was logged twice the list
  // holds both sets of attributes and its last element comes from the later record.
  for (const auto& r : log.Handler().Records()) {
    if (r.message != message) continue;
    for (const auto& a : r.attrs) {
      std::string value;
      switch (a.value.kind()) {
        case logging::Value::Kind::kString: value = a.value.string_value(); break;
        case logging::Value::Kind::kInt64: value = std::to_string(a.value.int64_value()); break;
        case logging::Value::Kind::kBool: value = a.value.bool_value() ? "true" : "false"; break;
        // A kind not handled above turns into a question mark, so it shows up as a mismatch in the
        // comparison instead of vanishing.
        default: value = "?";
      }
      out.push_back(a.key + "=" + value);
    }
  }
  return out;
}

std::shared_ptr<acp::Process> Registered(Runner& r, std::string chat, std::string provider, std::string_view state) {
  acp::ProcessConfig config;
  // The ID is derived from the chat before `chat` is moved away: chat "ready" gives process
  // "p-ready".
  config.id = "p-" + chat;
  config.chat_id = std::move(chat);
  config.provider_name = std::move(provider);
  auto process = acp::Process::NewProcess(config);
  process->SetStateForTesting(state);
  // EXPECT is used since the ASSERT macros return void and cannot stand in a function that returns
  // a value.
  EXPECT_TRUE(r.GetManager()->GetRegistry().Register(process));
  return process;
}

TEST(AgentLifecycleLogTest, StartAndStopRecords) {
  CapturedLog log;
  auto r = NewRunner(log);
  acp::AgentLifecycleEvent start;
  start.kind = "started";
  start.chat_id = "chat-1";
  start.provider_name = "copilot";
  start.handle = "h1";
  start.os_pid = 42;
  start.resumed_saved_session = true;
  r->LogAgentLifecycle(start);
  EXPECT_EQ(Attributes(log, "agent_process_started"),
            (std::vector<std::string>{"event=agent_process_started", "agent_provider_id=copilot",
                                      "agent_provider_name=Copilot CLI",
                                      "agent_programs=github-copilot-cli 1.0.114", "runner_agent_handle=h1",
                                      "agent_os_pid=42", "chat_id=chat-1", "agent_resumed_saved_session=true"}));

  acp::AgentLifecycleEvent stop;
  stop.kind = "stopped";
  stop.chat_id = "chat-1";
  // An ID outside the catalogue is still logged as the provider ID, but the name and programs
  // attributes are absent from the expected list. The empty stop reason stays in the record, while
  // the unset signal adds no attribute.
  stop.provider_name = "not-in-catalogue";
  stop.acp_session_id = "acp-s";
  stop.exit_code = 0;
  // Durations are expected as whole seconds rounded to the nearest: 2500 ms becomes 3 and 400 ms
  // becomes 0.
  stop.lived = base::Duration(std::chrono::milliseconds(2500));
  stop.idle = base::Duration(std::chrono::milliseconds(400));
  r->LogAgentLifecycle(stop);
  EXPECT_EQ(Attributes(log, "agent_process_stopped"),
            (std::vector<std::string>{"event=agent_process_stopped", "agent_provider_id=not-in-catalogue",
                                      "agent_acp_session_id=acp-s", "chat_id=chat-1", "agent_stop_reason=",
                                      "agent_exit_code=0", "agent_lived_seconds=3", "agent_idle_seconds=0"}));

  // The same event is logged again with a signal, so the list now covers two stop records and its
  // last entry must be the signal of the second.
  stop.signal = "SIGKILL";
  stop.exit_code = -1;
  r->LogAgentLifecycle(stop);
  auto attrs = Attributes(log, "agent_process_stopped");
  EXPECT_EQ(attrs.back(), "agent_exit_signal=SIGKILL");
  EXPECT_TRUE(r->ShutdownAndWait());
}

TEST(ProcessRootsTest, ChatOrderAgentsBeforeTerminals) {
  CapturedLog log;
  auto r = NewRunner(log);
  // A stopping process has no PID of its own; its terminals still count.
  auto stopping = Registered(*r, "b-chat", "codex", acp::kStateStopping);
  // Chats and PIDs are given out of order on purpose: b before a, and 30 before 10. The expected
  // list is sorted by chat first, then by PID.
  r->RememberTurnTerminals("b-chat", [] { return std::vector<int>{30, 10}; });
  r->RememberTurnTerminals("a-chat", [] { return std::vector<int>{7}; });
  r->RememberTurnTerminals("c-chat", [] { return std::vector<int>{}; });
  auto roots = r->ProcessRoots();
  std::vector<std::string> got;
  for (const auto& root : roots) {
    got.push_back(root.kind + " " + std::to_string(root.pid) + " " + root.chat_id + " " + root.provider + "/" +
                  root.state);
  }
  // Provider and state are empty for PIDs that come from these callbacks, which leaves the bare
  // slash at the end of each entry.
  EXPECT_EQ(got, (std::vector<std::string>{"agent 7 a-chat /", "agent 10 b-chat /", "agent 30 b-chat /"}));
  // A source that reported no terminals is forgotten; the others stay.
  r->RememberTurnTerminals("c-chat", [] { return std::vector<int>{99}; });
  // Four roots are 7, 10 and 30 from before plus the new 99, which shows that a forgotten chat can
  // register a source again.
  EXPECT_EQ(r->ProcessRoots().size(), 4u);
  ASSERT_TRUE(r->GetManager()->GetRegistry().UnregisterIfCurrent("b-chat", stopping->ID(), stopping));
  EXPECT_TRUE(r->ShutdownAndWait());
}

TEST(RuntimeWorkCensusTest, CountsTurnsUncertainWorkAndTerminals) {
  CapturedLog log;
  auto starts = std::make_shared<testing::FakeAgentStarts>();
  // "prompting" gets a registered process below and "released-chat" does not, so only the second
  // home may count as uncertain work.
  starts->held_homes = {"prompting", "released-chat"};
  platform::TempFolder tmp;
  RunnerOptions o;
  o.logger = log.Logger();
  o.system_config = config::SystemConfig{};
  o.session_state_root = tmp / "state";
  o.agent_starts = starts;
  auto r = Runner::New(std::move(o));
  ASSERT_TRUE(r->AgentHomesAvailable());

  // One process for each state of interest: prompting makes the one turn, initializing and error
  // are uncertain, ready and stopped add nothing.
  std::vector<std::shared_ptr<acp::Process>> processes = {
      Registered(*r, "prompting", "codex", acp::kStatePrompting),
      Registered(*r, "initializing", "codex", acp::kStateInitializing),
      Registered(*r, "ready", "codex", acp::kStateReady),
      Registered(*r, "stopped", "codex", acp::kStateStopped),
      Registered(*r, "error", "codex", acp::kStateError),
  };
  // The calls are deltas to a running count: two starts and one end leave one terminal.
  r->ObserveNativeTerminalWork(+1);
  r->ObserveNativeTerminalWork(+1);
  r->ObserveNativeTerminalWork(-1);
  // An open report counts as one uncertain operation until it is completed with the number
  // returned here.
  const std::uint64_t report = r->BeginCheckpointReport("ready", "s");

  auto census = r->CountRuntimeWork();
  ASSERT_TRUE(census) << census.error().Text();
  runnerproto::RuntimeWorkCensus want;
  want.turns = 1;
  want.terminals = 1;
  // initializing + error + one checkpoint report + the home of a chat
  // without a registered process.
  want.uncertain_operations = 4;
  EXPECT_EQ(*census, want);
  auto raw = r->RuntimeWorkCensus();
  ASSERT_TRUE(raw);
  // If decoding fails, the fallback is an all-default census, which differs from `want`, so the
  // check still fails.
  EXPECT_EQ(base::Decode<runnerproto::RuntimeWorkCensus>(raw->text).value_or(runnerproto::RuntimeWorkCensus{}), want);

  r->CompleteCheckpointReport("ready", report);
  // Takes the count from 1 to -1. A negative count must make the census fail with a fixed error
  // text instead of reporting a number.
  r->ObserveNativeTerminalWork(-2);
  auto broken = r->RuntimeWorkCensus();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "runtime_work_census_unavailable");
  for (auto& p : processes) (void)r->GetManager()->GetRegistry().UnregisterIfCurrent(p->ChatID(), p->ID(), p);
  EXPECT_TRUE(r->ShutdownAndWait());
}

TEST(ControlFailureEvidenceTest, ClassifiedFailureCarriesItsWireError) {
  acp::ClassifiedError classified;
  classified.cause = base::Error("agent exited");
  classified.normalized.name = "process_exited";
  classified.normalized.stage = "session_load";
  classified.normalized.diagnostics = acp::ProcessDiagnosticEvidence{};
  classified.normalized.diagnostics->process.exit_code = 3;
  classified.user_message = "The agent stopped.";
  // The extra wrap puts the classified error deeper in the chain, so the test also shows that it
  // is found below the outermost error.
  const base::Error wrapped = base::Wrap(classified.ToError(), "acpexec: set session mode");

  const base::Error evidence = ControlFailureEvidence(wrapped);
  // Attaching evidence must not alter the text that callers see.
  EXPECT_EQ(evidence.Text(), wrapped.Text());
  const auto* control = runnerservices::FindCapability<runnerservices::NativeControlFailure>(evidence);
  ASSERT_NE(control, nullptr);
  auto wire = control->NativeControlWireError();
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->message, "The agent stopped.");
  EXPECT_EQ(wire->normalized.name, "process_exited");
  const auto* process = runnerservices::FindCapability<runnerservices::NativeProcessFailureEvidence>(evidence);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->NativeProcessStage(), "session_load");
  ASSERT_TRUE(process->NativeProcessDiagnostics());

  // The evidence has to survive conversion to an RPC error, where it appears as fields of the
  // error data.
  auto rpc = runner::ErrorToRPC(evidence);
  EXPECT_NE(rpc.data.text.find("\"wire_error\""), std::string::npos) << rpc.data.text;
  EXPECT_NE(rpc.data.text.find("\"process_diagnostics\""), std::string::npos) << rpc.data.text;

  // An error without a classified failure in its chain gains neither the capability nor a wire
  // error in its RPC data.
  const base::Error plain("acpexec: set session mode: no process");
  const base::Error unchanged = ControlFailureEvidence(plain);
  EXPECT_EQ(runnerservices::FindCapability<runnerservices::NativeControlFailure>(unchanged), nullptr);
  EXPECT_EQ(runner::ErrorToRPC(unchanged).data.text.find("wire_error"), std::string::npos);
}

}  // namespace
}  // namespace kelvara::acpexec
