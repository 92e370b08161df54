// The session operations of an agent process: initialize, a new session,
// the session transitions that make a change of session atomic for the
// agent's updates, and one prompt with its answer.
#include <algorithm>

#include "base/unicode.h"
#include "executionplane/turnexecution/execution_timing.h"
#include "providers/acp/process.h"
#include "providers/acp/process_internal.h"
#include "providers/acp/vendor_names.h"

namespace kelvara::acp {

using base::Error;
using base::Status;

namespace {

// Drives the agent through its protocol calls and turns the answers into process state, events and
// classified errors. A new session goes through begin, request, adopt and commit in that order.
// Updates held in session_transition_ meanwhile are replayed at the commit, and a failure after
// the begin leads to the abort, which puts the previous id back. A prompt reads the session id, is
// written on its own task and then waits on the process, its own context and the answer together.
// session_route_mu_ guards what routing depends on: the active id, the open transition, the
// first-prompt flag and the prompt usage.
constexpr base::Duration kDefaultSessionStartupTimeout = 120 * base::kSecond;

// Goes into the capabilities as raw text without being encoded again, so an edit has to leave it
// valid JSON.
constexpr std::string_view kCodexCapabilityMeta =
    R"({"jetbrains":{"air":{"version":1,"capabilities":["nativeSubagentSessions"]}},"terminal_output":true})";

constexpr std::string_view kCopilotDefaultEvents[] = {
    "assistant.usage",    "session.usage_checkpoint", "session.auto_mode_resolved",
    "subagent.started",   "subagent.completed",       "subagent.failed",
    "assistant.message_delta", "assistant.message",
};

// {"<Copilot key>":{"events":[defaults..., observed...]}}; repeats are kept.
base::RawJSON CopilotCapabilityMeta(const std::vector<std::string>& observed) {
  // The defaults go in first and are listed even when nothing was observed. With one observed type
  // "x" the list has nine entries and "x" is the last.
  std::vector<std::string> events(std::begin(kCopilotDefaultEvents), std::end(kCopilotDefaultEvents));
  events.insert(events.end(), observed.begin(), observed.end());
  auto list = base::Encode(events);
  auto key = base::Encode(std::string(kCopilotMetaKey));
  // If an encode fails, an empty key or an empty list takes its place, so the assembled text still
  // parses as one JSON object.
  return base::RawJSON("{" + key.value_or("\"\"") + R"(:{"events":)" + list.value_or("[]") + "}}");
}

// Terminal and session support are offered to each provider, and the rest depends on an exact
// match of the name, so Initialize trims it first. For "grok-build" the fs capability stays unset
// instead of being sent as false.
ClientCapabilities CapabilitiesFor(std::string_view provider,
                                   const std::vector<std::string>& observed_copilot_events) {
  ClientCapabilities caps;
  caps.terminal = true;
  caps.session = ClientSessionCapabilities{EmptyObject{}};
  if (provider != "grok-build") caps.fs = FSCapabilities{true, true};
  if (provider == "codex-acp") {
    caps.subagents = EmptyObject{};
    caps.meta = base::RawJSON(std::string(kCodexCapabilityMeta));
  } else if (provider == "github-copilot-cli") {
    caps.meta = CopilotCapabilityMeta(observed_copilot_events);
  }
  return caps;
}

// A call's failure that is the caller's own cancellation.
bool CancelledBy(const base::Context& ctx, const Error& err) {
  // Both sides have to be a cancellation. An expired deadline fails the first test, and a
  // cancelled call under a live context fails on ctx_err, so both are handled as ordinary failures
  // and get classified.
  const std::optional<Error> ctx_err = ctx.Err();
  return ctx_err && base::Is(*ctx_err, base::ErrContextCanceled()) &&
         base::Is(err, base::ErrContextCanceled());
}

std::int64_t Millis(base::Time since) { return base::Time::Now().Sub(since).Milliseconds(); }

}  // namespace

// ---- initialize ----

Status Process::Initialize(const base::Context& ctx, const ClientInfo& info) {
  const base::Time start = base::Time::Now();
  // A cancelled call leaves the process in this state, because that path returns without SetError
  // or a new state.
  SetState(kStateInitializing);
  const std::string provider(base::TrimSpace(provider_name_));
  InitializeParams params;
  params.client_capabilities = CapabilitiesFor(provider, observed_copilot_event_types_);
  params.client_info = info;

  // Shared exit for a failed call and an unreadable answer. The process keeps the classified error
  // as it is, while the caller gets it behind a prefix and can still find the ClassifiedError
  // inside with base::As.
  auto fail = [&](const Error& err, std::string_view prefix) -> Status {
    std::optional<ClassifiedError> c = ClassifyWithAuth(err, kStageInitialize, false);
    const Error classified = c->ToError();
    LogSessionStartupFailure("ACP initialize failed", start,
                             {logging::String("stage", std::string(kStageInitialize)),
                              logging::ErrorAttr("error", classified)});
    SetError(classified);
    return base::Unexpected(base::Wrap(classified, prefix));
  };

  auto raw = client_->Call(ctx, "initialize", base::Encode(params));
  if (!raw) {
    // The context's own error goes back bare, without log entry or classification, so a caller can
    // compare it directly with the cancellation error.
    if (CancelledBy(ctx, raw.error())) return base::Unexpected(*ctx.Err());
    return fail(raw.error(), "initialize call");
  }
  auto result = base::Decode<InitializeResult>(raw->text);
  if (!result) return fail(result.error(), "parse initialize result");
  {
    // This mutex covers the agent info and the capabilities as well as the methods. The answer is
    // decoded before the lock is taken, so a parse failure leaves the earlier values in place.
    base::WriterLock lock(auth_methods_mu_);
    agent_info_ = result->agent_info;
    agent_capabilities_ = result->agent_capabilities;
    auth_methods_ = NormalizeAuthMethods(result->auth_methods);
  }
  // The agent may leave out its info. The log then shows the configured provider name and an empty
  // version.
  logger_.Info("initialized", {{"agent", result->agent_info ? result->agent_info->name : provider_name_},
                               {"version", result->agent_info ? result->agent_info->version : ""},
                               {"protocol", result->protocol_version}});
  return base::Ok();
}

std::optional<AgentCapabilities> Process::GetAgentCapabilities() const {
  // The copy is made under the lock, so a later Initialize cannot change what the caller holds.
  base::ReaderLock lock(auth_methods_mu_);
  return agent_capabilities_;
}

// Rises by one in BeginSessionTransition and in SetActiveSessionID and is not lowered by an abort.
// A caller that compares two readings therefore also notices an attempt that failed.
std::uint64_t Process::SelectionSessionEpoch() const { return selection_session_epoch_.load(); }

// ---- new session ----

Status Process::NewSessionWithParams(const base::Context& ctx, const std::string& cwd,
                                     const std::vector<MCPServerConfig>& servers,
                                     const std::optional<SessionMeta>& meta) {
  // The setting is in seconds, and zero, a negative value or no configuration leaves the default
  // of 120 s. A setting of 30 limits the whole exchange to 30 s from here; updates from the agent
  // do not extend it.
  base::Duration timeout = kDefaultSessionStartupTimeout;
  if (sys_config_ && sys_config_->acp.session_startup_idle_timeout > 0) {
    timeout = sys_config_->acp.session_startup_idle_timeout * base::kSecond;
  }
  auto [bounded, cancel] = base::WithTimeout(ctx, timeout.ToChrono());
  Status st = NewSessionInner(bounded, cwd, servers, meta);
  cancel();
  if (!st) return base::Unexpected(StartupFailure(st.error(), kStageSessionNew));
  return st;
}

Status Process::NewSessionInner(const base::Context& ctx, const std::string& cwd,
                                const std::vector<MCPServerConfig>& servers,
                                const std::optional<SessionMeta>& meta) {
  // Stays outside the lambda so that a refused begin returns without the abort, which would
  // otherwise tear down the transition that another call has open.
  KV_RETURN_IF_ERROR(BeginSessionTransition());
  const base::Time start = base::Time::Now();
  // Collects each failure after the begin in one status, so a single abort covers both the request
  // and the adoption.
  Status st = [&]() -> Status {
    KV_ASSIGN_OR_RETURN(NewSessionReply reply, RequestNewSession(ctx, cwd, servers, meta));
    // Copied because the reply is moved away on the next line and the log still needs the id.
    const std::string id = reply.session_id;
    KV_RETURN_IF_ERROR(AdoptNewSession(cwd, servers, meta, std::move(reply)));
    logger_.Info("session created", {{"session_id", id}, {"duration_ms", Millis(start)}});
    return base::Ok();
  }();
  if (!st) AbortSessionTransition();
  return st;
}

// Only talks to the agent and checks the answer. Session ids, modes, options and commands stay
// untouched here, so a failed request leaves the abort nothing but the ids to restore.
base::Result<Process::NewSessionReply> Process::RequestNewSession(
    const base::Context& ctx, const std::string& cwd, const std::vector<MCPServerConfig>& servers,
    const std::optional<SessionMeta>& meta) {
  const base::Time start = base::Time::Now();
  SessionNewParams params;
  params.cwd = cwd;
  params.mcp_servers.items = servers;
  params.meta = meta;
  // The log records whether a system prompt and options are present, not what they contain.
  const bool system_prompt = meta && meta->system_prompt.has_value();
  const bool claude_options = meta && meta->claude_code && meta->claude_code->options.has_value();
  const auto count = static_cast<std::int64_t>(servers.size());
  logger_.Info("creating ACP session",
               {{"provider", provider_name_}, {"chat_id", chat_id_}, {"cwd", cwd},
                {"system_prompt_append", system_prompt}, {"claude_code_options", claude_options},
                {"mcp_server_count", count}});

  // The transition is already open here, so updates that the agent writes ahead of its answer can
  // be held until the commit knows which session they belong to.
  auto resp = client_->CallResponseWithIncomingBarrier(ctx, "session/new", base::Encode(params));
  if (!resp) {
    // A cancellation skips the log and SetError, but NewSessionInner still aborts the transition
    // for it.
    if (CancelledBy(ctx, resp.error())) return base::Unexpected(*ctx.Err());
    LogSessionStartupFailure("ACP session/new failed", start,
                             {logging::String("stage", std::string(kStageSessionNew)),
                              logging::String("cwd", cwd), logging::Int64("mcp_server_count", count),
                              logging::Bool("system_prompt_append", system_prompt),
                              logging::Bool("claude_code_options", claude_options),
                              logging::ErrorAttr("error", resp.error())});
    const Error classified = ClassifyWithAuth(resp.error(), kStageSessionNew, true)->ToError();
    SetError(classified);
    return base::Unexpected(base::Wrap(classified, "session/new call"));
  }
  auto result = base::Decode<SessionNewResult>(resp->result.text);
  if (!result) {
    const Error classified = ClassifyWithAuth(result.error(), kStageSessionNew, true)->ToError();
    SetError(classified);
    return base::Unexpected(base::Wrap(classified, "parse session/new result"));
  }
  NewSessionReply reply;
  // Trimmed before the test, so an id of blanks is refused like an empty one. The transition
  // functions trim as well, which keeps the later comparisons consistent.
  reply.session_id = std::string(base::TrimSpace(result->session_id));
  if (reply.session_id.empty()) return base::Unexpected("ACP session/new returned an empty session id");
  reply.modes = std::move(result->modes);
  reply.config_options = std::move(result->config_options);
  reply.commands = std::move(result->available_commands);
  return reply;
}

// Stores the snapshots from the answer first and commits afterwards. The commit replays held
// updates, which are to be applied on top of the snapshots; in the opposite order the answer would
// overwrite newer reports.
Status Process::AdoptNewSession(const std::string& cwd, const std::vector<MCPServerConfig>& servers,
                                const std::optional<SessionMeta>& meta, NewSessionReply reply) {
  auto fail = [&](const Error& err, std::string_view prefix) -> Status {
    const Error classified = ClassifyWithAuth(err, kStageSessionNew, true)->ToError();
    SetError(classified);
    return base::Unexpected(base::Wrap(classified, prefix));
  };
  // Changes only session_id_. The id that routing uses, active_session_id_, follows at the commit.
  if (Status st = SetTransitionSessionID(reply.session_id); !st) {
    return fail(st.error(), "parse session/new result");
  }
  if (reply.modes) {
    AdoptModeSnapshot(reply.modes);
    logger_.Info("session modes available",
                 {{"current_mode", reply.modes->current_mode_id},
                  {"available_modes",
                   static_cast<std::int64_t>(reply.modes->available_modes.value_or(
                                                 std::vector<SessionMode>{}).size())}});
  } else {
    // Without this reset the modes of the previous session would remain visible in a session that
    // reported none.
    base::WriterLock lock(mode_mu_);
    mode_state_.reset();
  }
  // A missing list is handled like an empty one, and the update runs in both cases, so options of
  // the previous session do not survive.
  const std::vector<ConfigOption> options =
      reply.config_options ? reply.config_options->items : std::vector<ConfigOption>{};
  UpdateConfigOptions(options, 0);
  if (!options.empty()) {
    logger_.Info("session config options available", {{"count", static_cast<std::int64_t>(options.size())}});
  }
  if (reply.commands) {
    std::vector<AvailableCommand> commands = NormalizeAvailableCommands(*reply.commands);
    const auto n = static_cast<std::int64_t>(commands.size());
    UpdateCommands(std::move(commands));
    logger_.Info("session commands available", {{"count", n}});
  } else {
    // An answer without commands passes nullopt, which differs from an agent that sends an empty
    // list. A commands update that was held during the call still takes effect, since it is
    // replayed after this line.
    UpdateCommands(std::nullopt);
  }
  if (Status st = CommitSessionTransition(reply.session_id); !st) {
    return fail(st.error(), "commit session/new result");
  }
  {
    // Opened only now because the commit takes the same mutex itself. The stored parameters and
    // the cleared flag belong together: they describe a new session that has had no prompt, and
    // SetActiveSessionID sets both the opposite way.
    base::MutexLock lock(session_route_mu_);
    SessionNewParams params;
    params.cwd = cwd;
    params.mcp_servers.items = servers;
    params.meta = meta;
    new_session_params_ = CloneSessionNewParams(&params);
    session_prompted_ = false;
  }
  // Set last, when the id, the snapshots and the replayed updates are all in place.
  SetState(kStateReady);
  return base::Ok();
}

// ---- session transitions ----

void Process::SetSessionIDLocked(std::string id) {
  // The callers here hold session_route_mu_ and this takes session_mu_ inside it. Code that
  // already holds session_mu_ must not go on to take session_route_mu_, or the two can deadlock.
  base::WriterLock lock(session_mu_);
  session_id_ = std::move(id);
}

void Process::ResetSessionStateLocked() {
  // Both callers hold session_route_mu_. This state belongs to one session, so a commit and a
  // direct switch clear it, while an abort keeps it because the previous session goes on.
  ForgetTurnSubagentsLocked();
  copilot_total_.reset();
}

Status Process::BeginSessionTransition() {
  base::MutexLock lock(session_route_mu_);
  // A second transition fails instead of waiting. Replacing the open one would lose its held
  // updates and the id to go back to.
  if (session_transition_) return base::Unexpected("ACP session transition is already in progress");
  SessionTransition t;
  // The active id is preferred; the trimmed SessionID() serves only when no id has become active.
  t.previous_session_id = active_session_id_.empty() ? std::string(base::TrimSpace(SessionID()))
                                                     : active_session_id_;
  session_transition_ = std::move(t);
  // Raised at the begin and not at the commit, so whoever compares epochs sees the change while
  // the request is still under way.
  selection_session_epoch_.fetch_add(1);
  return base::Ok();
}

Status Process::SetTransitionSessionID(std::string_view id) {
  const std::string trimmed(base::TrimSpace(id));
  if (trimmed.empty()) return base::Unexpected("ACP session/new returned an empty session id");
  base::MutexLock lock(session_route_mu_);
  // Outside a transition no previous id is recorded, so a later failure could not undo the change.
  if (!session_transition_) return base::Unexpected("ACP session transition is unavailable");
  SetSessionIDLocked(trimmed);
  return base::Ok();
}

// Makes the new id active, clears the state of the old session and then replays the held updates,
// all under one hold of session_route_mu_.
Status Process::CommitSessionTransition(std::string_view id) {
  const std::string trimmed(base::TrimSpace(id));
  base::MutexLock lock(session_route_mu_);
  if (!session_transition_) return base::Unexpected("ACP session transition is unavailable");
  active_session_id_ = trimmed;
  SetSessionIDLocked(trimmed);
  // Has to come before the replay, since a later reset would wipe out what the replayed updates
  // have just added.
  ResetSessionStateLocked();
  // Moved out first because the reset on the next line destroys the transition together with its
  // list.
  std::vector<PendingSessionUpdate> pending = std::move(session_transition_->pending);
  session_transition_.reset();
  // Replayed under the lock, so no newer update overtakes a held one.
  for (const PendingSessionUpdate& held : pending) {
    // An update that cannot be decoded costs only itself: it is logged and the loop goes on with
    // the next.
    auto envelope = base::Decode<SessionUpdate>(held.params);
    if (!envelope) {
      logger_.Warn("failed to parse buffered session update", {{"error", envelope.error()}});
      continue;
    }
    // Held updates may belong to other sessions. When "s1" is committed, one held for "s0" is
    // dropped here without a log entry.
    if (base::TrimSpace(envelope->session_id) != trimmed) continue;
    ProcessSessionUpdate(trimmed, held.params, held.read_seq);
  }
  return base::Ok();
}

void Process::AbortSessionTransition() {
  base::MutexLock lock(session_route_mu_);
  // After a commit there is no transition left, so a call then changes nothing.
  if (!session_transition_) return;
  // Both ids are put back, since session_id_ may already hold the new one. The held updates
  // disappear with the transition and are not replayed.
  active_session_id_ = session_transition_->previous_session_id;
  SetSessionIDLocked(session_transition_->previous_session_id);
  session_transition_.reset();
}

// Switches the id directly, without a request or a transition. The session counts as already
// prompted, so the next SendPrompt does not treat its prompt as the first, and the stored
// parameters of the last new session are dropped.
void Process::SetActiveSessionID(std::string_view id) {
  const std::string trimmed(base::TrimSpace(id));
  base::MutexLock lock(session_route_mu_);
  selection_session_epoch_.fetch_add(1);
  new_session_params_.reset();
  session_prompted_ = true;
  active_session_id_ = trimmed;
  SetSessionIDLocked(trimmed);
  ResetSessionStateLocked();
}

// ---- prompt ----

Status Process::SendPrompt(const base::Context& ctx, const PromptRequest& prompt) {
  if (!prompt.verify_selection && SessionID().empty()) return base::Unexpected("no session created");
  const base::Time start = base::Time::Now();
  std::shared_ptr<PromptHandoff> handoff = CurrentPromptHandoff();
  // Settles the handoff as unsent on the paths that leave before the write has succeeded. It also
  // runs after the Settle(true) further down, so the first settlement has to be the one that
  // counts.
  struct HandoffGuard {
    std::shared_ptr<PromptHandoff> h;
    ~HandoffGuard() {
      if (h) h->Settle(false);
    }
  } handoff_guard{handoff};

  const auto [idle, absolute] = PromptTimeouts();
  // The channel must exist before the context is bounded, because progress on it pushes the idle
  // limit back. With an idle limit of 1 s, an agent that reports every 0.5 s can run for much
  // longer.
  auto [progress, remove_progress] = InstallPromptProgressChannel();
  auto [prompt_ctx, release_prompt] = BoundPromptContext(ctx, progress, idle, absolute);
  // Undoes the setup in reverse: c closes the capabilities, b releases the prompt context and a
  // removes the progress channel that this context was built on.
  struct Cleanup {
    std::function<void()> a, b, c;
    ~Cleanup() {
      if (c) c();
      if (b) b();
      if (a) a();
    }
  } cleanup{remove_progress, release_prompt, [this] { ClosePromptCapabilities(); }};

  UpdateActivity();
  SetState(kStatePrompting);
  OpenPromptCapabilities();

  SessionPromptParams params;
  params.session_id = SessionID();
  params.prompt = prompt.blocks;

  if (prompt.verify_selection) {
    if (Status verified = prompt.verify_selection(); !verified) {
      // A failed check is announced as an event but not stored with SetError, since the process
      // itself can take another prompt.
      std::optional<ClassifiedError> c = ClassifyWithAuth(verified.error(), kStageSessionPrompt, false);
      SetState(kStateReady);
      EmitClassifiedError(c);
      return verified;
    }
  }
  // Nothing has been written at this point, so the process returns to ready. The caller gets the
  // context's error, or a cancellation when the context has none.
  if (!turnexecution::Handoff(prompt_ctx)) {
    SetState(kStateReady);
    const std::optional<Error> err = prompt_ctx.Err();
    return base::Unexpected(err ? *err : base::ErrContextCanceled());
  }
  // Created only after a successful handoff, so Finish runs exactly when there is something to
  // finish.
  struct FinishGuard {
    const base::Context& ctx;
    ~FinishGuard() { turnexecution::Finish(ctx); }
  } finish_guard{prompt_ctx};

  {
    base::MutexLock lock(session_route_mu_);
    // Read before the flag is set on the next line; otherwise no prompt would count as the first.
    // The usage is reset before the write, so reports about this prompt start from a clean state.
    const bool first_prompt = !session_prompted_;
    session_prompted_ = true;
    prompt_usage_ = PromptUsageState{};
    if (base::TrimSpace(provider_name_) == "github-copilot-cli") {
      std::tie(prompt_usage_.copilot_session, prompt_usage_.copilot_before) =
          CopilotPromptBaselineLocked(first_prompt);
    }
    prompt_usage_.compact_command = AntigravityCompactCommand(prompt.blocks);
  }

  // The write has its own task, so a blocked pipe cannot keep SendPrompt past its limits. The task
  // may outlive this call, hence the shared queue. One slot is enough for its single result.
  auto writes = std::make_shared<PromptWriteQueue>(1);
  const bool carries = prompt.carries_instructions;
  auto encoded = base::Encode(params);
  wg_.Go([this, writes, carries, encoded = std::move(encoded)] {
    PromptWriteResult r;
    auto sent = client_->Send("session/prompt", encoded);
    if (sent) {
      r.id = sent->id;
      r.responses = sent->responses;
      r.sequence = sent->send_seq;
      // Set only once the send has succeeded, even if SendPrompt has stopped waiting by then.
      if (carries) session_instructions_prompted_.store(true);
    } else {
      r.err = sent.error();
    }
    (void)writes->TryOffer(std::move(r));
  });

  // Lets a settlement after a cancel finish a late answer exactly like the normal path, with the
  // duration counted from the same start.
  auto handle = [this, start](const Response& resp) { return HandlePromptResponse(resp, start); };

  // The case numbers are positions in this list, so the two have to change together. In case 1 the
  // write is still undecided, which is why the write queue is handed over in place of a response
  // queue.
  switch (base::WaitFirst({ctx_, prompt_ctx, *writes})) {
    case 0:
      return base::Unexpected(base::Wrap(*ctx_.Err(), "process stopped during prompt write"));
    case 1:
      return SettleCancelledPrompt(prompt_ctx, nullptr, writes, 0, handle);
    default:
      break;
  }
  // The wait ended because the result is there, and in this branch nobody else takes from the
  // queue.
  PromptWriteResult written = *writes->TryTake();
  if (written.err) {
    std::optional<ClassifiedError> c = ClassifyWithAuth(*written.err, kStageSessionPrompt, true);
    SetError(c->ToError());
    EmitClassifiedError(c);
    return base::Unexpected(base::Wrap(c->ToError(), "session/prompt send"));
  }
  // Gives up the client's entry for this call on every exit below, including errors and
  // cancellation. It can be set up only now because the id comes from the write.
  struct PendingGuard {
    Client* client;
    std::int64_t id;
    ~PendingGuard() { client->RemovePending(id); }
  } pending_guard{client_.get(), written.id};
  if (prompt.mark_conversation) SetHasConversationContext(true);
  if (handoff) handoff->Settle(true);

  std::optional<Response> resp;
  for (;;) {
    // The queue is tried before each wait, so an answer that is already there is used even if the
    // process has stopped. When the wait reports the queue, the loop comes back here to take the
    // answer.
    if (auto got = written.responses->TryTake()) {
      resp = std::move(*got);
      break;
    }
    const std::size_t which = base::WaitFirst({ctx_, prompt_ctx, *written.responses});
    if (which == 2) continue;
    if (which == 0) {
      // The end of the process may already have been classified elsewhere. That error is then
      // returned as it is, and no second error event goes out.
      if (std::optional<ClassifiedError> held = CurrentClassifiedError()) {
        return base::Unexpected(base::Wrap(held->ToError(), "process stopped during prompt"));
      }
      std::optional<ClassifiedError> c =
          ClassifyWithAuth(Error("process stopped"), kStageSessionPrompt, true, "process stopped");
      SetError(c->ToError());
      EmitClassifiedError(c);
      return base::Unexpected(base::Wrap(c->ToError(), "process stopped during prompt"));
    }
    return SettleCancelledPrompt(prompt_ctx, written.responses, nullptr, written.sequence, handle);
  }
  // Updates that precede the answer must be handled before the turn is completed. The larger
  // number decides: with 12 and 17 the wait runs until 17, with 12 and 9 until 12.
  const std::int64_t target = std::max(written.sequence, resp->prev_incoming_seq);
  if (!client_->WaitUntilIncomingHandled(prompt_ctx, target)) {
    // The context ended while updates were still outstanding. The answer goes into a fresh queue,
    // so the settlement finds it the way it would find one that arrives late.
    auto again = std::make_shared<ResponseQueue>(1);
    (void)again->TryOffer(std::move(*resp));
    return SettleCancelledPrompt(prompt_ctx, again, nullptr, written.sequence, handle);
  }
  return HandlePromptResponse(*resp, start);
}

// Ends the turn for one answer, whether it came in time or through the settlement of a cancel.
// Usage goes out first, then a compaction record if there is one, and completion last.
Status Process::HandlePromptResponse(const Response& resp, base::Time start) {
  const base::Duration took = base::Time::Now().Sub(start);
  UpdateActivity();
  if (resp.error) {
    const Error rpc = MakeRPCError(*resp.error);
    // A refused model says nothing against the process, so the error is announced without SetError
    // and the process returns to ready for another choice.
    if (IsUnsupportedModelError(resp.error->Text())) {
      std::optional<ClassifiedError> c = ClassifyWithAuth(
          rpc, kStageSessionPrompt, true,
          "The selected model is not available right now. Reconnect the provider, then choose a "
          "supported model and try again.");
      EmitClassifiedError(c);
      SetState(kStateReady);
      logger_.Warn("ACP prompt failed: unsupported model", {{"chat_id", chat_id_}, {"error", rpc}});
      return base::Unexpected("session/prompt call: unsupported model");
    }
    std::optional<ClassifiedError> c = ClassifyWithAuth(rpc, kStageSessionPrompt, true);
    SetError(c->ToError());
    EmitClassifiedError(c);
    return base::Unexpected(base::Wrap(c->ToError(), "session/prompt call"));
  }
  auto result = base::Decode<SessionPromptResult>(resp.result.text);
  if (!result) {
    std::optional<ClassifiedError> c = ClassifyWithAuth(result.error(), kStageSessionPrompt, true);
    SetError(c->ToError());
    EmitClassifiedError(c);
    return base::Unexpected(base::Wrap(c->ToError(), "parse session/prompt result"));
  }
  std::optional<PromptUsage> usage = DecodePromptUsage(*result);
  const std::string usage_text(base::TrimSpace(result->usage.text));
  // Missing or null usage is normal and stays silent. Usage that is present but unreadable, such
  // as a word for a token count, is logged, and the turn still completes.
  if (!usage && !usage_text.empty() && usage_text != "null") {
    LogUsageUnmapped(logger_, BoundTurn().value_or(""), "prompt_usage_invalid",
                     "prompt usage cannot be decoded");
  }
  if (std::optional<TurnUsageEvent> turn = TurnUsage(result->stop_reason, usage, result->meta)) {
    ACPEvent ev;
    ev.type = ACPEventType::kTurnUsage;
    ev.timestamp = base::Time::Now();
    ev.turn_usage = std::move(turn);
    EmitEvent(std::move(ev));
  }
  if (base::TrimSpace(provider_name_) == "grok-build") {
    ReportGrokTurnEnd(result->stop_reason, usage, result->meta);
  }
  if (std::optional<CompactionEvent> compaction = AntigravityCompaction(result->stop_reason, start)) {
    ACPEvent ev;
    ev.type = ACPEventType::kCompaction;
    ev.timestamp = base::Time::Now();
    ev.compaction = std::move(compaction);
    EmitEvent(std::move(ev));
  }
  // Follows the usage and compaction events, so a subscriber that stops at completion has already
  // seen them. The state turns ready only after this event.
  ACPEvent complete;
  complete.type = ACPEventType::kComplete;
  complete.timestamp = base::Time::Now();
  complete.stop_reason = result->stop_reason;
  EmitEvent(std::move(complete));
  SetState(kStateReady);
  logger_.Info("prompt completed", {{"stop_reason", result->stop_reason}, {"duration", took}});
  return base::Ok();
}

}  // namespace kelvara::acp
