// Debug capture of the agent processes and their process-state reports.
#include "runnertool/acpexec/debug_capture.h"

#include <utility>

#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {

namespace {

// Whatever is not listed here counts as active, including a state this code doesn't know.
// ProcessStateFromACPEvent works the other way round and lists the active states.
bool InactiveState(std::string_view state) {
  return state == acp::kStateStopping || state == acp::kStateStopped || state == acp::kStateError;
}

runnerproto::ACPDebugEvent DebugEventFromACP(std::string_view workspace_id, const acp::Process& process,
                                             const acp::DebugMessage& message) {
  runnerproto::ACPDebugEvent ev;
  ev.id = message.id;
  ev.workspace_id = std::string(workspace_id);
  ev.chat_id = process.ChatID();
  // A message carried over from an earlier process keeps that process's id; a blank id falls back
  // to the current one.
  ev.process_id = message.process_id.empty() ? process.ID() : message.process_id;
  ev.provider_name = process.ProviderName();
  ev.session_id = process.SessionID();
  ev.timestamp = message.timestamp;
  ev.direction = message.direction;
  ev.data = message.data;
  return ev;
}

}  // namespace

runnerproto::ACPProcessState ProcessStateFromACP(std::string_view workspace_id, std::string_view account_id,
                                                 const acp::Process& process) {
  // State, ids and PID come from this one snapshot. The activity time and debug counters are
  // separate calls and can be slightly newer.
  const acp::ProcessStatus status = process.GetStatus();
  runnerproto::ACPProcessState st;
  st.workspace_id = std::string(workspace_id);
  st.account_id = std::string(account_id);
  st.chat_id = status.chat_id;
  st.process_id = status.process_id;
  st.provider_name = status.provider_name;
  st.session_id = status.session_id;
  st.state = status.state;
  st.started_at = status.started_at;
  st.pid = InactiveState(status.state) ? 0 : status.pid;
  st.last_activity_at = process.LastActivityAt();
  st.debug_enabled = process.DebugEnabled();
  st.debug_message_count = process.DebugMessageCount();
  st.debug_buffer_bytes = process.DebugBufferBytes();
  st.active = !InactiveState(status.state);
  return st;
}

// The event decides state and activity alone; PID and counters stay as the process's own status
// gave them. A missing or empty event state changes nothing, and an unknown name is kept as the
// state but counts as inactive.
runnerproto::ACPProcessState ProcessStateFromACPEvent(std::string_view workspace_id, std::string_view account_id,
                                                      const acp::Process& process, const acp::ACPEvent& event) {
  runnerproto::ACPProcessState st = ProcessStateFromACP(workspace_id, account_id, process);
  if (event.process_state && !event.process_state->state.empty()) {
    const std::string& state = event.process_state->state;
    st.state = state;
    st.active = state == acp::kStateStarting || state == acp::kStateInitializing || state == acp::kStateReady ||
                state == acp::kStatePrompting;
  }
  return st;
}

// The order matters: the manager's switch comes first because EnsureDebugSubscription asks each
// process whether debug is on, and the reports should show the new setting. Each registered
// process is reported even if its setting did not change.
base::Status Runner::SetDebugEnabled(const base::Context&, bool enabled, runner::EmitFunc emit) {
  if (manager_ == nullptr) return base::Ok();
  // Kept when switching off as well, since HandleProcessStopped has no emitter of its own and
  // reports through this one.
  if (emit) RememberDebugEmitter(emit);
  manager_->SetEnableDebug(enabled);
  if (!enabled) ClearDebugSubscriptions();
  for (const auto& process : manager_->GetRegistry().List()) {
    const std::string workspace_id = WorkspaceIDForChat(process->ChatID());
    if (enabled) (void)EnsureDebugSubscription(workspace_id, process->ChatID(), process, emit);
    EmitACPProcessState(workspace_id, AccountIDForChat(process->ChatID()), process, emit);
  }
  return base::Ok();
}

base::Status Runner::SetRuntimeConfig(const base::Context& ctx, const runnerproto::SetACPRuntimeConfigRequest& req,
                                      runner::EmitFunc emit) {
  // An absent value means leave the setting alone, which differs from an explicit false.
  if (!req.debug_enabled) return base::Ok();
  return SetDebugEnabled(ctx, *req.debug_enabled, std::move(emit));
}

// Brings the chat's subscription in line with the process and returns true only if it made a new
// one. Without an emitter nothing changes, not even an outdated subscription. While the process id
// stays the same the first emitter stays in use, and one passed later is ignored.
bool Runner::EnsureDebugSubscription(std::string_view workspace_id, std::string_view chat_id,
                                     const std::shared_ptr<acp::Process>& process, const runner::EmitFunc& emit) {
  if (!emit) return false;
  std::function<void()> ended;
  bool subscribed = false;
  {
    base::MutexLock lock(debug_mu_);
    auto it = debug_subscriptions_.find(chat_id);
    // No process, or one with debug off, ends the chat's subscription if it has one.
    if (process == nullptr || !process->DebugEnabled()) {
      if (it != debug_subscriptions_.end()) {
        ended = std::move(it->second.unsubscribe);
        debug_subscriptions_.erase(it);
      }
    } else if (it == debug_subscriptions_.end() || it->second.process_id != process->ID()) {
      // The chat has moved on to another process, so the old process's subscription is ended once
      // the lock is released.
      if (it != debug_subscriptions_.end()) ended = std::move(it->second.unsubscribe);
      // The process holds this callback, so a shared pointer inside it would keep the process
      // alive through itself.
      std::weak_ptr<acp::Process> weak = process;
      auto unsubscribe = process->SubscribeDebugMessages(
          [weak, workspace = std::string(workspace_id), emit](const acp::DebugMessage& message) {
            if (auto p = weak.lock()) (void)emit(DebugEventFromACP(workspace, *p, message));
          });
      debug_subscriptions_[std::string(chat_id)] = {process->ID(), std::move(unsubscribe)};
      subscribed = true;
    }
  }
  // Called without debug_mu_ held, so the unsubscribe step can't block on a thread that is waiting
  // for that lock.
  if (ended) ended();
  return subscribed;
}

