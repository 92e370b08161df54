// Process observation of the ACP turn runner: the agent lifecycle log, the
// process roots, the work census and the evidence of control failures.
#include "runnertool/acpexec/lifecycle_log.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "agentprograms/program_catalog.h"
#include "base/json.h"
#include "base/unicode.h"
#include "providers/acp/classified_error.h"
#include "providers/acp/events.h"
#include "runnerservices/error_capabilities.h"
#include "runnertool/acpexec/translate.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {

namespace {

// One shared instance, built on first use, so each refusal of the census returns the same error.
const base::Error& ErrWorkCensusUnavailable() {
  static const base::Error err("runtime_work_census_unavailable");
  return err;
}

// Holds one wire error and answers for it through two interfaces, so the stage and diagnostics
// cannot differ from the error that is sent.
class NativeControlFailure final : public runnerservices::NativeControlFailure,
                                   public runnerservices::NativeProcessFailureEvidence {
 public:
  explicit NativeControlFailure(runnerproto::WireError wire) : wire_(std::move(wire)) {}
  std::optional<runnerproto::WireError> NativeControlWireError() const override { return wire_; }
  std::string NativeProcessStage() const override { return wire_.normalized.stage; }
  // Diagnostics equal to a default record count as none, so a caller can tell "nothing recorded"
  // from a real record.
  std::optional<runnerproto::WireProcessDiagnostics> NativeProcessDiagnostics() const override {
    if (wire_.normalized.diagnostics == runnerproto::WireProcessDiagnostics{}) return std::nullopt;
    return wire_.normalized.diagnostics;
  }

 private:
  runnerproto::WireError wire_;
};

// Rounds to the nearest second, halves away from zero: 1.5 gives 2 and 0.4 gives 0.
std::int64_t RoundedSeconds(base::Duration d) { return std::llround(d.Seconds()); }

}  // namespace

// An error without an ACP classification comes back unchanged. Otherwise the result carries both
// capabilities, backed by the same failure object.
base::Error ControlFailureEvidence(const base::Error& err) {
  const auto* classified = base::As<acp::ClassifiedError>(err);
  if (classified == nullptr) return err;
  const std::string message = classified->MessageForUser();
  auto failure = std::make_shared<const NativeControlFailure>(
      WireErrorFromACP(acp::NewStructuredErrorEvent("", message, classified), message));
  base::Error control = runnerservices::WithCapability<runnerservices::NativeControlFailure>(err, failure);
  // Built on `control` and not on `err`, or the capability added just before would be lost.
  return runnerservices::WithCapability<runnerservices::NativeProcessFailureEvidence>(control, failure);
}

// A later scope for the same chat replaces the earlier one; an empty chat id is ignored, so events
// without a chat find no scope.
void Runner::RememberAgentScope(std::string_view chat_id, AgentScope scope) {
  if (chat_id.empty()) return;
  base::WriterLock lock(workspace_mu_);
  agent_scopes_[std::string(chat_id)] = std::move(scope);
}

// Returns a copy made under the reader lock, so the caller may use it while other threads write.
// An unknown chat gives an empty scope, whose fields LogAgentLifecycle then leaves out.
Runner::AgentScope Runner::AgentScopeForChat(std::string_view chat_id) const {
  base::ReaderLock lock(workspace_mu_);
  auto it = agent_scopes_.find(chat_id);
  return it == agent_scopes_.end() ? AgentScope{} : it->second;
}

void Runner::LogAgentLifecycle(const acp::AgentLifecycleEvent& event) const {
  if (logger_.handler() == nullptr) return;
  // Any kind other than "stopped" is logged as a start.
  const bool stopped = event.kind == "stopped";
  const std::string name = stopped ? "agent_process_stopped" : "agent_process_started";
  std::vector<logging::Attr> attrs;
  attrs.push_back(logging::String("event", name));
  attrs.push_back(logging::String("agent_provider_id", event.provider_name));
  // A provider the catalogue does not know loses only its display name and programs; the rest of
  // the record is still written.
  if (auto described = agentprograms::ProviderDescription(event.provider_name)) {
    attrs.push_back(logging::String("agent_provider_name", described->display_name));
    std::string programs;
    for (const std::string& program : described->programs) programs += (programs.empty() ? "" : ", ") + program;
    attrs.push_back(logging::String("agent_programs", std::move(programs)));
  }
  // Leaves out empty values, so an attribute logged through it always has content.
  const auto text = [&attrs](std::string key, const std::string& value) {
    if (!value.empty()) attrs.push_back(logging::String(std::move(key), value));
  };
  text("runner_agent_handle", event.handle);
  if (event.os_pid != 0) attrs.push_back(logging::Int64("agent_os_pid", event.os_pid));
  text("agent_acp_session_id", event.acp_session_id);
  text("chat_id", event.chat_id);
  const AgentScope scope = AgentScopeForChat(event.chat_id);
  text("root_chat_id", scope.root_chat_id);
  text("kelvara_session_id", scope.session_id);
  text("workspace_id", scope.workspace_id);
  text("workspace_project_id", scope.project_id);
  text("account_id", scope.account_id);
  text("user_id", scope.user_id);
  if (!stopped) {
    attrs.push_back(logging::Bool("agent_resumed_saved_session", event.resumed_saved_session));
  } else {
    // Reason, exit code and times are written even when empty or zero, since an exit code of 0 is
    // an answer in itself; only the signal is dropped when empty.
    attrs.push_back(logging::String("agent_stop_reason", event.stop_reason));
    attrs.push_back(logging::Int64("agent_exit_code", event.exit_code));
    attrs.push_back(logging::Int64("agent_lived_seconds", RoundedSeconds(event.lived)));
    attrs.push_back(logging::Int64("agent_idle_seconds", RoundedSeconds(event.idle)));
    text("agent_exit_signal", event.signal);
  }
  logger_.LogAttrs(logging::Level::kInfo, name, std::move(attrs));
}

