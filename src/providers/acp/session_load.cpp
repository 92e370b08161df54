// Resuming a saved session with "session/load": the agent replays the
// conversation before it answers, and the runner only learns from the
// replay (visible messages, modes, options, commands). The load is bounded
// by the agent's silence, not by a fixed time.
#include "base/json_value.h"
#include "base/unicode.h"
#include "providers/acp/process.h"
#include "providers/acp/process_internal.h"

namespace kelvara::acp {

using base::Error;

namespace {

// Applies when there is no configuration or its timeout is not positive.
constexpr base::Duration kDefaultStartupIdle = 120 * base::kSecond;

const RPCError* FindRPCError(const Error& err) { return base::As<RPCError>(err); }

}  // namespace

// ---- start-up watch ----

std::shared_ptr<SessionStartupWatch> WatchSessionStartup(const base::Context& ctx,
                                                         base::Duration idle) {
  std::shared_ptr<SessionStartupWatch> watch(new SessionStartupWatch());
  std::tie(watch->ctx_, watch->cancel_) = base::WithCancel(ctx);
  watch->idle_ = idle;
  {
    // The clock must be set before the timer starts, or Run could read an unset time and expire at
    // once.
    base::MutexLock lock(watch->mu_);
    watch->last_progress_ = std::chrono::steady_clock::now();
  }
  // The timer gets a plain pointer on purpose. A shared one would keep the watch alive from inside
  // its own timer, and the destructor that ends the timer would not run while it waits.
  watch->timer_.Go([w = watch.get()] { w->Run(); });
  return watch;
}

// Close wakes the timer and Wait lets it finish, so Run can't touch members that are already
// destroyed.
SessionStartupWatch::~SessionStartupWatch() {
  Close();
  timer_.Wait();
}

// The timer: expires once the idle time passed since the last progress; a
// progress only moves the expiry, so an early wake-up re-arms for the rest.
void SessionStartupWatch::Run() {
  base::MutexLock lock(mu_);
  for (;;) {
    if (closed_) return;
    const auto due = last_progress_ + idle_.ToChrono();
    if (std::chrono::steady_clock::now() >= due) {
      // Closing first makes later progress a no-op. The deadline given as the cause lets the load
      // tell a silent agent from a caller who cancelled.
      closed_ = true;
      cancel_(base::ErrContextDeadlineExceeded());
      return;
    }
    (void)cv_.WaitUntil(mu_, due);
  }
}

// No signal is needed, as the expiry only moves later. With an idle time of 120 s and progress at
// 100 s, Run wakes at 120 s, finds the expiry at 220 s and waits the remaining 100 s.
void SessionStartupWatch::Progress() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  last_progress_ = std::chrono::steady_clock::now();
  ++progress_events_;
}

// Both values are read under one lock, so the count and the silence since the last progress belong
// together.
std::pair<std::int64_t, base::Duration> SessionStartupWatch::Evidence() const {
  base::MutexLock lock(mu_);
  return {progress_events_,
          base::Duration(std::chrono::steady_clock::now() - last_progress_)};
}

// Runs more than once for a load, from Uninstall and again from the destructor, so it must stay
// harmless when repeated.
void SessionStartupWatch::Close() {
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    cv_.SignalAll();
  }
  cancel_();
}

// ---- recovery errors ----

Error MakeLoadSessionRecoveryError(std::string reason, std::optional<Error> cause) {
  // The text joins reason and cause, while the detail keeps the bare reason for callers that
  // branch on it. The text has to be built first, because reason is moved away below.
  std::string text = cause ? reason + ": " + cause->Text() : reason;
  std::vector<Error> causes;
  if (cause) causes.push_back(*cause);
  return Error::WithDetail(std::move(text), LoadSessionRecoveryError{std::move(reason), cause},
                           std::move(causes));
}

