// A chat's agent session state: numbered snapshots, the process generation,
// their publication on agent events, and the mode, config option and turn
// selection changes the engine asks for.
#include <utility>

#include "base/unicode.h"
#include "runnertool/acpexec/debug_capture.h"
#include "runnertool/acpexec/lifecycle_log.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {

namespace {

const base::Error& ErrChatIDRequired() {
  static const base::Error err("acpexec: chat id is required");
  return err;
}

// Picks the events that lead to a new snapshot. Other types are turned away before a number is
// taken, so they leave no gap in the sequence.
bool PublishesSessionState(acp::ACPEventType type) {
  switch (type) {
    case acp::ACPEventType::kError:
    case acp::ACPEventType::kModeChange:
    case acp::ACPEventType::kSessionInfo:
    case acp::ACPEventType::kProcessState:
    case acp::ACPEventType::kCommandsUpdate:
    case acp::ACPEventType::kConfigOptionUpdate:
      return true;
    default:
      return false;
  }
}

// The runner's progress gate seen through the agent manager's interface.
class ProgressGate final : public acp::TurnSelectionApplyProgress {
 public:
  // Keeps only a reference, so the runner's progress object must outlive the gate.
  // ApplyTurnSelection builds the gate on its stack for one call.
  explicit ProgressGate(runner::TurnSelectionApplyProgress& progress) : progress_(progress) {}
  base::Status After(int index) override { return progress_.After(index); }
  base::Status Before(int index) override { return progress_.Before(index); }
  bool ShouldApply(int index) const override { return progress_.ShouldApply(index); }

 private:
  runner::TurnSelectionApplyProgress& progress_;
};

}  // namespace

// An absent list stays absent and an empty list stays an empty list. The two differ for the
// reader, as an absent one is encoded as null.
std::optional<std::vector<runnerproto::ACPConfigOption>> ConvertConfigOptions(
    const std::optional<std::vector<acp::ConfigOption>>& options) {
  if (!options) return std::nullopt;
  std::vector<runnerproto::ACPConfigOption> out;
  out.reserve(options->size());
  for (const acp::ConfigOption& o : *options) {
    runnerproto::ACPConfigOption c{o.id, o.name, o.description, o.category, o.type, o.current_value.text, {}};
    for (const acp::ConfigOptionValue& v : o.options.items) c.options.push_back({v.value, v.name, v.description});
    out.push_back(std::move(c));
  }
  return out;
}

// Copies the whole record first, so fields that aren't text come through unchanged, then trims the
// text fields. "  sandbox " becomes "sandbox", and padding can't make equal values look different.
runnerproto::ACPConfigCacheProvenance CloneACPConfigCacheProvenance(const runnerproto::ACPConfigCacheProvenance& p) {
  runnerproto::ACPConfigCacheProvenance c = p;
  c.user_id = std::string(base::TrimSpace(p.user_id));
  c.environment_kind = std::string(base::TrimSpace(p.environment_kind));
  c.target_scope_id = std::string(base::TrimSpace(p.target_scope_id));
  c.provisioning_fingerprint = std::string(base::TrimSpace(p.provisioning_fingerprint));
  c.observation_revision = std::string(base::TrimSpace(p.observation_revision));
  return c;
}

// HandleSessionStateEvent takes this lock while holding session_state_mu_. Code that needs both
// must take them in that order.
void Runner::SetSessionEventCaptureFactory(runner::ACPSessionEventCaptureFactory factory) {
  base::WriterLock lock(session_event_capture_mu_);
  session_event_capture_ = std::move(factory);
}

// Stores what is known about the origin of a chat's config cache. A new record replaces the old
// one whole; the fields of the two are not merged.
void Runner::RememberConfigCacheProvenance(std::string_view chat_id, std::string_view user_id,
                                           const std::optional<runnerproto::ACPConfigCacheProvenance>& provenance) {
  const std::string chat(base::TrimSpace(chat_id));
  if (chat.empty()) return;
  runnerproto::ACPConfigCacheProvenance copy =
      provenance ? CloneACPConfigCacheProvenance(*provenance) : runnerproto::ACPConfigCacheProvenance{};
  // The record's own user id wins, and the caller's only fills a blank.
  if (copy.user_id.empty()) copy.user_id = std::string(base::TrimSpace(user_id));
  // An observation revision alone isn't enough to store a record. Returning here also keeps the
  // earlier entry: after a call with user "user", a call with a blank user and only a revision
  // changes nothing.
  if (copy.user_id.empty() && copy.environment_kind.empty() && copy.target_scope_id.empty() &&
      copy.provisioning_fingerprint.empty() && !copy.claude_plan) {
    return;
  }
  base::WriterLock lock(workspace_mu_);
  config_cache_provenance_[chat] = std::move(copy);
}

