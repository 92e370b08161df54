// Running one admitted turn and settling it: the route, the sink chain,
// the receipt's running and terminal states and the terminal lifecycle,
// which is sent only once the receipt holds the same outcome.
#include <utility>

#include "base/unicode.h"
#include "executionplane/turnexecution/execution_timing.h"
#include "logging/logger.h"
#include "runner/client.h"
#include "runner/direct_turn.h"
#include "runner/scoped_callback_port.h"
#include "runner/snapshot_authority.h"
#include "runner/turn_dispatcher.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

// Ids go through this before comparison or storage, so surrounding white space never makes two ids
// differ.
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// An agent runner may keep a turn's emitter past the turn, for what the
// agent reports later; once the turn has ended the emitter drops it.
struct EmitGate {
  // Emits share the lock and may overlap; closing takes it alone, so it waits for the emits
  // already inside.
  base::SharedMutex mu;
  bool open KV_GUARDED_BY(mu) = true;
};
// Closes the gate on every way out of RunAdmittedTurn. Once the destructor returns, no emitter can
// still be using that call's Run.
struct GateCloser {
  std::shared_ptr<EmitGate> gate;
  ~GateCloser() {
    base::WriterLock lock(gate->mu);
    gate->open = false;
  }
};

rp::TurnLifecycle FailedBeforeRun(std::string_view turn_id, std::string_view error) {
  rp::TurnLifecycle l;
  l.turn_id = std::string(turn_id);
  l.status = std::string(rp::kTurnFailed);
  l.error = std::string(error);
  return l;
}

// Decides whether missing tools fail the turn or are merely left out. An MCP block with an empty
// server list does not count, but kelvara_tools counts by its presence, whatever its state.
bool NeedsRemoteTools(const rp::DispatchTurn& p) {
  bool mcp = p.remote_mcp && p.remote_mcp->servers && !p.remote_mcp->servers->empty();
  return mcp || p.kelvara_tools.has_value() || p.sorvel_evaluation.has_value();
}

// The lifecycle without its usage fields, for one whose usage cannot be
// encoded.
rp::TurnLifecycle WithoutUsage(const rp::TurnLifecycle& l) {
  // Fields are copied one by one, so a new lifecycle field is lost here unless it is added to this
  // list.
  rp::TurnLifecycle out;
  out.execution_duration_ms = l.execution_duration_ms;
  out.turn_id = l.turn_id;
  out.status = l.status;
  out.process_id = l.process_id;
  out.error = l.error;
  out.wire_error = l.wire_error;
  return out;
}

}  // namespace

// The checks run in order: no runner means false even for family "acp", which RunAdmittedTurn
// therefore tests on its own. An explicit family wins over the provider, and the runner is asked
// only for other families.
bool RouteUsesACP(ACPTurnRunner* runner, const rp::DispatchTurn& dispatch) {
  if (runner == nullptr) return false;
  if (dispatch.provider_family == "acp") return true;
  if (dispatch.provider_family == "llm") return false;
  return runner->HandlesProvider(dispatch.provider);
}

// What one turn task carries from start to settlement.
struct TurnDispatcher::Run {
  // Owns the strings that the turn id references in RunAdmittedTurn and Settle point into, so it
  // must not be moved from before Settle is done.
  rp::DispatchTurn dispatch;
  std::shared_ptr<AdmittedTurn> admitted;
  ExecutionOutcome outcome;
  // Set when the running receipt could not be stored or the run itself failed. Settle feeds it
  // into the outcome and uses it as the cancel cause.
  std::optional<base::Error> run_error;
  base::Context ctx;
  std::function<void(Message)> sink;
  // Stays false on exits before the route is chosen, so Settle does not wait for an agent release
  // there.
  bool acp = false;
};

// Trimming gives the task the same key that the turn was admitted under. The task group counts the
// task, which is what Shutdown waits for.
void TurnDispatcher::StartTurn(rp::DispatchTurn dispatch) {
  turn_wg_.Go([this, dispatch = TrimmedDispatch(std::move(dispatch))]() mutable {
    RunAdmittedTurn(std::move(dispatch));
  });
}

