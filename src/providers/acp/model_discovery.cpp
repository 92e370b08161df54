// Model discovery: when the current session does not offer the selected
// model, throw-away sessions are opened (each brings the agent's model
// inventory of that moment) until one offers it, and the chat continues on
// a session that does.
#include "base/task.h"
#include "base/unicode.h"
#include "providers/acp/process.h"

namespace kelvara::acp {

using base::Error;
using base::Status;

namespace {

constexpr int kMaxDiscoverySessions = 16;
constexpr auto kDiscoveryDeadline = std::chrono::seconds(30);

// Tells "the option exists but lacks this value", which another session may cure, from other
// failures, which end the search.
bool RefusedForValue(const Error& err) {
  const TurnSelectionFailureDetail* f = AsTurnSelectionFailure(err);
  return f != nullptr && f->reason == kReasonValueUnavailable;
}

std::vector<ConfigOption> OptionsOf(const std::optional<ConfigOptions>& options) {
  return options ? options->items : std::vector<ConfigOption>{};
}

}  // namespace

base::Result<Process::NewSessionReply> Process::RequestResumeSession(const base::Context& ctx,
                                                                     const std::string& session_id,
                                                                     const std::string& cwd,
                                                                     const std::vector<MCPServerConfig>& servers,
                                                                     const std::optional<SessionMeta>& meta) {
  ResumeSessionParams params;
  params.session_id = session_id;
  params.session.cwd = cwd;
  params.session.mcp_servers.items = servers;
  params.session.meta = meta;
  auto resp = client_->CallResponseWithIncomingBarrier(ctx, "session/resume", base::Encode(params));
  if (!resp) return base::Unexpected(base::Wrap(resp.error(), "session/resume during model discovery"));
  auto result = base::Decode<SessionNewResult>(resp->result.text);
  if (!result) return base::Unexpected(base::Wrap(result.error(), "parse session/resume"));
  NewSessionReply reply;
  reply.session_id = std::string(base::TrimSpace(result->session_id));
  // A reply may leave out the id, which then means the session that was asked for. A different id
  // is an error, because the chat would continue on another conversation.
  if (reply.session_id.empty()) reply.session_id = session_id;
  if (reply.session_id != session_id) return base::Unexpected("ACP model discovery resumed a different session");
  reply.modes = std::move(result->modes);
  reply.config_options = std::move(result->config_options);
  reply.commands = std::move(result->available_commands);
  return reply;
}

Status Process::CloseSession(const base::Context& ctx, const std::string& session_id) {
  auto resp = client_->CallResponseWithIncomingBarrier(ctx, "session/close",
                                                       base::Encode(CloseSessionParams{session_id}));
  if (!resp) return base::Unexpected(base::Wrap(resp.error(), "session/close during model discovery"));
  return base::Ok();
}

// Returns at once when the current session offers the value. Otherwise it opens sessions one at a
// time and either adopts the one that offers the value or, when there is history to keep, closes
// and resumes the chat's own session so that it is loaded with the new inventory.
Status Process::EnsureModelAvailable(const base::Context& ctx, std::string_view option_id, std::string_view value) {
  auto current = [this] { return GetConfigOptions().value_or(std::vector<ConfigOption>{}); };
  base::Result<ConfigOption> available = AvailableModelOption(current(), option_id, value);
  if (available) return base::Ok();
  if (!RefusedForValue(available.error())) return base::Unexpected(available.error());
  const Error refusal = available.error();

  const std::optional<AgentCapabilities> caps = GetAgentCapabilities();
  const bool can_close = caps && caps->session_capabilities && caps->session_capabilities->close.present;
  const bool can_resume = caps && caps->session_capabilities && caps->session_capabilities->resume.present;
  // Each session opened here must be closed again, so without session/close the original refusal
  // is returned and nothing is opened.
  if (!can_close) return base::Unexpected(refusal);
  SessionNewParams params;
  std::string previous;
  bool prompted = false;
  {
    base::MutexLock lock(session_route_mu_);
    // The search copies the parameters of the last new session. It does not start without them or
    // while another session transition is running.
    if (!new_session_params_ || session_transition_) return base::Unexpected(refusal);
    params = CloneSessionNewParams(&*new_session_params_);
    previous = SessionID();
    prompted = session_prompted_;
  }
  // History exists if this session was prompted or the process is marked as holding context. It
  // can be kept only through session/resume.
  const bool carry = prompted || HasConversationContext();
  if (carry && !can_resume) return base::Unexpected(refusal);

  auto [dctx, cancel] = base::WithTimeout(ctx, kDiscoveryDeadline);
  struct Exit {
    Process* p;
    base::CancelFunc cancel;
    // Runs on each return below, success included, so that a transition begun in the loop is not
    // left open on an early exit.
    ~Exit() {
      p->AbortSessionTransition();
      cancel();
    }
  } exit{this, cancel};

  auto fail = [&](const Error& cause) { return base::Unexpected(TurnSelectionFailure(option_id, kReasonValueUnavailable, cause)); };
  // Used once a session request may have changed the agent's side: the process is stopped, and a
  // failure to stop is joined to the cause.
  auto stop_and_fail = [&](const Error& cause) {
    Status stopped = Stop();
    return fail(stopped ? cause : base::Join({cause, stopped.error()}));
  };
  const std::vector<MCPServerConfig>& servers = params.mcp_servers.items;

  for (int opened = 0; opened < kMaxDiscoverySessions;) {
    // The 30 seconds cover the whole search and not each session.
    if (std::optional<Error> err = dctx.Err()) return fail(*err);
    // The current options are read anew in each round; if the value has appeared meanwhile, no
    // further session is needed.
    if (AvailableModelOption(current(), option_id, value)) return base::Ok();
    KV_RETURN_IF_ERROR(BeginSessionTransition());
    ++opened;
    base::Result<NewSessionReply> reply = RequestNewSession(dctx, params.cwd, servers, params.meta);
    if (!reply) return stop_and_fail(reply.error());
    // With equal ids, closing the throw-away session would close the chat's own.
    if (reply->session_id == previous) return stop_and_fail(Error("ACP model discovery returned the existing session id"));
    const std::string discovered = reply->session_id;

    base::Result<ConfigOption> offered = AvailableModelOption(OptionsOf(reply->config_options), option_id, value);
    if (!offered) {
      // A miss is closed first, then the transition is committed back to the previous session, so
      // the next round starts from the chat's own session again.
      if (Status st = CloseSession(dctx, discovered); !st) return stop_and_fail(st.error());
      if (Status st = CommitSessionTransition(previous); !st) return stop_and_fail(st.error());
      if (!RefusedForValue(offered.error())) return base::Unexpected(offered.error());
      continue;
    }

    // Without history, s1 is closed and the discovered d3 is adopted. With history the order is:
    // close d3, close s1, resume s1.
    Status served = [&]() -> Status {
      if (carry) KV_RETURN_IF_ERROR(CloseSession(dctx, discovered));
      KV_RETURN_IF_ERROR(CloseSession(dctx, previous));
      if (carry) {
        KV_ASSIGN_OR_RETURN(NewSessionReply resumed, RequestResumeSession(dctx, previous, params.cwd, servers, params.meta));
        // The discovered session offering the model does not prove that the resumed one does, so
        // it is checked by itself.
        KV_RETURN_IF_ERROR(AvailableModelOption(OptionsOf(resumed.config_options), option_id, value));
        *reply = std::move(resumed);
      }
      // Copied for the log line, because the reply is moved on the next line.
      const std::string adopted = reply->session_id;
      KV_RETURN_IF_ERROR(AdoptNewSession(params.cwd, servers, params.meta, std::move(*reply)));
      if (carry) {
        {
          // The resumed session holds the earlier conversation, so both marks are set after
          // adoption, and a later search will carry the history again.
          base::MutexLock lock(session_route_mu_);
          session_prompted_ = true;
        }
        SetHasConversationContext(true);
      }
      logger_.Info("native model inventory ready",
                   {{"session_id", adopted}, {"discovery_sessions", static_cast<std::int64_t>(opened)}});
      return base::Ok();
    }();
    if (!served) return stop_and_fail(served.error());
    return base::Ok();
  }
  // Reached after 16 misses. Each was closed and the previous session restored, so the process is
  // left running.
  return fail(Error("native model discovery exhausted its session limit without advertising the selection"));
}

}  // namespace kelvara::acp