std::optional<runnerproto::ACPConfigCacheProvenance> Runner::ConfigCacheProvenanceForChat(
    std::string_view chat_id) const {
  const std::string_view chat = base::TrimSpace(chat_id);
  if (chat.empty()) return std::nullopt;
  base::ReaderLock lock(workspace_mu_);
  auto it = config_cache_provenance_.find(chat);
  if (it == config_cache_provenance_.end()) return std::nullopt;
  return CloneACPConfigCacheProvenance(it->second);
}

// Fills a snapshot from the manager's live state under a number and generation chosen by the
// caller. The callers have released session_state_mu_ by then, so the content can be newer than
// the moment the number was taken.
runnerproto::ACPSessionStateSnapshot Runner::SessionStateSnapshot(std::string_view chat_id,
                                                                 std::string_view workspace_id, std::int64_t seq,
                                                                 std::uint64_t generation) const {
  runnerproto::ACPSessionStateSnapshot s;
  s.chat_id = std::string(chat_id);
  s.workspace_id = std::string(workspace_id);
  s.seq = seq;
  s.process_generation = generation;
  s.config_cache_provenance = ConfigCacheProvenanceForChat(chat_id);
  if (manager_ == nullptr) return s;
  s.active = manager_->GetChatRuntimeStatus(chat_id).phase == acp::kPhaseReady;
  if (auto status = manager_->GetSessionProcessStatus(chat_id)) {
    s.process = runnerproto::ACPSessionProcessStatus{status->process_id, status->session_id, status->provider_name,
                                                     status->state};
  }
  auto process = manager_->GetRegistry().Get(chat_id);
  // Without a registered process, the agent info, modes, commands and config options stay unset,
  // while the provenance and the process status found above are still reported.
  if (process == nullptr) return s;
  if (auto info = process->AgentInfo()) s.agent_info = runnerproto::ACPAgentInfo{info->name, info->version};
  if (auto modes = manager_->GetSessionModes(chat_id)) {
    runnerproto::ACPSessionModes m;
    m.current_mode_id = modes->current_mode_id;
    if (modes->available_modes) {
      // Created before the loop so that an agent reporting no modes yields an empty list, not an
      // absent one. The commands below follow the same rule.
      m.available_modes.emplace();
      for (const acp::SessionMode& mode : *modes->available_modes) {
        m.available_modes->push_back({mode.id, mode.name, mode.description});
      }
    }
    s.modes = std::move(m);
  }
  if (auto commands = process->GetCommands()) {
    s.commands.emplace();
    for (const acp::AvailableCommand& c : *commands) {
      runnerproto::ACPAvailableCommand out{c.name, c.description, std::nullopt};
      if (c.input.value) out.input = runnerproto::ACPAvailableCommandInput{c.input.value->hint};
      s.commands->push_back(std::move(out));
    }
  }
  s.config_options = ConvertConfigOptions(process->GetConfigOptions());
  return s;
}

// Takes the chat's next number for a snapshot that will be reported. The counter starts at 0, so
// the first snapshot gets 1. Number and generation are read under one lock and therefore belong
// together; a chat that never had a subscription has generation 0.
runnerproto::ACPSessionStateSnapshot Runner::NextSessionStateSnapshot(std::string_view chat_id,
                                                                     std::string_view workspace_id) {
  std::int64_t seq = 0;
  std::uint64_t generation = 0;
  {
    base::MutexLock lock(session_state_mu_);
    seq = ++session_state_seq_[std::string(chat_id)];
    generation = session_state_generation_[std::string(chat_id)];
  }
  return SessionStateSnapshot(chat_id, workspace_id, seq, generation);
}

// Reads without taking a number. It uses find rather than indexing, so asking about an unknown
// chat gives 0 and 0 and adds no entry.
runnerproto::ACPSessionStateSnapshot Runner::CurrentSessionStateSnapshot(std::string_view chat_id,
                                                                        std::string_view workspace_id) {
  std::int64_t seq = 0;
  std::uint64_t generation = 0;
  {
    base::MutexLock lock(session_state_mu_);
    if (auto it = session_state_seq_.find(chat_id); it != session_state_seq_.end()) seq = it->second;
    if (auto it = session_state_generation_.find(chat_id); it != session_state_generation_.end()) {
      generation = it->second;
    }
  }
  return SessionStateSnapshot(chat_id, workspace_id, seq, generation);
}