// A later source for the same chat replaces the earlier one. The source is called with
// turn_terminals_mu_ held, so it must not call this method or TurnTerminalPIDs, which take the
// same lock.
void Runner::RememberTurnTerminals(std::string_view chat_id, std::function<std::vector<int>()> source) {
  base::MutexLock lock(turn_terminals_mu_);
  turn_terminals_[std::string(chat_id)] = std::move(source);
}

// Reads and prunes in one pass: a chat whose source is empty or reports no pid is forgotten, and
// is not asked again until RememberTurnTerminals is called for it anew.
std::map<std::string, std::vector<int>, std::less<>> Runner::TurnTerminalPIDs() {
  std::map<std::string, std::vector<int>, std::less<>> out;
  base::MutexLock lock(turn_terminals_mu_);
  for (auto it = turn_terminals_.begin(); it != turn_terminals_.end();) {
    std::vector<int> pids = it->second ? it->second() : std::vector<int>();
    if (pids.empty()) {
      // erase returns the next entry, which is why the loop header does not advance the iterator
      // itself.
      it = turn_terminals_.erase(it);
      continue;
    }
    out[it->first] = std::move(pids);
    ++it;
  }
  return out;
}

// Roots come out grouped by chat in byte order: first the chat's agent processes, then its
// terminals by rising pid. Without a manager the list is empty, even if terminals are remembered.
std::vector<processes::Root> Runner::ProcessRoots() {
  std::vector<processes::Root> roots;
  if (manager_ == nullptr) return roots;
  std::vector<acp::ProcessStatus> statuses;
  // Each status is taken once, so the set of chats and the rows built from it rest on the same
  // snapshot.
  for (const auto& process : manager_->GetRegistry().List()) statuses.push_back(process->GetStatus());
  auto terminals = TurnTerminalPIDs();
  std::set<std::string> chats;
  for (const auto& status : statuses) chats.insert(status.chat_id);
  // Adds the chats that have terminals but no registered process, which would otherwise be missed.
  for (const auto& [chat, pids] : terminals) chats.insert(chat);
  for (const std::string& chat : chats) {
    for (const auto& status : statuses) {
      // A process without a positive pid gives no root, but its chat still stays in the set.
      if (status.chat_id != chat || status.pid <= 0) continue;
      roots.push_back({"agent", status.pid, chat, status.provider_name, status.state});
    }
    auto found = terminals.find(chat);
    if (found == terminals.end()) continue;
    std::vector<int> pids = found->second;
    std::ranges::sort(pids);
    // Terminals are also listed as "agent"; their empty provider and state tell them apart from
    // the rows above.
    for (int pid : pids) roots.push_back({"agent", pid, chat, "", ""});
  }
  return roots;
}

// Counts terminals, running turns, and operations whose outcome is not settled. With two
// checkpoint reports and three processes, one prompting, one ready and one in some other state, it
// gives one turn and three uncertain operations, before pending homes are added.
base::Result<runnerproto::RuntimeWorkCensus> Runner::CountRuntimeWork() {
  runnerproto::RuntimeWorkCensus census;
  std::int64_t terminals = 0;
  {
    // Both numbers are read under one lock so that they belong together; it is released before the
    // registry is walked.
    base::MutexLock lock(work_census_mu_);
    terminals = native_terminal_work_;
    census.uncertain_operations = static_cast<std::int64_t>(checkpoint_reports_.size());
  }
  // A negative count means the number of terminals is not known. The census is then refused as a
  // whole, since a partial one could pass for an idle runner.
  if (terminals < 0) return base::Unexpected(ErrWorkCensusUnavailable());
  census.terminals = terminals;
  std::set<std::string> registered;
  if (manager_ != nullptr) {
    for (const auto& process : manager_->GetRegistry().List()) {
      const acp::ProcessStatus status = process->GetStatus();
      // Noted whatever the state of the process, so a stopped one also counts as registered in the
      // call to PendingHomes below.
      registered.insert(status.chat_id);
      if (status.state == acp::kStatePrompting) {
        ++census.turns;
      } else if (status.state != acp::kStateReady && status.state != acp::kStateStopped) {
        ++census.uncertain_operations;
      }
    }
  }
  // Has to follow the registry walk, because `registered` must be complete when it is handed over.
  if (agent_homes_open_ && agent_starts_ != nullptr) {
    census.uncertain_operations += static_cast<std::int64_t>(agent_starts_->PendingHomes(registered));
  }
  return census;
}

// The same census as JSON; a failed count and a failed encoding both reach the caller as they are.
base::Result<base::RawJSON> Runner::RuntimeWorkCensus() {
  auto census = CountRuntimeWork();
  if (!census) return base::Unexpected(census.error());
  auto raw = base::Encode(*census);
  if (!raw) return base::Unexpected(raw.error());
  return base::RawJSON(std::move(*raw));
}

}  // namespace kelvara::acpexec
