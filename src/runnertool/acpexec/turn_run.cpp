// RunTurn: one dispatched turn of an agent, from its prompt to the turn's
// messages.
#include <mutex>
#include <utility>

#include "base/unicode.h"
#include "executionplane/turnattachments/store.h"
#include "executionplane/turnexecution/execution_timing.h"
#include "kelvaratools/factory_agent_tools_error.h"
#include "kelvaratools/instructions.h"
#include "providers/acp/classified_error.h"
#include "providers/acp/default_capability_handler.h"
#include "runnerservices/error_capabilities.h"
#include "runnertool/acpexec/checkpoint_report.h"
#include "runnertool/acpexec/translate.h"
#include "runnertool/acpexec/turn_callbacks.h"
#include "runnertool/acpexec/turn_run.h"
#include "runnertool/acpexec/turn_runner.h"
#include "runnertool/acpexec/turn_scope.h"

namespace kelvara::acpexec {

namespace {

// Turns one dispatch into a prompt to an agent process and forwards what the agent answers.
// RunTurnWith checks the prompt, resolves the provider, builds a capability handler and a send
// request, then holds the chat's lifecycle lock while it settles the live process, the managed
// start and the MCP bridge and sends. After the send it unlocks, reports on the process and hands
// its event queue to the translator. One TranslateState links the permission callback, the
// session-replaced event and the translation. The helpers before it build the request and map send
// errors to failed lifecycles.
runnerproto::TurnLifecycle FailedText(std::string_view turn_id, std::string error) {
  runnerproto::TurnLifecycle lc;
  lc.turn_id = std::string(turn_id);
  lc.status = std::string(runnerproto::kTurnFailed);
  lc.error = std::move(error);
  return lc;
}

// Fills a wire error with the same text at the top level and in the normalized part. Recovery is
// fixed to none, so `user_actionable` alone tells the receiver whether the user can do something
// about the failure.
runnerproto::WireError StableFailure(std::string message, std::string name, std::string issue_kind,
                                     std::string stage, std::string summary, bool user_actionable) {
  runnerproto::WireError w;
  // Copies the text; line order matters because the normalized part below moves it away.
  w.message = message;
  w.normalized.name = std::move(name);
  w.normalized.message = std::move(message);
  w.normalized.issue_kind = std::move(issue_kind);
  w.normalized.stage = std::move(stage);
  w.normalized.display_summary = std::move(summary);
  w.recovery = {std::string(acp::kRecoveryNone), user_actionable};
  return w;
}

// Overwrites `lc.error` with the wire error's message, so the plain and the structured error carry
// the same text. Callers therefore pass a lifecycle with an empty error.
runnerproto::TurnLifecycle WithWire(runnerproto::TurnLifecycle lc, runnerproto::WireError wire) {
  // Must read the message before `wire` is moved from.
  lc.error = wire.message;
  lc.wire_error = std::move(wire);
  return lc;
}

}  // namespace

// Only the last message is prompted, and it must have the user role in any letter case. Earlier
// messages are not looked at here; the agent can obtain them through the request's history
// provider.
base::Result<std::string> PromptContent(const runnerproto::DispatchTurn& dispatch) {
  if (!dispatch.messages || dispatch.messages->empty() ||
      !base::EqualFold(dispatch.messages->back().role, "user")) {
    return base::Unexpected("acpexec: dispatch has no user message to prompt");
  }
  const std::string& content = dispatch.messages->back().content;
  // Model representations count as content on their own, so a message with blank text is still
  // accepted when they or an attachment are there.
  const bool has_representations =
      dispatch.prompt_context && !dispatch.prompt_context->model_representations.empty();
  if (base::TrimSpace(content).empty() && dispatch.attachments.empty() && !has_representations) {
    return base::Unexpected("acpexec: dispatch's user message has neither text nor an attachment to prompt");
  }
  // Returned untrimmed: the trim above only tests for blankness. A text of two spaces with one
  // attachment yields the two spaces, not an empty string.
  return content;
}

// Copies the dispatch's fields into the request and derives the resume decision. RunTurnWith later
// adds what depends on the runner: provider override, history, attachments, environments and
// instructions, and it may replace the resume decision once the bridge is prepared.
acp::SendMessageRequest ACPSendRequestFromDispatch(std::string prompt,
                                                   const std::shared_ptr<acp::CapabilityHandler>& handler,
                                                   const runnerproto::DispatchTurn& dispatch) {
  acp::SendMessageRequest req;
  req.chat_id = dispatch.chat_id;
  req.workspace_id = dispatch.workspace_id;
  req.user_id = dispatch.user_id;
  req.provider_name = dispatch.provider;
  req.work_dir = dispatch.working_dir;
  req.resume_decision = ResumeDecisionFromDispatch(dispatch);
  req.content = std::move(prompt);
  if (dispatch.prompt_context) req.model_representations = dispatch.prompt_context->model_representations;
  // A selection is sent when a mode or at least one config value was chosen. A model config option
  // id alone does not create one; it only travels along with such a choice.
  if (!dispatch.selected_mode_id.empty() || !dispatch.selected_config_values.empty()) {
    acp::TurnSelection selection;
    selection.turn_id = dispatch.turn_id;
    selection.dispatch_digest = dispatch.dispatch_digest;
    selection.mode_id = dispatch.selected_mode_id;
    selection.model_config_option_id = dispatch.model_config_option_id;
    // Left unset rather than set to an empty collection, so a turn that selects only a mode
    // carries no config values at all.
    if (!dispatch.selected_config_values.empty()) selection.config_values = dispatch.selected_config_values;
    req.verified_selection = std::move(selection);
  }
  req.handler = handler;
  // Without a handler the turn binding stays at its default, so scope and handler are set together
  // or not at all.
  if (handler != nullptr) {
    // Positional initialisation: the values must stay in the scope type's field order. The sixth
    // is the fixed text "acp" and the last is left empty.
    req.turn_binding.scope = {dispatch.account_id, dispatch.workspace_id, dispatch.root_chat_id, dispatch.chat_id,
                              dispatch.turn_id,    "acp",                  dispatch.provider,     ""};
    req.turn_binding.handler = handler;
  }
  req.continue_only_named_session = true;
  return req;
}

runnerproto::TurnLifecycle DeliveryFailed(std::string_view turn_id) {
  return WithWire(FailedText(turn_id, ""),
                  StableFailure("The Runner could not deliver one of this message's attachments. Try the accepted "
                                "message again.",
                                "attachment_delivery_failed", "attachment_delivery_failed", "attachment_delivery",
                                "Attachment delivery failed", true));
}

// Tries the specific causes first and general classification last, since the first match decides
// the stable name and issue kind the receiver sees. `FindCapability` and `base::As` look for a
// typed error inside `err`, so callers should pass the error with its typed cause still attached.
runnerproto::TurnLifecycle FailedLifecycleFromSendError(std::string_view turn_id, std::string_view provider,
                                                        const base::Error& err) {
  using runnerservices::FindCapability;
  runnerproto::TurnLifecycle lc = FailedText(turn_id, "");
  if (const auto* device = FindCapability<runnerservices::DeviceAgentUnavailable>(err)) {
    return WithWire(lc, StableFailure(device->DeviceAgentMessage(), "device_agent_unavailable",
                                      "device_agent_unavailable", "provider_start",
                                      "Agent unavailable on this machine", true));
  }
  // The only stable failure in this function marked as not user-actionable.
  if (base::As<kelvaratools::FactoryAgentToolsUnavailableError>(err) != nullptr) {
    return WithWire(lc, StableFailure(std::string(kelvaratools::kFactoryAgentToolsUnavailableText),
                                      "factory_agent_tools_unavailable", "factory_agent_tools_unavailable",
                                      "agent_start", "kelvara tools unavailable", false));
  }
  if (const auto* native = FindCapability<runnerservices::NativeStateFailure>(err)) {
    // Both reasons share one name and issue kind; only the message differs. Any reason other than
    // "owner_unconfirmed" gets the validation text.
    const std::string message =
        native->NativeStateReason() == "owner_unconfirmed"
            ? "Native agent ownership could not be confirmed; saved state was preserved."
            : "Retained native agent state could not be validated; saved state was preserved.";
    return WithWire(lc, StableFailure(message, "native_state_unavailable", "agent_state_unavailable",
                                      "agent_start", "Agent state unavailable", true));
  }
  const acp::ClassifiedError* found = base::As<acp::ClassifiedError>(err);
  // Checked apart from the classification because an error can be both. With no classified error
  // inside, the fixed reconnect text is used; with one, its own message is kept and only the issue
  // kind and recovery are replaced further down.
  const bool reconnect = base::Is(err, acp::ErrMCPReconnectRequired());
  if (reconnect && found == nullptr) {
    auto wire = StableFailure(
        "Restore the previous MCP configuration or retry reconnecting this chat's existing agent session",
        "mcp_reconnect_required", "mcp_reconnect_required", "session_load", "", true);
    return WithWire(lc, std::move(wire));
  }
  std::optional<acp::ClassifiedError> classified;
  if (found != nullptr) {
    classified = *found;
  } else {
    // An error that carries no classification is classified here as a failure of the session
    // prompt stage. The result may still be empty.
    classified = acp::ClassifyError(err, runnerproto::kStageSessionPrompt, std::nullopt, "");
  }
  // Unclassified errors give a lifecycle without a wire error. A blank text, such as one of spaces
  // only, is replaced by a fixed sentence so that the failed lifecycle always has a reason.
  if (!classified) {
    std::string text(base::TrimSpace(err.Text()));
    lc.error = text.empty() ? "ACP send message failed" : text;
    return lc;
  }
  const std::string message = classified->MessageForUser();
  auto wire = WireErrorFromACP(acp::NewStructuredErrorEvent(provider, message, &*classified), message);
  // Must follow WireErrorFromACP, whose issue kind and recovery it replaces.
  if (reconnect) {
    wire.normalized.issue_kind = "mcp_reconnect_required";
    wire.recovery = {std::string(acp::kRecoveryNone), true};
  }
  return WithWire(lc, std::move(wire));
}

base::Status Runner::RunTurn(const base::Context& ctx, const runnerproto::DispatchTurn& dispatch,
                             runner::CallbackPort& callback, runner::EmitFunc emit) {
  return RunTurnWith(ctx, dispatch, &callback, std::move(emit));
}

// Records what other parts of the runner need to know about this chat. It runs before the
// attachments and the send, so the records are made even for a turn that fails in one of those
// later steps.
void Runner::RememberTurn(const runnerproto::DispatchTurn& dispatch,
                          const std::shared_ptr<acp::CapabilityHandler>& handler, const runner::EmitFunc& emit) {
  // Terminal process ids are available only from the default handler; for another kind, or a null
  // handler, this step is skipped.
  if (auto terminals = std::dynamic_pointer_cast<acp::DefaultCapabilityHandler>(handler)) {
    // The callback holds a strong pointer to the handler, so its terminals can be asked for as
    // long as the callback is kept.
    RememberTurnTerminals(dispatch.chat_id, [terminals] { return terminals->TerminalPIDs(); });
  }
  // The dispatch's own root chat id wins and the scope's is the fallback: an empty id with "r1" in
  // the scope records "r1". The values are positional.
  RememberAgentScope(dispatch.chat_id,
                     {dispatch.workspace_id, dispatch.account_id, dispatch.user_id, dispatch.scope.workspace_project_id,
                      dispatch.scope.session_id,
                      dispatch.root_chat_id.empty() ? dispatch.scope.root_chat_id : dispatch.root_chat_id});
  RememberScope(dispatch.chat_id, dispatch.workspace_id, dispatch.account_id);
  RememberConfigCacheProvenance(dispatch.chat_id, dispatch.user_id, dispatch.config_cache_provenance);
  RememberDebugEmitter(emit);
  // Applies when the chat already has a process from before this turn. For a process started by
  // this turn, RunTurnWith does the same work after the send.
  if (auto live = manager_->GetRegistry().Get(dispatch.chat_id); live != nullptr) {
    (void)EnsureDebugSubscription(dispatch.workspace_id, dispatch.chat_id, live, emit);
    EmitACPProcessState(dispatch.workspace_id, dispatch.account_id, live, emit);
  }
}

// Returns early on each failed step, usually after emitting a failed lifecycle, so the caller gets
// an error and the engine gets the turn's end. Cleanup relies on destructors running in reverse
// order of declaration: the checkpoint wait first, then the bridge's unbinding, then the workdir
// settlement.
base::Status Runner::RunTurnWith(const base::Context& parent, const runnerproto::DispatchTurn& dispatch,
                                 runner::CallbackPort* callback, runner::EmitFunc raw_emit)
    KV_NO_THREAD_SAFETY_ANALYSIS {  // the chat's lifecycle lock is released on one of several paths
  // 1. The execution measurement stamps the duration on terminal lifecycles.
  auto [ctx, sink] = turnexecution::Observe<const runner::Message&>(
      parent, [raw_emit](const runner::Message& m) { (void)raw_emit(m); });
  // Everything below emits through this wrapper and not through `raw_emit`, otherwise a terminal
  // lifecycle would miss its duration. It reports success for each message, because the result of
  // `raw_emit` is discarded above.
  const runner::EmitFunc emit = [sink = std::move(sink)](const runner::Message& m) {
    sink(m);
    return base::Ok();
  };
  const std::string& turn_id = dispatch.turn_id;
  const std::string& chat_id = dispatch.chat_id;

  // 2. The prompt.
  auto prompt = PromptContent(dispatch);
  if (!prompt) {
    (void)emit(FailedText(turn_id, prompt.error().Text()));
    return base::Unexpected(prompt.error());
  }

  // 3. The provider to start.
  std::optional<acp::Provider> provider_override;
  // Three cases: with the service installed it decides; without it, a dispatch that names its own
  // provider record fails; without either, the override stays empty and the catalogue's provider
  // is used.
  if (agent_starts_ != nullptr) {
    auto resolved = agent_starts_->ResolveProviderOverrideForStart(ctx, dispatch.provider, dispatch.acp_provider);
    if (!resolved) {
      (void)emit(agent_starts_->ProviderStartFailedLifecycle(turn_id, resolved.error()));
      return base::Unexpected(base::Wrap(resolved.error(), "acpexec: resolve provider runtime"));
    }
    provider_override = std::move(*resolved);
  } else if (dispatch.acp_provider) {
    const base::Error& err = ErrAgentStartsNotConfigured();
    (void)emit(FailedText(turn_id, "acpexec: resolve provider runtime: " + err.Text()));
    return base::Unexpected(base::Wrap(err, "acpexec: resolve provider runtime"));
  }

  // 4. The translate state, the audit sink and the capability handler.
  auto state = std::make_shared<TranslateState>();
  const runnerproto::ExecutionScope scope = CompletedTurnScope(dispatch);
  // The handler is shared with the send request and can outlive this call. A weak pointer keeps it
  // from extending the runner's life; once the runner is gone, terminal counts are dropped.
  std::weak_ptr<Runner> weak_self = weak_from_this();
  auto handler = std::make_shared<acp::DefaultCapabilityHandler>(
      dispatch.working_dir, trust_all_paths_, logger_,
      [weak_self](std::int64_t delta) {
        if (auto self = weak_self.lock()) self->ObserveNativeTerminalWork(delta);
      },
      0, std::make_shared<CallbackAuditSink>(emit, scope));
  // Captures the state by shared pointer, so an answer that arrives late still has a valid flag to
  // set. That flag is atomic because this callback may run on another task.
  handler->SetPermissionCallback(
      CallbackPermission(callback, chat_id, turn_id, [state] { state->RecordDurableInput(); }));

  // 5. The chat's bookkeeping.
  RememberTurn(dispatch, handler, emit);

  // 6. Attachments.
  turnattachments::Store store{AttachmentStoreRoot()};
  // Done before the chat's lock is taken, so a failure here leaves the live process and its
  // replacement record untouched.
  auto files = store.ForTurn(dispatch);
  if (!files) {
    (void)emit(DeliveryFailed(turn_id));
    return base::Unexpected(base::Wrap(files.error(), "acpexec: materialize attachments"));
  }

  // 7. The send request.
  acp::SendMessageRequest req = ACPSendRequestFromDispatch(*prompt, handler, dispatch);
  // Exact resume is demanded when the provider has a placeholder sign-in and the dispatch names a
  // session. A blank session id leaves it off, as there is nothing to resume exactly. Step 12 can
  // still switch it on.
  req.require_exact_resume = agent_starts_ != nullptr && agent_starts_->ProviderHasLogin(dispatch.acp_provider) &&
                             !base::TrimSpace(dispatch.resume_acp_session_id).empty();
  req.provider_override = provider_override;
  if (callback != nullptr) req.history_provider = CallbackHistoryProvider(callback, chat_id, turn_id);
  req.attachments = std::move(*files);

  // 8. The chat's process-resource lifecycle lock, held until the send.
  auto lifecycle = ProcessResourceLifecycleFor(chat_id);
  // Covers converging, the managed start, the bridge set-up and the send as one unit for this
  // chat. Early returns release it through the destructor; the path of a successful send unlocks
  // it explicitly in step 16.
  std::unique_lock<base::Mutex> held(lifecycle->mu);
  // Runs on every return, after the bridge's release and before the lock's.
  struct SettleWorkdir {
    Runner& runner;
    const std::string& chat_id;
    ~SettleWorkdir() { (void)runner.SettleTemporaryWorkdirStartFailure(chat_id); }
  } settle_workdir{*this, chat_id};

  // 9. The chat's live process is converged to the turn's provider.
  if (auto converged = ConvergeLiveACPProcessToProvider(chat_id, dispatch.provider); !converged) {
    (void)emit(FailedText(turn_id, converged.error().Text()));
    return base::Unexpected(converged.error());
  }

  // 10. A provider switch's replaced process is taken and reported.
  std::optional<ReplacedACPProcess> replaced = std::move(lifecycle->provider_replacement);
  // Moving from an optional leaves it engaged with a moved-from value, so without this reset the
  // next turn would take the same replacement again.
  lifecycle->provider_replacement.reset();
  // A chat that went from provider A to B and back to A before this turn has not switched from the
  // turn's point of view, so a record naming A is dropped.
  if (replaced && replaced->provider_name == dispatch.provider) replaced.reset();
  ReportProviderReplacement(ctx, callback, replaced, dispatch, logger_);

  // 11. A managed agent's start in its chat home.
  std::shared_ptr<ManagedAgentStart> managed;
  if (agent_starts_ != nullptr) {
    auto started = agent_starts_->StartManagedAgent(chat_id, dispatch.acp_provider, provider_override);
    if (!started) {
      (void)emit(FailedText(turn_id, started.error().Text()));
      return base::Unexpected(base::Wrap(started.error(), "acpexec: managed agent"));
    }
    managed = std::move(*started);
    // The request and `managed` share one object. That is why the launch instructions set in step
    // 14, after this line, still reach the start.
    if (managed != nullptr) req.agent_environment = managed;
  }

  // 12. The chat's MCP bridge.
  runnerproto::DispatchTurn effective = dispatch;
  std::unique_ptr<BridgeBinding> binding;
  // Holds a reference, so it sees the binding assigned later, and does nothing while that is null.
  // It must be declared after `binding` so that Unbind runs before the pointer is destroyed.
  struct Unbind {
    std::unique_ptr<BridgeBinding>& b;
    ~Unbind() {
      if (b != nullptr) b->Unbind();
    }
  } unbind{binding};
  bool has_bridge = false;
  if (dispatch.remote_mcp || dispatch.kelvara_tools) {
    if (chat_bridges_ == nullptr) {
      (void)emit(FailedLifecycleFromSendError(turn_id, dispatch.provider, ErrChatBridgesNotConfigured()));
      return base::Unexpected(ErrChatBridgesNotConfigured());
    }
    auto prepared = chat_bridges_->PrepareRemoteMCP(chat_id, dispatch.provider, dispatch.remote_mcp,
                                                    dispatch.kelvara_tools, dispatch.resume_acp_session_id);
    if (!prepared) {
      (void)emit(FailedLifecycleFromSendError(turn_id, dispatch.provider, prepared.error()));
      return base::Unexpected(prepared.error());
    }
    has_bridge = prepared->has_bridge;
    if (has_bridge) {
      req.command_environment = chat_bridges_->ChatCommandEnvironment(chat_id);
      // The handler was built before the bridge existed, so it gets the environment now, the same
      // one as the request.
      handler->SetCommandEnvironment(req.command_environment);
      // The bridge set-up may name another session than the dispatch: if the dispatch says "s1"
      // and this says "s2", the resume decision is recomputed for "s2". An empty id keeps the
      // earlier decision.
      if (!prepared->resume_session_id.empty()) {
        effective.resume_acp_session_id = prepared->resume_session_id;
        req.resume_decision = ResumeDecisionFromDispatch(effective);
        req.require_exact_resume = true;
      }
      if (callback == nullptr) return base::Unexpected(ErrChatBridgesNotConfigured());
      auto bound = chat_bridges_->BindTurn(ctx, chat_id, dispatch, *callback, scope);
      if (!bound) return base::Unexpected(bound.error());
      binding = std::move(*bound);
    }
  }

  // 13. A factory step needs the in-chat command.
  if (dispatch.factory_agent && !req.command_environment.kelvara_tools) {
    // Fails before anything is sent, since a factory step could not do its work without the
    // command.
    base::Error err = kelvaratools::NewFactoryAgentToolsUnavailableError();
    (void)emit(FailedLifecycleFromSendError(turn_id, dispatch.provider, err));
    return base::Unexpected(err);
  }

  // 14. Session instructions.
  req.session_instructions = kelvaratools::SessionInstructions(
      chat_id, dispatch.session_context, req.command_environment.kelvara_tools, kTurnParagraph,
      dispatch.factory_agent);
  // Has to come before SendMessage, which may start the process with these instructions.
  if (managed != nullptr) managed->SetLaunchInstructions(req.session_instructions);

  // 15. Send.
  auto sent = manager_->SendMessage(ctx, req);
  // On a failed send the process is still looked up, but only counts if it owns this turn. A
  // process left from another turn must not be settled or steered as this one's.
  std::shared_ptr<acp::Process> process;
  if (sent) {
    process = sent->process;
  } else if (auto current = manager_->GetRegistry().Get(chat_id); current != nullptr && current->OwnsTurn(turn_id)) {
    process = current;
  }
  std::shared_ptr<SteeringExecution> steering;
  if (process != nullptr) steering = CaptureSteeringExecution(ctx, process, dispatch);
  // Runs for both outcomes: a success binds the chat home to the process, an error lets it be
  // released. It must come before the error return below.
  if (agent_starts_ != nullptr && managed != nullptr) {
    agent_starts_->SettleAgentStart(managed, process,
                                    sent ? std::nullopt : std::optional<base::Error>(sent.error()));
  }
  if (!sent) {
    // The engine gets the device-facing form of the error, while the caller is returned the
    // original one, wrapped.
    base::Error reported = agent_starts_ != nullptr ? agent_starts_->LocalAgentFailure(dispatch.provider, sent.error())
                                                    : sent.error();
    (void)emit(FailedLifecycleFromSendError(turn_id, dispatch.provider, reported));
    return base::Unexpected(base::Wrap(sent.error(), "acpexec: send message"));
  }

  // 16. After the send; the chat's lock is not held while the provider
  // events are reported (which may wait on the engine).
  if (process != nullptr && chat_bridges_ != nullptr && has_bridge) chat_bridges_->BindRemoteMCPProcess(chat_id, process);
  // The bridge is tied to the process just above, still under the lock, so another turn of this
  // chat cannot change the process in between.
  held.unlock();
  // Reported only for a process this send started; a reused one is skipped.
  if (sent->started_process) ReportProviderEvents(ctx, callback, process, effective, logger_);
  if (process != nullptr) {
    EnsureSessionStateSubscription(chat_id, dispatch.workspace_id, process, emit);
    ReportConfigCacheSnapshot(chat_id, dispatch.workspace_id, emit);
    if (EnsureDebugSubscription(dispatch.workspace_id, chat_id, process, emit)) {
      EmitBufferedDebug(dispatch.workspace_id, process, emit);
    }
    EmitACPProcessState(dispatch.workspace_id, AccountIDForChat(chat_id), process, emit);
  }
  if (process == nullptr) {
    (void)emit(FailedText(turn_id, "acpexec: send message: no agent process"));
    return base::Unexpected("acpexec: send message: no agent process");
  }

  // 17. The checkpoint report.
  std::shared_ptr<acp::PromptHandoff> handoff = process->CurrentPromptHandoff();
  // The callable lets the report wait until the prompt's handoff is settled and learn whether it
  // took place. Without a handoff object the answer is no.
  auto wait_checkpoint = ReportCheckpoint(
      ctx, callback, process->SessionID(),
      [handoff] {
        if (handoff == nullptr) return false;
        // Waits on a fresh context, so cancelling the turn does not end the wait before the
        // outcome is known.
        handoff->Settled().Wait(base::Context());
        return handoff->HandedOff();
      },
      effective);
  // Joins the checkpoint report on each return from here on. Being declared last among the guards
  // it runs first, so the bridge is still bound while the report finishes.
  struct WaitCheckpoint {
    std::function<void()>& wait;
    ~WaitCheckpoint() { wait(); }
  } checkpoint_guard{wait_checkpoint};

  // 18. The translation emitter names the process; the turn's end settles
  // its steering, and a fenced turn fails with the steering error.
  const std::string process_id = process->ID();
  // Only the translator emits through this; failures before this point go out without a process
  // id. Messages other than lifecycles pass unchanged.
  runner::EmitFunc translation_emit = [this, emit, process_id, steering](const runner::Message& m) {
    if (const auto* lc = std::get_if<runnerproto::TurnLifecycle>(&m)) {
      runnerproto::TurnLifecycle named = *lc;
      named.process_id = process_id;
      if (named.status != "running" && steering != nullptr) {
        // Evaluated before the lifecycle leaves, so a steering failure can still change the
        // outcome: a turn that ended without error is then sent as failed with the steering
        // message and wire error. A "running" lifecycle must not get here, as it would finish the
        // steering too early.
        if (std::optional<runnerproto::WireError> failure = FinishSteeringExecution(steering)) {
          named.status = std::string(runnerproto::kTurnFailed);
          named.error = failure->message;
          named.wire_error = std::move(*failure);
        }
      }
      return emit(named);
    }
    return emit(m);
  };

  // 19. A replaced session is announced first.
  if (!sent->replaced_session_id.empty() && handoff != nullptr) {
    // The event is sent only if the prompt really reached the agent in the new session, so the
    // handoff must settle first.
    handoff->Settled().Wait(base::Context());
    if (handoff->HandedOff()) {
      runnerproto::TurnEvent ev;
      ev.turn_id = turn_id;
      // Takes its number from the shared state: with a fresh state this event is 1, and the
      // translator counts on from there instead of using 1 again.
      ev.seq = ++state->seq;
      ev.type = std::string(runnerproto::kEventSessionReplaced);
      (void)emit(ev);
    }
  }

  // 20. Translate.
  state->prompt_done = process->PromptDone();
  // The queue is passed by reference; the local `process` pointer keeps its owner alive until the
  // translation returns.
  return TranslateTurnWithState(ctx, turn_id, process->Events(), state, translation_emit, logger_);
}

}  // namespace kelvara::acpexec