// Unusable data gives an empty string, which can't match in AgentReportedSessionMissing because an
// empty session id is turned away there first.
std::string NotFoundSessionID(const base::RawJSON& data) {
  if (data.empty()) return "";
  auto v = base::JsonValue::Parse(data.text);
  if (!v || !v->IsObject()) return "";
  const base::JsonValue* id = v->Find("sessionId");
  if (id == nullptr || !id->IsString()) return "";
  return std::string(base::TrimSpace(id->AsString()));
}

// Answers true only when the error has a known form for a missing session. Anything else gives
// false, and the load then reports load_session_rpc_failed.
bool AgentReportedSessionMissing(std::string_view provider, const std::optional<Implementation>& agent,
                                 std::string_view session_id, const Error& err) {
  const std::string id(base::TrimSpace(session_id));
  if (id.empty()) return false;
  const RPCError* rpc = FindRPCError(err);
  if (rpc == nullptr) return false;
  const std::string_view name = base::TrimSpace(provider);
  // This is the JSON-RPC code for any internal error, so it proves nothing alone; the exact
  // wording of a known agent must match as well.
  if (rpc->code == -32603) {
    if (name == "grok-build") {
      // Neither the message nor the data code names the session, so both are required.
      if (rpc->message != "Path not found.") return false;
      auto v = base::JsonValue::Parse(rpc->data.text);
      if (!v || !v->IsObject()) return false;
      const base::JsonValue* code = v->Find("code");
      return code != nullptr && code->IsString() && code->AsString() == "FS_NOT_FOUND";
    }
    if (agent && agent->name == "@agentclientprotocol/codex-acp") {
      return ExtractMessageFromRPCData(rpc->data) == "no rollout found for thread id " + id;
    }
    return false;
  }
  if (rpc->code != -32002) return false;
  if (name == "github-copilot-cli" &&
      rpc->message == "Resource not found: Session " + id + " not found") {
    return true;
  }
  // For the id "s1", either the message "Resource not found: s1" or data holding
  // {"sessionId":"s1"} is enough.
  return rpc->message == "Resource not found: " + id || NotFoundSessionID(rpc->data) == id;
}

// ---- the load ----

void Process::SessionLoadBootstrap::AppendVisible(std::string_view role, std::string_view text) {
  const std::string_view r = base::TrimSpace(role);
  if (r.empty()) return;
  // Chunks in a row from one role form one message. The chunks user "a", user "b", assistant "c"
  // give a count of 2, the last role assistant and the last content "c".
  if (r != last_visible_role) {
    last_visible_role = std::string(r);
    last_visible_content.clear();
    ++loaded_visible_count;
  }
  last_visible_content.append(text);
}