// Has three results: an executor, a null pointer meaning the turn may run without tools, or an
// error when the turn asked for remote tools that cannot be provided.
base::Result<std::shared_ptr<ToolExecutor>> TurnDispatcher::ToolExecutorForTurn(CallbackPort& port,
                                                                                const rp::DispatchTurn& p) {
  bool needs = NeedsRemoteTools(p);
  const ToolExecutorFactory& factory = client_.tool_executor_factory();
  if (!factory) {
    if (needs) {
      return base::Unexpected(
          "runner client: the turn's remote tools require a tool executor factory, and none is configured");
    }
    return std::shared_ptr<ToolExecutor>();
  }
  // Trimming serves only this emptiness test; the request below carries the directory as it was
  // sent.
  if (base::TrimSpace(p.working_dir).empty()) {
    if (needs) return base::Unexpected("runner client: the turn's remote tools require an explicit working directory");
    return std::shared_ptr<ToolExecutor>();
  }
  ToolExecutorRequest req;
  req.attachment_store = client_.attachment_store();
  req.working_dir = p.working_dir;
  // A borrowed pointer. RunAdmittedTurn declares the port before its tools pointer, so that
  // reference to the executor is dropped while the port still exists.
  req.callback = &port;
  req.turn_id = p.turn_id;
  req.chat_id = p.chat_id;
  req.remote_mcp = p.remote_mcp;
  req.kelvara_tools = p.kelvara_tools;
  req.sorvel_evaluation = p.sorvel_evaluation;
  if (auto* scoped = dynamic_cast<ScopedCallbackPort*>(&port)) req.scope = scoped->Scope();
  auto built = factory(req);
  if (built) return *built;
  if (needs) return base::Unexpected(base::Wrap(built.error(), "runner client: build the turn's remote tool executor"));
  logging::Default().Debug("runner client: tool executor unavailable; running turn without tools",
                           {{"turn_id", p.turn_id}, {"working_dir", p.working_dir}, {"error", built.error()}});
  return std::shared_ptr<ToolExecutor>();
}

// Every exit after the admission lookup goes through Settle, so early failures are stored and
// reported the same way as finished runs. A new early return must do likewise, or the turn stays
// admitted and its chat slot is not finished.
void TurnDispatcher::RunAdmittedTurn(rp::DispatchTurn dispatch) {
  Run run;
  {
    base::MutexLock lock(mu_);
    auto it = turns_.find(dispatch.turn_id);
    // Without an admission there is no receipt or slot for this task to settle.
    if (it == turns_.end()) return;
    run.admitted = it->second;
  }
  run.dispatch = std::move(dispatch);
  const rp::DispatchTurn& p = run.dispatch;
  const std::string& turn_id = p.turn_id;
  // What the outcome captures is held back for Settle; everything else is routed at once, while
  // the turn runs.
  turnexecution::MessageSink<Message> capture = [this, &run](Message m) {
    if (!run.outcome.Capture(m)) RouteMessage(run.dispatch, std::move(m));
  };
  std::tie(run.ctx, run.sink) = turnexecution::Observe<Message>(run.admitted->ctx, std::move(capture));
  auto gate = std::make_shared<EmitGate>();
  GateCloser close_gate{gate};  // before `run` goes
  // The read lock is held for the whole sink call because the lambda refers to `run` on this
  // stack. After closing, the message is dropped and Ok returned, so a late reporter sees no
  // error.
  EmitFunc emit = [&run, gate](const Message& m) -> base::Status {
    base::ReaderLock lock(gate->mu);
    if (gate->open) run.sink(m);
    return base::Ok();
  };

  // Covers a turn cancelled between its admission and the start of this task. It settles without
  // building an adapter or storing a running state.
  if (run.ctx.Done()) {
    rp::TurnLifecycle l;
    l.turn_id = turn_id;
    l.status = std::string(rp::kTurnCancelled);
    l.error = "turn cancelled before Runner execution started";
    (void)emit(l);
    return Settle(run);
  }
  // Must come before the run: RouteMessage drops a session snapshot when the chat has no
  // publication authority.
  client_.ReplaceSnapshotAuthority({Trimmed(p.snapshot_authority_id), client_.runner_id(), Trimmed(p.chat_id),
                                    Trimmed(p.workspace_id), Trimmed(p.account_id), Trimmed(p.user_id),
                                    "turn/dispatch:" + turn_id});
  ScopedCallbackPort port(client_.Callbacks(), CallbackScopeFromDispatch(p));
  ACPTurnRunner* acp_runner = client_.acp_runner().get();
  run.acp = RouteUsesACP(acp_runner, p);
  // RouteUsesACP is false without a runner, so without this test an "acp" turn would fall into the
  // direct-model branch below.
  if (p.provider_family == "acp" && acp_runner == nullptr) {
    (void)emit(FailedBeforeRun(turn_id, ErrACPRunnerNotConfigured().Text()));
    return Settle(run);
  }
  std::shared_ptr<LLMAdapter> adapter;
  std::shared_ptr<ToolExecutor> tools;
  if (!run.acp) {
    const AdapterFactory& factory = client_.adapter_factory();
    auto made = factory ? factory(p)
                        : base::Result<std::shared_ptr<LLMAdapter>>(
                              base::Unexpected("runner client: direct-model adapters are not configured"));
    if (!made) {
      (void)emit(FailedBeforeRun(turn_id, made.error().Text()));
      return Settle(run);
    }
    adapter = *made;
    bool tools_available = p.kelvara_tools && p.kelvara_tools->state == "available";
    // A factory agent whose tools are not "available" skips the build and fails at the check
    // below. Other turns may go on with a null executor.
    if (!p.factory_agent || tools_available) {
      auto executor = ToolExecutorForTurn(port, p);
      if (!executor) {
        (void)emit(FailedBeforeRun(turn_id, executor.error().Text()));
        return Settle(run);
      }
      tools = *executor;
    }
    if (p.factory_agent && !tools) {
      (void)emit(FactoryToolsUnavailableLifecycle(turn_id));
      return Settle(run);
    }
  }
  // Stored before any work begins: if the write fails, the turn is not run and the error becomes
  // its outcome.
  if (auto st = UpdateReceipt(turn_id, rp::kTurnDispatchRunning, "", "", std::nullopt); !st) {
    run.run_error = base::Wrap(st.error(), "persist running turn dispatch receipt");
    return Settle(run);
  }
  // Blocks until the turn ends. An error is only recorded here; Settle works out the final
  // lifecycle from it and the captured messages.
  base::Status ran = run.acp ? acp_runner->RunTurn(run.ctx, p, port, emit)
                             : direct_(run.ctx, adapter, tools,
                                       client_.attachment_store() ? client_.attachment_store()->root : std::string(),
                                       emit, p);
  if (!ran) {
    run.run_error = ran.error();
    logging::Default().Debug("runner client: turn ended with error", {{"turn_id", turn_id}, {"error", ran.error()}});
  }
  Settle(run);
}

