// The manager's operations on a chat's live agent: sending one turn,
// applying a dispatched turn's selection, and the session pass-through.
#include "base/task.h"
#include "base/wait_first.h"
#include "providers/acp/manager.h"

namespace kelvara::acp {

using base::Status;

namespace {

// Carries a chat's turns to its agent process. SendMessage holds the chat's mutex while it reuses
// or starts the process, builds the prompt blocks and hands them to a pool task, then returns
// while the prompt is still running. That task signals prompt-done at its end, which is what the
// next send on the same process waits for. ApplyTurnSelection takes the same mutex, so it cannot
// interleave with a send's preparation. The session pass-through calls look up the process in the
// registry without taking that mutex.
StartProcessRequest StartRequestFrom(const SendMessageRequest& r) {
  StartProcessRequest s;
  // Covers what is needed to start or match a process. The turn's own parts, such as content,
  // attachments and the verified selection, stay with SendMessage.
  s.require_exact_resume = r.require_exact_resume;
  s.chat_id = r.chat_id;
  s.workspace_id = r.workspace_id;
  s.user_id = r.user_id;
  s.database_path = r.database_path;
  s.provider_name = r.provider_name;
  s.provider_override = r.provider_override;
  s.session_instructions = r.session_instructions;
  s.work_dir = r.work_dir;
  s.resume_decision = r.resume_decision;
  s.history = r.history;
  s.handler = r.handler;
  s.turn_binding = r.turn_binding;
  s.agent_environment = r.agent_environment;
  s.command_environment = r.command_environment;
  s.continue_only_named_session = r.continue_only_named_session;
  return s;
}

void LogPromptError(const logging::Logger& logger, const std::string& chat_id, const base::Error& err) {
  // A cancelled prompt is an ordinary end and is not logged.
  if (base::Is(err, base::ErrContextCanceled())) return;
  if (const ClassifiedError* c = base::As<ClassifiedError>(err)) {
    const std::string& kind = c->normalized.issue_kind;
    // These kinds need the user to wait or sign in, so they are warnings; other failures are
    // logged as errors.
    if (kind == "rate_limit" || kind == "session_limit" || kind == "authentication_required") {
      logger.Warn("send prompt stopped for the user to act", {{"chat_id", chat_id}, {"issue_kind", kind}, {"error", err}});
      return;
    }
  }
  logger.Error("send prompt error", {{"chat_id", chat_id}, {"error", err}});
}

// The prompt task and its watcher. They run on the shared pool, outside
// the process's own tasks: the process's stop waits for those, while a
// prompt being retired waits for the stop. Each holds the process, never the
// manager. The prompt outlives the send: its context keeps the send's values
// but not its cancellation; the watcher turns the end of the send's context
// into the process's settled cancellation.
void StartPromptTask(const base::Context& send_ctx, std::shared_ptr<Process> proc, PromptRequest prompt,
                     logging::Logger logger, std::string chat_id) {
  base::RunOnPool([proc = std::move(proc), send_ctx, prompt = std::move(prompt), logger = std::move(logger),
                   chat_id = std::move(chat_id)] {
    auto [prompt_ctx, cancel] = base::WithCancel(base::WithoutCancel(send_ctx));
    // Stored before the watcher starts, so that CancelPromptContext finds this prompt's cancel
    // function and not an earlier one.
    proc->SetPromptCancel(cancel);
    auto stop_watch = std::make_shared<base::DoneSignal>();
    auto watcher_ended = std::make_shared<base::DoneSignal>();
    base::RunOnPool([proc, send_ctx, stop_watch, watcher_ended] {
      // WaitFirst gives the index of what ended first: 1 is the send's context, which cancels the
      // prompt, and 0 is stop_watch, meaning the prompt is already over.
      if (base::WaitFirst({*stop_watch, send_ctx}) == 1) proc->CancelPromptContext();
      watcher_ended->Fire();
    });
    base::Status sent = proc->SendPrompt(prompt_ctx, prompt);
    if (!sent) LogPromptError(logger, chat_id, sent.error());
    stop_watch->Fire();
    // The watcher must be gone before prompt-done is signalled. Otherwise a late one could cancel
    // the prompt of the next send, which that signal lets through. The background context keeps
    // this wait from being cut short by the send's own cancellation.
    watcher_ended->Wait(base::Context::Background());
    cancel();
    proc->SignalPromptDone();
  });
}

}  // namespace

// Success means the prompt was handed over, not that it was answered: the reply arrives through
// the process's events, and an error from SendPrompt itself is logged, not returned.
base::Result<SendMessageResult> Manager::SendMessage(const base::Context& ctx, const SendMessageRequest& given) {
  const SendMessageRequest req = given;  // the selection inside is a deep copy
  std::shared_ptr<base::Mutex> chat_mu = GetChatMutex(req.chat_id);
  // Held until return, through a start or the wait for a running prompt, so sends to one chat line
  // up behind each other.
  base::MutexLock chat_lock(*chat_mu);

  std::shared_ptr<Process> proc = registry_.Get(req.chat_id);
  const StartProcessRequest start = StartRequestFrom(req);
  // The registry may have no process for the chat. The reuse branches below dereference proc, so
  // they rely on a null one not being reusable.
  const bool reused = CanReuseProcessForStart(proc.get(), start);
  if (req.verified_selection) {
    // A selection was verified against one particular live process, so a replacement could not
    // honour it. The send is refused before anything is started or stopped.
    if (!reused) {
      return base::Unexpected(
          "verified ACP turn selection lost its reusable process; connect and verify the accepted turn before "
          "dispatch");
    }
    KV_RETURN_IF_ERROR(proc->VerifyTurnSelection(*req.verified_selection));
  }
  if (!reused) {
    // startup_context, when given, governs the start alone; the envelope and the prompt still use
    // ctx.
    auto ready = EnsureReadyLocked(req.startup_context.value_or(ctx), false, start);
    if (!ready) return base::Unexpected(base::Wrap(ready.error(), "ensure ready"));
    proc = std::move(*ready);
  } else {
    if (Status st = proc->WaitReady(ctx); !st) return base::Unexpected(base::Wrap(st.error(), "process not ready"));
    // Waits for the previous turn's SignalPromptDone, or until ctx ends.
    if (Status st = proc->WaitPromptDone(ctx); !st) {
      return base::Unexpected(base::Wrap(st.error(), "wait for prompt"));
    }
    // Drops what the last turn left unread, so the reader sees this turn's events alone. It has to
    // follow the wait, as a running prompt could still add events.
    while (proc->Events().TryTake()) {
    }
    // A reused process was started for an earlier turn, so this turn's capability context has to
    // be bound to it here.
    if (auto bound = BindTurnCapabilityContext(proc, start); !bound) {
      return base::Unexpected(base::Wrap(bound.error(), "bind turn capability context"));
    }
  }

  ACPPromptEnvelopeBuilder envelope(history_formatter_, logger_, proc,
                                    PromptEnvelopeRequest{req.chat_id, req.provider_name, req.session_instructions,
                                                          req.content, req.model_representations, req.history,
                                                          req.history_provider, req.attachments});
  KV_ASSIGN_OR_RETURN(std::vector<base::RawJSON> blocks, envelope.Build(ctx));
  // Checked again because the selection may have changed during the waits and the envelope build
  // above.
  if (req.verified_selection) KV_RETURN_IF_ERROR(proc->VerifyTurnSelection(*req.verified_selection));
  // From here the prompt counts as running until the pool task signals its end. The steps that can
  // fail come before this line, since an early return after it would leave the next send waiting.
  proc->ResetPromptDone();

  PromptRequest prompt;
  prompt.blocks = std::move(blocks);
  if (req.verified_selection) {
    // A third check, left for SendPrompt to run. The raw pointer is enough because the prompt task
    // holds the process while the prompt is in use; the selection is copied since req ends with
    // this call.
    prompt.verify_selection = [p = proc.get(), selection = *req.verified_selection] {
      return p->VerifyTurnSelection(selection);
    };
  }
  prompt.mark_conversation = !envelope.OmitsConversationContext();
  prompt.carries_instructions = envelope.CarriesSessionInstructions();
  StartPromptTask(ctx, proc, std::move(prompt), logger_, req.chat_id);

  SendMessageResult result;
  result.process = proc;
  result.started_process = !reused;
  // Reported when this prompt carries the old conversation over, so the caller learns which
  // session was replaced.
  if (envelope.HistoryHandedOver()) result.replaced_session_id = proc->GetStartupDecision().replaced_session_id;
  return result;
}

Status Manager::ApplyTurnSelection(const base::Context& ctx, std::string_view chat_id,
                                   TurnSelectionApplyProgress& progress, const TurnSelection& selection) {
  std::shared_ptr<base::Mutex> chat_mu = GetChatMutex(chat_id);
  base::MutexLock chat_lock(*chat_mu);
  std::shared_ptr<Process> proc = registry_.Get(chat_id);
  // Unlike SendMessage, this does not start a process: a selection needs a live session to act on.
  if (proc == nullptr) return base::Unexpected("ACP process for chat " + std::string(chat_id) + " is not ready");
  return ApplyTurnSelectionTo(ctx, *proc, progress, selection);
}

// ---- session pass-through ----

std::optional<SessionModes> Manager::GetSessionModes(std::string_view chat_id) const {
  // The shared pointer keeps the process alive for the call even if the registry drops it
  // meanwhile.
  std::shared_ptr<Process> proc = registry_.Get(chat_id);
  if (proc == nullptr) return std::nullopt;
  return proc->GetModeState();
}

Status Manager::SetSessionMode(const base::Context& ctx, std::string_view chat_id, std::string_view mode_id) {
  std::shared_ptr<Process> proc = registry_.Get(chat_id);
  if (proc == nullptr) return base::Unexpected("no process for chat " + std::string(chat_id));
  return proc->SetMode(ctx, mode_id);
}

std::vector<AvailableCommand> Manager::GetSessionCommands(std::string_view chat_id) const {
  std::shared_ptr<Process> proc = registry_.Get(chat_id);
  if (proc == nullptr) return {};
  // A missing process and a process without a reported list both come back as an empty list.
  return proc->GetCommands().value_or(std::vector<AvailableCommand>{});
}

std::vector<ConfigOption> Manager::GetSessionConfigOptions(std::string_view chat_id) const {
  std::shared_ptr<Process> proc = registry_.Get(chat_id);
  if (proc == nullptr) return {};
  return proc->GetConfigOptions().value_or(std::vector<ConfigOption>{});
}

Status Manager::SetSessionConfigOption(const base::Context& ctx, std::string_view chat_id,
                                       std::string_view option_id, std::string_view value) {
  std::shared_ptr<Process> proc = registry_.Get(chat_id);
  if (proc == nullptr) return base::Unexpected("no process for chat " + std::string(chat_id));
  return proc->SetConfigOption(ctx, option_id, value);
}

}  // namespace kelvara::acp