std::uint64_t Runner::CurrentSessionStateGeneration(std::string_view chat_id) {
  base::MutexLock lock(session_state_mu_);
  auto it = session_state_generation_.find(chat_id);
  return it == session_state_generation_.end() ? 0 : it->second;
}

// Keeps one event subscription per chat, tied to a process id. A null process ends it, the same id
// leaves it as it is, and a different id replaces it. When the id is unchanged, the workspace and
// emit function given first stay in use and the new arguments are ignored.
void Runner::EnsureSessionStateSubscription(std::string_view chat_id, std::string_view workspace_id,
                                            const std::shared_ptr<acp::Process>& process,
                                            const runner::EmitFunc& emit) {
  std::function<void()> ended;
  {
    base::MutexLock lock(session_state_mu_);
    auto it = session_state_subscriptions_.find(chat_id);
    if (process == nullptr) {
      if (it != session_state_subscriptions_.end()) {
        // Moved out under the lock but called after it is released, so that unsubscribing doesn't
        // hold up a handler waiting for the same mutex.
        ended = std::move(it->second.unsubscribe);
        session_state_subscriptions_.erase(it);
      }
    } else if (it == session_state_subscriptions_.end() || it->second.process_id != process->ID()) {
      if (it != session_state_subscriptions_.end()) ended = std::move(it->second.unsubscribe);
      const std::string chat(chat_id);
      // Goes up only for a new process. Subscribing p1, p1 again and then p2 gives 1, 1 and 2, and
      // a null process afterwards leaves it at 2.
      ++session_state_generation_[chat];
      // The callback is held by the process it listens to, so a strong pointer to that process
      // would keep it alive through itself. With weak ones, an event arriving after the runner or
      // process has gone is dropped.
      std::weak_ptr<Runner> weak_self = weak_from_this();
      std::weak_ptr<acp::Process> weak_process = process;
      // Subscribing happens under session_state_mu_, so an event on another thread waits in
      // HandleSessionStateEvent until the generation and the entry are both in place.
      auto unsubscribe = process->SubscribeEvents(
          [weak_self, weak_process, chat, workspace = std::string(workspace_id), emit](const acp::ACPEvent& ev) {
            auto self = weak_self.lock();
            auto p = weak_process.lock();
            if (self != nullptr && p != nullptr) self->HandleSessionStateEvent(chat, workspace, p, emit, ev);
          });
      session_state_subscriptions_[chat] = {process->ID(), std::move(unsubscribe)};
    }
  }
  if (ended) ended();
}

// Turns one agent event into messages in two stages. The number, generation and capture slot are
// taken together under the lock; the snapshot is then built and sent without it.
void Runner::HandleSessionStateEvent(const std::string& chat_id, const std::string& workspace_id,
                                     const std::shared_ptr<acp::Process>& process, const runner::EmitFunc& emit,
                                     const acp::ACPEvent& ev) {
  if (!PublishesSessionState(ev.type)) return;
  std::int64_t seq = 0;
  std::uint64_t generation = 0;
  bool has_factory = false;
  std::shared_ptr<runner::ACPSessionEventCapture> capture;
  {
    base::MutexLock lock(session_state_mu_);
    // Suppressed events return before a number is taken. They are dropped, not queued, because
    // ApplyTurnSelection reports the end result itself.
    if (auto it = session_state_suppressed_.find(chat_id); it != session_state_suppressed_.end() && it->second > 0) {
      return;
    }
    seq = ++session_state_seq_[chat_id];
    generation = session_state_generation_[chat_id];
    // The slot is reserved with the number so delivery follows the numbers.
    base::ReaderLock capture_lock(session_event_capture_mu_);
    // The factory runs while session_state_mu_ is held, so it must not call back into runner
    // methods that lock it, such as GetSessionState.
    if (session_event_capture_) {
      has_factory = true;
      capture = session_event_capture_(chat_id);
    }
  }
  // A factory that gives no slot silences the event, and it doesn't fall back to emit. The number
  // is already spent: if this event took 1, the next snapshot gets 2.
  if (has_factory && capture == nullptr) return;
  std::vector<runner::Message> messages;
  // The process state goes ahead of the snapshot in the same batch, so a receiver sees the change
  // before the state that results from it.
  if (ev.type == acp::ACPEventType::kProcessState) {
    messages.emplace_back(ProcessStateFromACPEvent(workspace_id, AccountIDForChat(chat_id), *process, ev));
  }
  messages.emplace_back(SessionStateSnapshot(chat_id, workspace_id, seq, generation));
  if (capture != nullptr) {
    (void)capture->Publish(std::move(messages));
    capture->Discard();
    return;
  }
  if (!emit) return;
  for (const auto& m : messages) (void)emit(m);
}