// The order matters: mark the slot as settling, cancel, confirm the agent's release, store the
// outcome, drop the admission, and only then send the lifecycle.
void TurnDispatcher::Settle(Run& run) {
  const std::string& turn_id = run.dispatch.turn_id;
  rp::TurnLifecycle settled = run.outcome.Result(run.ctx, turn_id, run.run_error, run.sink);
  {
    base::MutexLock lock(mu_);
    run.admitted->owner->phase = ChatExecutionPhase::kSettling;
  }
  if (run.run_error) run.admitted->cancel(*run.run_error);
  if (auto* release = dynamic_cast<ACPTurnRelease*>(client_.acp_runner().get()); release != nullptr && run.acp) {
    // Waits on the settlement context because the turn's own context may already be cancelled,
    // which would end the wait at once.
    if (auto st = release->AwaitTurnRelease(ExecutionSettlementContext(), turn_id, run.dispatch.dispatch_digest); !st) {
      logging::Default().Error("runner client: execution release remains unconfirmed",
                               {{"turn_id", turn_id}, {"error", st.error()}});
      // The turn stays in turns_ and no terminal lifecycle is sent. Shutdown then reports it as
      // unresolved; a failed persist below ends the same way.
      return;
    }
  }
  if (!PersistExecutionSettlement(*run.admitted, settled)) return;
  // Finished before the lifecycle leaves: an engine that acknowledges at
  // once must not find the turn still admitted.
  FinishAdmittedTurn(turn_id, run.admitted);
  RouteMessage(run.dispatch, Message(std::move(settled)));
}