base::Result<LoadSessionOutcome> Process::LoadSessionWithParams(
    const base::Context& ctx, const std::string& session_id, const std::string& cwd,
    const std::vector<MCPServerConfig>& servers, const std::optional<SessionMeta>& meta) {
  // Both checks come before the watch and the request, so a load that can't work sends nothing to
  // the agent.
  const std::optional<AgentCapabilities> caps = GetAgentCapabilities();
  if (!caps || !caps->load_session) {
    return base::Unexpected(MakeLoadSessionRecoveryError("load_session_unsupported", std::nullopt));
  }
  if (base::TrimSpace(session_id).empty()) {
    return base::Unexpected(MakeLoadSessionRecoveryError("missing_session_id", std::nullopt));
  }
  const base::Time start = base::Time::Now();
  const auto count = static_cast<std::int64_t>(servers.size());
  logger_.Info("loading ACP session", {{"session_id", session_id}, {"mcp_server_count", count}});

  base::Duration idle = kDefaultStartupIdle;
  if (sys_config_ && sys_config_->acp.session_startup_idle_timeout > 0) {
    idle = sys_config_->acp.session_startup_idle_timeout * base::kSecond;
  }
  std::shared_ptr<SessionStartupWatch> watch = WatchSessionStartup(ctx, idle);
  auto bootstrap = std::make_shared<SessionLoadBootstrap>();
  bootstrap->session_id = session_id;
  bootstrap->watch = watch;
  {
    // Installed before the request is sent, since the replay arrives ahead of the answer and
    // HandleBootstrapSessionUpdate ignores updates while no bootstrap is set.
    base::WriterLock lock(bootstrap_mu_);
    session_load_bootstrap_ = bootstrap;
  }
  // Its destructor covers each return below, failures included: later updates are no longer taken
  // as replay, and the timer stops.
  struct Uninstall {
    Process* p;
    std::shared_ptr<SessionStartupWatch> w;
    ~Uninstall() {
      {
        base::WriterLock lock(p->bootstrap_mu_);
        p->session_load_bootstrap_.reset();
      }
      w->Close();
    }
  } uninstall{this, watch};

  LoadSessionParams params;
  params.session_id = session_id;
  params.cwd = cwd;
  params.mcp_servers.items = servers;
  params.meta = meta;
  // The call runs on the watch's context, so the agent's silence ends it as well as the caller's
  // cancel. The bootstrap's counts are read afterwards without a lock, so replayed updates must be
  // handled by then.
  auto resp = client_->CallResponseWithIncomingBarrier(watch->Context(), "session/load",
                                                       base::Encode(params));
  if (!resp) {
    Error err = resp.error();
    if (watch->Context().Done()) {
      // The cause says why the context ended, so an idle expiry is reported as a deadline and not
      // as the error the interrupted call happened to return.
      if (std::optional<Error> cause = watch->Context().Cause()) err = *cause;
    }
    // A cancel by the caller is no failure of the agent, so it goes back bare, without the log
    // entry or a recovery reason.
    if (err.SameAs(base::ErrContextCanceled())) return base::Unexpected(*watch->Context().Err());
    err = StartupFailure(err, kStageSessionLoad);
    const auto [events, age] = watch->Evidence();
    LogSessionStartupFailure("ACP session/load failed", start,
                             {logging::String("stage", std::string(kStageSessionLoad)),
                              logging::Int64("native_progress_events", events),
                              logging::Int64("native_progress_age_ms", age.Milliseconds()),
                              logging::String("session_id", session_id),
                              logging::Int64("mcp_server_count", count),
                              logging::ErrorAttr("error", err)});
    const bool missing = AgentReportedSessionMissing(provider_name_, AgentInfo(), session_id, err);
    const Error classified = ClassifyWithAuth(err, kStageSessionLoad, true)->ToError();
    return base::Unexpected(MakeLoadSessionRecoveryError(
        missing ? "load_session_not_found" : "load_session_rpc_failed", classified));
  }

  std::optional<LoadSessionResult> result;
  const std::string_view text = base::TrimSpace(resp->result.text);
  // An empty or null result is a valid answer without modes, options or commands; result then
  // stays unset.
  if (!text.empty() && text != "null") {
    auto decoded = base::Decode<LoadSessionResult>(text);
    if (!decoded) {
      return base::Unexpected(MakeLoadSessionRecoveryError("load_session_parse_failed", decoded.error()));
    }
    result = std::move(*decoded);
  }

  SetActiveSessionID(session_id);
  {
    base::MutexLock lock(session_route_mu_);
    SessionNewParams kept;
    kept.cwd = cwd;
    kept.mcp_servers.items = servers;
    kept.meta = meta;
    new_session_params_ = CloneSessionNewParams(&kept);
  }
  ApplyLoadSessionResult(result);

  LoadSessionOutcome outcome{bootstrap->loaded_visible_count, bootstrap->last_visible_role,
                             bootstrap->last_visible_content};
  // Ready is set only after the session id, modes, options and commands, so whoever sees this
  // state finds them in place.
  SetState(kStateReady);
  logger_.Info("session loaded", {{"session_id", session_id},
                                  {"duration_ms", base::Time::Now().Sub(start).Milliseconds()}});
  return outcome;
}

