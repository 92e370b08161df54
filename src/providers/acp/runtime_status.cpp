// The chat runtime records, the status they and the registry give, and the
// stop operations of replacement, lifecycle handles and shutdown.
#include "providers/acp/runtime_status.h"

#include "base/unicode.h"
#include "providers/acp/manager.h"
#include "providers/acp/process.h"

namespace kelvara::acp {

using base::Status;

// Builds a failed status even without a classified error; the error text is then empty. A zero
// start time leaves started_at unset, so the JSON omits it instead of showing a time for a process
// that never existed.
ChatRuntimeStatus RuntimeStatusFromClassifiedError(std::string_view provider,
                                                   const std::optional<ClassifiedError>& classified,
                                                   base::Time started_at) {
  ChatRuntimeStatus st;
  st.phase = std::string(kPhaseFailed);
  st.provider_name = std::string(provider);
  if (!started_at.IsZero()) st.started_at = started_at;
  if (classified) {
    st.error = classified->MessageForUser();
    st.acp_error = classified->normalized;
    st.recovery = classified->recovery;
    if (classified->auth_methods) st.auth_methods = *classified->auth_methods;
  }
  return st;
}

// Maps the state string to a phase. A stopping or stopped process counts as idle but keeps its
// provider name, while a null process or a state not listed here gives idle with no provider.
ChatRuntimeStatus RuntimeStatusFromProcess(const Process* process) {
  ChatRuntimeStatus st;
  st.phase = std::string(kPhaseIdle);
  if (process == nullptr) return st;
  const std::string state = process->State();
  const base::Time started = process->StartedAt();
  auto with_start = [&](std::string_view phase) {
    st.phase = std::string(phase);
    st.provider_name = process->ProviderName();
    if (!started.IsZero()) st.started_at = started;
  };
  if (state == kStateReady || state == kStatePrompting) {
    with_start(kPhaseReady);
  } else if (state == kStateStarting || state == kStateInitializing) {
    with_start(kPhaseStarting);
  } else if (state == kStateStopping || state == kStateStopped) {
    st.provider_name = process->ProviderName();
  } else if (state == kStateError) {
    // The status built so far is dropped here, since the failure status sets its own phase,
    // provider and start time.
    return RuntimeStatusFromClassifiedError(process->ProviderName(), process->CurrentClassifiedError(),
                                            started);
  }
  return st;
}

// ---- records ----

void Manager::SetRuntimeStarting(std::string_view chat_id, std::string_view provider,
                                 const std::shared_ptr<Process>& process) {
  if (chat_id.empty()) return;
  ChatRuntimeRecord r;
  r.provider_name = std::string(provider);
  r.phase = std::string(kPhaseStarting);
  r.startup = process;
  if (process) r.started_at = process->StartedAt();
  // The record is complete before the lock is taken, so only the map write runs under it. It
  // replaces the old record whole, an earlier failure included.
  base::WriterLock lock(runtime_mu_);
  chat_runtime_.insert_or_assign(std::string(chat_id), std::move(r));
}

// Leaves startup empty: once a chat is ready, its process is found through the registry alone.
void Manager::SetRuntimeReady(std::string_view chat_id, const std::shared_ptr<Process>& process) {
  if (chat_id.empty() || !process) return;
  ChatRuntimeRecord r;
  r.provider_name = process->ProviderName();
  r.phase = std::string(kPhaseReady);
  r.started_at = process->StartedAt();
  base::WriterLock lock(runtime_mu_);
  chat_runtime_.insert_or_assign(std::string(chat_id), std::move(r));
}

void Manager::SetRuntimeFailure(std::string_view chat_id, std::string_view provider,
                                std::optional<ClassifiedError> classified, base::Time started_at) {
  if (chat_id.empty()) return;
  ChatRuntimeRecord r;
  r.provider_name = std::string(provider);
  r.phase = std::string(kPhaseFailed);
  r.started_at = started_at;
  r.classified = std::move(classified);
  base::WriterLock lock(runtime_mu_);
  chat_runtime_.insert_or_assign(std::string(chat_id), std::move(r));
}

// Drops whatever record the chat has, so a stored failure no longer comes back from
// RuntimeShortCircuitError.
void Manager::SetRuntimeIdle(std::string_view chat_id) {
  if (chat_id.empty()) return;
  base::WriterLock lock(runtime_mu_);
  if (auto it = chat_runtime_.find(chat_id); it != chat_runtime_.end()) chat_runtime_.erase(it);
}

void Manager::ClearRuntimeIfStartupMatches(std::string_view chat_id,
                                           const std::shared_ptr<Process>& process) {
  if (chat_id.empty() || !process) return;
  base::WriterLock lock(runtime_mu_);
  auto it = chat_runtime_.find(chat_id);
  // The pointer check protects a newer record. If another start replaced this one, or the chat
  // became ready and startup is empty, the record stays.
  if (it != chat_runtime_.end() && it->second.startup == process) chat_runtime_.erase(it);
}

std::optional<ChatRuntimeRecord> Manager::RuntimeRecord(std::string_view chat_id) const {
  base::ReaderLock lock(runtime_mu_);
  auto it = chat_runtime_.find(chat_id);
  if (it == chat_runtime_.end()) return std::nullopt;
  return it->second;
}

// Gives back the stored failure only for the provider it was recorded under, so one provider's
// error is not returned for another. A failed record without a classified error also gives
// nullopt.
std::optional<ClassifiedError> Manager::RuntimeShortCircuitError(std::string_view chat_id,
                                                                 std::string_view provider) const {
  std::optional<ChatRuntimeRecord> r = RuntimeRecord(chat_id);
  if (!r || r->provider_name != provider || r->phase != kPhaseFailed) return std::nullopt;
  return r->classified;
}

// A registered process wins over one that is still starting; the record is consulted only when the
// registry has none.
std::shared_ptr<Process> Manager::CurrentSessionProcess(std::string_view chat_id) const {
  if (std::shared_ptr<Process> p = registry_.Get(chat_id)) return p;
  std::optional<ChatRuntimeRecord> r = RuntimeRecord(chat_id);
  if (r && r->phase == kPhaseStarting) return r->startup;
  return nullptr;
}

// ---- status ----

ChatRuntimeStatus Manager::GetChatRuntimeStatus(std::string_view chat_id) const {
  if (std::shared_ptr<Process> p = registry_.Get(chat_id)) return RuntimeStatusFromProcess(p.get());
  if (std::optional<ChatRuntimeRecord> r = RuntimeRecord(chat_id)) {
    if (r->phase == kPhaseStarting && r->startup) return RuntimeStatusFromProcess(r->startup.get());
    // A ready record with no registered process behind it falls through to idle, because ready is
    // only believed from a live process.
    if (r->phase != kPhaseReady) {
      return RuntimeStatusFromClassifiedError(r->provider_name, r->classified, r->started_at);
    }
  }
  return RuntimeStatusFromProcess(nullptr);
}

std::optional<ProcessStatus> Manager::GetSessionProcessStatus(std::string_view chat_id) const {
  std::shared_ptr<Process> p = CurrentSessionProcess(chat_id);
  if (!p) return std::nullopt;
  return p->GetStatus();
}

// ---- stopping ----

void Manager::CallOnProcessStop(const std::shared_ptr<Process>& process) const {
  ProcessStopCallback cb;
  {
    base::ReaderLock lock(on_process_stop_mu_);
    // The callback is copied under the lock and run after its release, so a slow callback does not
    // hold up whoever wants to replace it.
    cb = on_process_stop_;
  }
  if (cb) cb(process);
}

// Stops the starting process first, then the registered one. A failed stop returns at once and
// leaves that process's record or entry in place, so a later call can still find it. After a
// successful stop the tracking is dropped before the callback runs.
Status Manager::StopCurrentSessionProcessWith(
    std::string_view chat_id, const std::function<Status(const std::shared_ptr<Process>&)>& stop) {
  std::optional<ChatRuntimeRecord> r = RuntimeRecord(chat_id);
  if (r && r->phase == kPhaseStarting && r->startup) {
    KV_RETURN_IF_ERROR(stop(r->startup));
    ClearRuntimeIfStartupMatches(chat_id, r->startup);
    CallOnProcessStop(r->startup);
  }
  if (std::shared_ptr<Process> p = registry_.Get(chat_id)) {
    KV_RETURN_IF_ERROR(stop(p));
    // The registry lock is not held during the stop, so the entry may have changed by now. In that
    // case the new entry is kept and the callback is not called.
    if (!registry_.UnregisterIfCurrent(chat_id, p->ID(), p)) {
      return base::Unexpected("exact ACP process changed before unregister");
    }
    CallOnProcessStop(p);
  }
  return base::Ok();
}

// Logs a failed stop and still returns the error, so the caller decides whether to go on. Registry
// and records are left alone.
Status Manager::StopDetachedSessionProcess(const std::shared_ptr<Process>& process) {
  if (!process) return base::Ok();
  Status st = process->Stop();
  if (!st) {
    registry_.Logger().Warn("error stopping process", {{"chat_id", process->ChatID()},
                                                       {"process_id", process->ID()},
                                                       {"error", st.error()}});
  }
  return st;
}

base::Result<ChatProcessLifecycle::StopIfCurrentResult> Manager::StopProcessIfCurrentLocked(
    std::string_view chat_id, std::string_view process_id) {
  std::shared_ptr<Process> p = registry_.Get(chat_id);
  // A missing process or another id is no error: the caller gets a default result and nothing is
  // stopped.
  if (!p || p->ID() != process_id) return ChatProcessLifecycle::StopIfCurrentResult{};
  // The status is taken before the stop, so the result shows the process as it was and not as
  // stopped.
  ChatProcessLifecycle::StopIfCurrentResult out{p->GetStatus(), true};
  KV_RETURN_IF_ERROR(StopDetachedSessionProcess(p));
  if (!registry_.UnregisterIfCurrent(chat_id, process_id, p)) {
    return base::Unexpected("exact ACP process changed before unregister");
  }
  CallOnProcessStop(p);
  // Comes last, so a failed stop or a changed entry leaves the runtime record untouched.
  SetRuntimeIdle(chat_id);
  return out;
}

Status Manager::WithChatProcessLifecycle(
    std::string_view chat_id, const std::function<Status(ChatProcessLifecycle&)>& operation) {
  // An id of spaces alone is refused like an empty one, before a mutex is fetched for it.
  if (base::TrimSpace(chat_id).empty()) return base::Unexpected("chat id is required");
  if (!operation) return base::Unexpected("chat process lifecycle operation is required");
  std::shared_ptr<base::Mutex> mu = GetChatMutex(chat_id);
  // Held until the operation returns, so lifecycle operations on one chat run one after another.
  // The shared pointer is declared first and so outlives the lock on its mutex.
  base::MutexLock lock(*mu);
  ChatProcessLifecycle handle(this, std::string(chat_id));
  return operation(handle);
}

base::Result<ChatProcessLifecycle::StopIfCurrentResult> ChatProcessLifecycle::StopProcessIfCurrent(
    std::string_view process_id) {
  if (manager_ == nullptr) return base::Unexpected("chat process lifecycle is unavailable");
  return manager_->StopProcessIfCurrentLocked(chat_id_, process_id);
}

Status ChatProcessLifecycle::StopCurrentProcess() {
  if (manager_ == nullptr) return base::Unexpected("chat process lifecycle is unavailable");
  KV_RETURN_IF_ERROR(manager_->StopCurrentSessionProcessWith(
      chat_id_, [](const std::shared_ptr<Process>& p) { return p->Stop(); }));
  // Reached only when the stops succeeded. It also clears a failed record, which the stop itself
  // does not touch.
  manager_->SetRuntimeIdle(chat_id_);
  return base::Ok();
}

}  // namespace kelvara::acp