void Runner::ReportConfigCacheSnapshot(std::string_view chat_id, std::string_view workspace_id,
                                       const runner::EmitFunc& emit) {
  // Checked first so that no number is spent on a snapshot nobody receives.
  if (!emit) return;
  (void)emit(NextSessionStateSnapshot(chat_id, workspace_id));
}

void Runner::ClearSessionStateSubscriptions() {
  std::map<std::string, Subscription, std::less<>> ended;
  {
    base::MutexLock lock(session_state_mu_);
    ended.swap(session_state_subscriptions_);
    for (auto& [chat, sub] : ended) {
      if (sub.unsubscribe) sub.unsubscribe();
    }
    // With the counters gone, a chat seen again starts over at number 1 and generation 1.
    session_state_seq_.clear();
    session_state_generation_.clear();
  }
}

// A plain read: the number stays as it was and the workspace id is left empty.
base::Result<runnerproto::ACPSessionStateSnapshot> Runner::GetSessionState(const base::Context&,
                                                                           std::string_view chat_id) {
  const std::string chat(base::TrimSpace(chat_id));
  if (chat.empty()) return base::Unexpected(ErrChatIDRequired());
  return CurrentSessionStateSnapshot(chat, "");
}

base::Result<runnerproto::ACPSessionStateSnapshot> Runner::SetSessionMode(const base::Context& ctx,
                                                                          std::string_view chat_id,
                                                                          std::string_view mode_id) {
  const std::string chat(base::TrimSpace(chat_id));
  if (chat.empty()) return base::Unexpected(ErrChatIDRequired());
  // A refused change returns before a snapshot is made, so failures use no numbers.
  // SetSessionConfigOption follows the same order.
  if (auto set = manager_->SetSessionMode(ctx, chat, mode_id); !set) {
    return base::Unexpected(ControlFailureEvidence(set.error()));
  }
  return NextSessionStateSnapshot(chat, "");
}

base::Result<runnerproto::ACPSessionStateSnapshot> Runner::SetSessionConfigOption(const base::Context& ctx,
                                                                                  std::string_view chat_id,
                                                                                  std::string_view option_id,
                                                                                  std::string_view value) {
  // Only the chat id is trimmed; the option id and value are passed on as given.
  const std::string chat(base::TrimSpace(chat_id));
  if (chat.empty()) return base::Unexpected(ErrChatIDRequired());
  if (auto set = manager_->SetSessionConfigOption(ctx, chat, option_id, value); !set) {
    return base::Unexpected(ControlFailureEvidence(set.error()));
  }
  return NextSessionStateSnapshot(chat, "");
}

// Applies a turn's mode and config choices as one step. Each change could raise its own event, so
// the chat's event snapshots are held back meanwhile and a single numbered snapshot at the end
// shows the result. An invalid request is refused before anything is held back.
base::Result<runnerproto::ACPSessionStateSnapshot> Runner::ApplyTurnSelection(
    const base::Context& ctx, const runnerproto::TurnSelectionApplyRequest& req,
    runner::TurnSelectionApplyProgress& progress) {
  if (auto valid = req.Validate(); !valid) return base::Unexpected(ControlFailureEvidence(valid.error()));
  const std::string& chat = req.chat_id;
  {
    base::MutexLock lock(session_state_mu_);
    // A count rather than a flag, so that overlapping calls work: two raise it to 2, and the first
    // to finish lowers it to 1, which still holds events back.
    ++session_state_suppressed_[chat];
  }
  // Lifts the suppression on every way out, failures included. On success the returned snapshot is
  // built before this destructor runs, so it is numbered ahead of the events that follow. The
  // entry is erased at 0 to keep idle chats out of the map.
  struct Lift {
    Runner& r;
    const std::string& chat;
    ~Lift() {
      base::MutexLock lock(r.session_state_mu_);
      auto it = r.session_state_suppressed_.find(chat);
      if (it != r.session_state_suppressed_.end() && --it->second < 1) r.session_state_suppressed_.erase(it);
    }
  } lift{*this, chat};
  acp::TurnSelection selection;
  selection.turn_id = req.turn_id;
  selection.dispatch_digest = req.dispatch_digest;
  selection.mode_id = req.selected_mode_id;
  selection.model_config_option_id = req.model_config_option_id;
  selection.config_values = req.selected_config_values;
  ProgressGate gate(progress);
  if (auto applied = manager_->ApplyTurnSelection(ctx, chat, gate, selection); !applied) {
    return base::Unexpected(ControlFailureEvidence(applied.error()));
  }
  return NextSessionStateSnapshot(chat, "");
}

}  // namespace kelvara::acpexec