// Applies only the parts the answer carries, so an absent one leaves what the replay set. An empty
// option list counts as absent here, while config_option_update passes an empty list on.
void Process::ApplyLoadSessionResult(const std::optional<LoadSessionResult>& result) {
  if (!result) return;
  if (result->modes) AdoptModeSnapshot(result->modes);
  if (result->config_options && !result->config_options->items.empty()) {
    UpdateConfigOptions(result->config_options->items, 0);
  }
  if (result->available_commands) {
    UpdateCommands(NormalizeAvailableCommands(*result->available_commands));
  }
}

Process::BootstrapOutcome Process::HandleBootstrapSessionUpdate(std::string_view params) {
  std::shared_ptr<SessionLoadBootstrap> b;
  {
    base::ReaderLock lock(bootstrap_mu_);
    // The shared copy keeps the bootstrap alive for this update even if the load ends meanwhile.
    b = session_load_bootstrap_;
  }
  if (!b) return {};
  BootstrapOutcome out{true, std::nullopt};
  auto envelope = base::Decode<SessionUpdate>(params);
  if (!envelope) {
    out.err = envelope.error();
    return out;
  }
  // An update for another session is swallowed: the outcome equals that of an applied one, but
  // nothing changes.
  if (!b->session_id.empty() && b->session_id != envelope->session_id) return out;
  auto kind = base::Decode<SessionUpdateBase>(envelope->update.text);
  if (!kind) {
    out.err = kind.error();
    return out;
  }
  const std::string& k = kind->session_update;
  if (k == "tool_call" || k == "tool_call_update") {
    auto parsed = ParseSessionUpdate(params);
    if (!parsed) {
      out.err = parsed.error();
      return out;
    }
    // A tool call can prove the agent is still working, yet it adds nothing to the visible
    // messages.
    if (*parsed && ToolHistoryProgress(**parsed)) b->watch->Progress();
    // The tool-origin record of a replayed call is kept here once tool
    // tracking exists.
  } else if (k == "user_message_chunk" || k == "agent_message_chunk") {
    auto chunk = base::Decode<ContentChunk>(envelope->update.text);
    if (!chunk) {
      out.err = chunk.error();
      return out;
    }
    // Progress and visibility are judged apart: a chunk that doesn't count as progress is still
    // appended.
    if (NativeHistoryContent(chunk->content.text)) b->watch->Progress();
    b->AppendVisible(k == "user_message_chunk" ? "user" : "assistant", ExtractText(chunk->content));
  } else if (k == "current_mode_update") {
    auto update = base::Decode<CurrentModeUpdate>(envelope->update.text);
    if (!update) {
      out.err = update.error();
      return out;
    }
    // Mode, option and command updates change state but don't report progress, so an agent that
    // sends only these still runs into the idle limit.
    UpdateCurrentMode(update->Mode(), 0);
  } else if (k == "config_option_update") {
    auto update = base::Decode<ConfigOptionUpdate>(envelope->update.text);
    if (!update) {
      out.err = update.error();
      return out;
    }
    UpdateConfigOptions(update->config_options ? update->config_options->items
                                               : std::vector<ConfigOption>{},
                        0);
  } else if (k == "available_commands_update") {
    auto update = base::Decode<AvailableCommandsUpdate>(envelope->update.text);
    if (!update) {
      out.err = update.error();
      return out;
    }
    // A non-empty commands list wins; if it is missing or empty, available_commands is used, and
    // with neither the list is empty.
    const std::optional<std::vector<AvailableCommand>>& list =
        update->commands && !update->commands->empty() ? update->commands : update->available_commands;
    UpdateCommands(NormalizeAvailableCommands(list.value_or(std::vector<AvailableCommand>{})));
  }
  return out;
}

}  // namespace kelvara::acp