// Snapshots and process states go out as session messages, and everything else through the turn's
// outbox.
void TurnDispatcher::RouteMessage(const rp::DispatchTurn& dispatch, Message message) {
  const std::string& turn_id = dispatch.turn_id;
  if (auto* snapshot = std::get_if<rp::ACPSessionStateSnapshot>(&message)) {
    auto authority = client_.SnapshotPublicationAuthorityForChat(dispatch.chat_id);
    if (!authority) return;
    Message stamped = StampSnapshotResponseAuthority(authority->operation, std::move(*snapshot), *authority);
    client_.EnqueueSessionMessage(stamped, turn_id);
    return;
  }
  if (std::holds_alternative<rp::ACPProcessState>(message)) {
    client_.EnqueueSessionMessage(message, turn_id);
    return;
  }
  // A message that cannot be encoded would fail every send and replay of
  // the outbox and hold back the rest of the turn.
  if (auto encoded = EncodeMessage(message); !encoded) {
    auto* lifecycle = std::get_if<rp::TurnLifecycle>(&message);
    // A lifecycle with status "running" is dropped like any other message, but one with status
    // "failed" must still reach the engine, so it is sent stripped.
    if (lifecycle == nullptr || lifecycle->status == "running") {
      logging::Default().Error("runner client: turn message cannot be encoded; dropped",
                               {{"turn_id", turn_id}, {"type", MessageTypeName(message)}, {"error", encoded.error()}});
      return;
    }
    logging::Default().Error("runner client: terminal lifecycle cannot be encoded; sent without usage",
                             {{"turn_id", turn_id}, {"error", encoded.error()}});
    // The stripped copy is complete before the assignment replaces the value that `lifecycle`
    // points into.
    message = WithoutUsage(*lifecycle);
  }
  client_.Outboxes().Deliver(client_.Emitter(), turn_id, std::move(message));
}

void TurnDispatcher::FinishAdmittedTurn(const std::string& turn_id, const std::shared_ptr<AdmittedTurn>& turn) {
  if (!turn) return;
  {
    base::MutexLock lock(mu_);
    auto it = turns_.find(turn_id);
    // Comparing the pointer as well as the id keeps a later admission under the same id from being
    // erased, and makes a second call do nothing.
    if (it == turns_.end() || it->second != turn) return;
    turns_.erase(it);
    auto chat = chats_.find(turn->owner->chat_id);
    // The slot stays in chats_, marked finished, and only if it still belongs to this turn's
    // owner.
    if (chat != chats_.end() && chat->second == turn->owner) turn->owner->phase = ChatExecutionPhase::kFinished;
  }
  turn->cancel();
}

// Reaches a turn in every place it may be held: steering, control requests, chat slots and the
// admission. An unknown id matches no slot or admission.
void TurnDispatcher::CancelTurn(std::string_view turn_id) {
  if (auto* steering = dynamic_cast<SteeringCanceller*>(client_.acp_runner().get())) {
    steering->CancelSteeringTurn(turn_id);
  }
  client_.CancelControlRequestsForTurn(turn_id);
  std::shared_ptr<AdmittedTurn> admitted;
  {
    base::MutexLock lock(mu_);
    // Slots are keyed by chat, so finding a turn takes a scan. A slot can outlive its entry in
    // turns_, hence the separate lookup below.
    for (const auto& [chat, slot] : chats_) {
      if (slot->turn_id == turn_id) slot->cancel(ErrTurnStopped());
    }
    if (auto it = turns_.find(turn_id); it != turns_.end()) admitted = it->second;
  }
  if (admitted) admitted->cancel(ErrTurnStopped());
}

// The settlement context is requested first, before mu_ is taken, so that settlement_cancel_ is
// there to copy and call.
base::Status TurnDispatcher::Shutdown(std::chrono::nanoseconds limit) {
  (void)ExecutionSettlementContext();
  base::CancelFunc settle_cancel;
  {
    base::MutexLock lock(mu_);
    closing_ = true;
    for (const auto& [id, turn] : turns_) turn->cancel(ErrRunnerShutdown());
    settle_cancel = settlement_cancel_;
  }
  auto [timer, timer_cancel] = base::WithTimeout(base::Context::Background(), limit);
  // The limit ends the settlement context, not the wait itself: Wait returns only when every turn
  // task has returned.
  auto stop_timer = base::AfterFunc(timer, [settle_cancel] { settle_cancel(); });
  turn_wg_.Wait();
  stop_timer();
  timer_cancel();
  settle_cancel();
  base::MutexLock lock(mu_);
  // Entries remain when Settle gave up on a release or on storing the outcome.
  if (!turns_.empty()) return base::Unexpected("runner shutdown has unresolved execution settlement");
  return base::Ok();
}

}  // namespace kelvara::runner