// Sends what the process has buffered so far, in buffer order. It makes no subscription, so later
// messages need EnsureDebugSubscription.
void Runner::EmitBufferedDebug(std::string_view workspace_id, const std::shared_ptr<acp::Process>& process,
                               const runner::EmitFunc& emit) const {
  if (process == nullptr || !emit || !process->DebugEnabled()) return;
  for (const acp::DebugMessage& message : process->GetDebugMessages()) {
    (void)emit(DebugEventFromACP(workspace_id, *process, message));
  }
}

void Runner::EmitACPProcessState(std::string_view workspace_id, std::string_view account_id,
                                 const std::shared_ptr<acp::Process>& process, const runner::EmitFunc& emit) const {
  if (process == nullptr || !emit) return;
  (void)emit(ProcessStateFromACP(workspace_id, account_id, *process));
}

// A blank account id keeps the one already known: ws-1 with acct-1, followed by ws-2 with a blank
// account, leaves ws-2 with acct-1. A blank chat or workspace id stores nothing.
void Runner::RememberScope(std::string_view chat_id, std::string_view workspace_id, std::string_view account_id) {
  if (chat_id.empty() || workspace_id.empty()) return;
  base::WriterLock lock(workspace_mu_);
  workspaces_[std::string(chat_id)] = std::string(workspace_id);
  if (!account_id.empty()) accounts_[std::string(chat_id)] = std::string(account_id);
}

// Gives an empty string for a chat that was never remembered, so callers still send their report,
// just without the workspace id.
std::string Runner::WorkspaceIDForChat(std::string_view chat_id) const {
  base::ReaderLock lock(workspace_mu_);
  auto it = workspaces_.find(chat_id);
  return it == workspaces_.end() ? std::string() : it->second;
}

std::string Runner::AccountIDForChat(std::string_view chat_id) const {
  base::ReaderLock lock(workspace_mu_);
  auto it = accounts_.find(chat_id);
  return it == accounts_.end() ? std::string() : it->second;
}

void Runner::RememberDebugEmitter(runner::EmitFunc emit) {
  if (!emit) return;
  base::WriterLock lock(debug_emit_mu_);
  debug_emit_ = std::move(emit);
}

void Runner::EmitDebugMessage(const runner::Message& message) const {
  runner::EmitFunc emit;
  {
    base::ReaderLock lock(debug_emit_mu_);
    // Copied so that the call below runs without the lock; a slow emitter then doesn't hold up
    // RememberDebugEmitter.
    emit = debug_emit_;
  }
  if (emit) (void)emit(message);
}

void Runner::RemoveDebugSubscription(std::string_view chat_id) {
  std::function<void()> ended;
  {
    base::MutexLock lock(debug_mu_);
    auto it = debug_subscriptions_.find(chat_id);
    if (it == debug_subscriptions_.end()) return;
    ended = std::move(it->second.unsubscribe);
    debug_subscriptions_.erase(it);
  }
  if (ended) ended();
}

void Runner::ClearDebugSubscriptions() {
  std::map<std::string, Subscription, std::less<>> ended;
  {
    base::MutexLock lock(debug_mu_);
    // Takes the whole map in one step, so the unsubscribe calls run outside the lock and a
    // subscription made meanwhile lands in the fresh map.
    ended.swap(debug_subscriptions_);
  }
  for (auto& [chat, sub] : ended) {
    if (sub.unsubscribe) sub.unsubscribe();
  }
}

// Ends the subscription first so the process's messages are no longer forwarded, then gives up its
// agent homes and temporary folder, and reports last. The report is built from the process and
// then overwritten, because the process may still show debug on or messages in its buffer.
void Runner::HandleProcessStopped(const std::shared_ptr<acp::Process>& process) {
  if (process == nullptr) return;
  const std::string chat_id = process->ChatID();
  RemoveDebugSubscription(chat_id);
  if (agent_starts_ != nullptr) agent_starts_->ReleaseAgentHomesForProcess(chat_id, process->ID());
  CleanupTemporaryWorkdirForProcess(chat_id, process->ID());
  runnerproto::ACPProcessState st = ProcessStateFromACP(WorkspaceIDForChat(chat_id), AccountIDForChat(chat_id), *process);
  st.active = false;
  st.debug_enabled = false;
  st.debug_message_count = 0;
  st.debug_buffer_bytes = 0;
  EmitDebugMessage(st);
}

}  // namespace kelvara::acpexec
