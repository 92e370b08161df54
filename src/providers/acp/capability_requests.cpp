// The agent's own requests: admitted into the owning prompt's capability
// window, decoded, answered by the bound turn's handler under the
// configured time-out, permission requests screened first.
#include "base/unicode.h"
#include "providers/acp/process.h"
#include "providers/acp/tool_tracker.h"

namespace kelvara::acp {

namespace {

using Answer = std::pair<base::RawJSON, std::optional<RPCError>>;

// Both defaults are in seconds and apply when the process has no sys_config_. The terminal wait
// default also replaces a configured value of zero or less.
constexpr std::int64_t kDefaultCapabilityTimeout = 30;
constexpr std::int64_t kDefaultTerminalWaitTimeout = 300;
constexpr std::string_view kNotAuthorized = "The owning prompt no longer authorizes capability requests";

// One refusal serves four cases: a closed window, a request read between prompts, a permission
// request from an inactive session, and one whose tool call belongs to another turn. -32600 is
// JSON-RPC's "invalid request".
RPCError Refused() { return RPCError{-32600, std::string(kNotAuthorized), {}}; }
Answer Failed(std::int64_t code, std::string message) {
  return {base::RawJSON(), RPCError{code, std::move(message), {}}};
}
// The callers decode the params first, so malformed params are reported as -32602 even when there
// is no handler.
Answer Unavailable() { return Failed(-32603, "capability handler unavailable"); }

template <typename T>
Answer Encoded(const T& value) {
  // A value that cannot be encoded becomes an error answer, so the agent still gets a reply to its
  // request.
  auto text = base::Encode(value);
  if (!text) return Failed(-32603, text.error().Text());
  return {base::RawJSON(std::move(*text)), std::nullopt};
}

// A success with nothing to report still needs a result, so an empty object is sent.
Answer Empty() { return {base::RawJSON("{}"), std::nullopt}; }

template <typename T>
base::Result<T> DecodeParams(const base::RawJSON& params) {
  return base::Decode<T>(params.text);
}

// A timeout of zero or less means no deadline: the context then ends with its parent or through
// the returned function. The caller has to call that function in both cases.
std::pair<base::Context, base::CancelFunc> ContextWithOptionalTimeout(const base::Context& ctx,
                                                                      base::Duration timeout) {
  if (timeout > base::Duration()) return base::WithTimeout(ctx, timeout.ToChrono());
  return base::WithCancel(ctx);
}

// The first "diff" content block with a path, as the request's diff.
std::optional<DiffContext> DiffFromContent(const std::optional<std::vector<ToolCallContent>>& content) {
  if (!content) return std::nullopt;
  for (const ToolCallContent& c : *content) {
    if (c.type != "diff" || c.path.empty()) continue;
    // The two flags keep an absent text apart from an empty one. A block with path "a.txt", no old
    // text and new text "x" gives {"a.txt", "", "x", true, false}.
    return DiffContext{c.path, c.old_text.value_or(""), c.new_text.value_or(""), !c.old_text.has_value(),
                       !c.new_text.has_value()};
  }
  return std::nullopt;
}

}  // namespace

// Admits the request, picks its time-out, gets the answer and sends it. Terminal waits finish on a
// task of their own; the rest are answered before this method returns. Once BeginCapabilityRequest
// has admitted a request, each path out must call done() after the response has been sent, because
// the release of a turn waits for its admitted calls. A path without done() would leave that
// release waiting.
void Process::HandleCapabilityRequest(const Request& req) {
  bool prompted = false;
  {
    // The lock covers just the copy of the flag, so it is not held while a handler runs or a
    // response is sent.
    base::MutexLock lock(session_route_mu_);
    prompted = session_prompted_;
  }
  // Read while no prompt of this session was outstanding.
  const bool stale = prompted && !req.prompt_owned;
  std::optional<CapabilityAdmission> admitted = BeginCapabilityRequest();
  if (!admitted) {
    RespondToCapability(req, {}, Refused(), "failed to send response");
    return;
  }
  // The request was admitted although it was read outside a prompt, so it is refused like one that
  // came too late, and its admission still has to be given back.
  if (stale) {
    RespondToCapability(req, {}, Refused(), "failed to send response");
    admitted->done();
    return;
  }
  // Reads one time-out field through a pointer to member. The fallback stands in for a missing
  // configuration, not for a configured 0, which is passed on for the caller to interpret.
  const auto seconds = [this](std::int64_t config::ACPConfig::*field, std::int64_t fallback) {
    return (sys_config_ ? sys_config_->acp.*field : fallback) * base::kSecond;
  };
  if (req.method == "terminal/wait_for_exit") {
    // Always a deadline: a configuration left at 0 means the default.
    base::Duration wait = seconds(&config::ACPConfig::terminal_wait_timeout, kDefaultTerminalWaitTimeout);
    if (wait <= base::Duration()) wait = kDefaultTerminalWaitTimeout * base::kSecond;
    // A wait may last for minutes, so it must not hold up the caller. The task copies the request
    // and the admission because this method returns before the task is done.
    wg_.Go([this, req, wait, admitted = *admitted] {
      auto [ctx, cancel] = base::WithTimeout(admitted.ctx, wait.ToChrono());
      Answer answer = HandleTerminalWaitRequest(ctx, req.params);
      RespondToCapability(req, answer.first, answer.second, "failed to send terminal wait response");
      cancel();
      admitted.done();
    });
    return;
  }
  // Without a configuration a permission request gets 0, which means no deadline: it may stay open
  // until its window closes. Other requests fall back to 30 seconds.
  const base::Duration timeout =
      req.method == "session/request_permission"
          ? seconds(&config::ACPConfig::permission_request_timeout, 0)
          : seconds(&config::ACPConfig::capability_request_timeout, kDefaultCapabilityTimeout);
  // Derived from the admission's context, so closing the window also ends the context the handler
  // is working under.
  auto [ctx, cancel] = ContextWithOptionalTimeout(admitted->ctx, timeout);
  Answer answer = req.method == "session/request_permission" ? HandlePermissionRequest(ctx, req.params)
                                                             : DispatchCapability(ctx, req);
  // A permission request still open when its window closed was cancelled
  // with its prompt: answered with that outcome, as the protocol asks of a
  // client that sent "session/cancel".
  if (req.method == "session/request_permission" && answer.second && answer.second->code == -32603 &&
      admitted->ctx.Done()) {
    // The condition looks at the window's context, not the derived one: a request that ran out of
    // time while its window was open keeps its -32603 error. Refusals (-32600) and malformed
    // params (-32602) keep their codes too.
    answer = Encoded(RequestPermissionResult{PermissionOutcome{"cancelled", ""}});
  }
  // The response goes out before done(), so a release waiting for this call cannot finish ahead of
  // the answer.
  RespondToCapability(req, answer.first, answer.second, "failed to send response");
  cancel();
  admitted->done();
}

// Sends either a result or an error: when err is set, the body stays unset and the result argument
// is ignored. A failed send is logged and not retried.
void Process::RespondToCapability(const Request& req, const base::RawJSON& result,
                                  const std::optional<RPCError>& err, std::string_view failure_message) {
  std::optional<base::Result<std::string>> body;
  if (!err) body = result.text;
  base::Status sent = client_->Respond(req.id, std::move(body), err);
  if (sent) return;
  // The general message does not say which request failed, so the method is logged with it. The
  // terminal wait message already names its own.
  if (failure_message == "failed to send response") {
    logger_.Warn(failure_message, {{"method", req.method}, {"error", sent.error()}});
  } else {
    logger_.Warn(failure_message, {{"error", sent.error()}});
  }
}

// Answers the file and terminal methods except the wait, which has its own path. The handler is
// held by a shared pointer for the whole call, so it stays alive even if another one is installed
// meanwhile. Error codes tell the stages apart: -32601 for an unknown method, -32602 for params
// that do not decode, -32603 for a handler that is missing or fails.
Answer Process::DispatchCapability(const base::Context& ctx, const Request& req) {
  const std::string& m = req.method;
  const bool known = m == "fs/read_text_file" || m == "fs/write_text_file" || m == "terminal/create" ||
                     m == "terminal/output" || m == "terminal/kill" || m == "terminal/release";
  std::shared_ptr<CapabilityHandler> handler = CurrentCapabilityHandler();
  if (!known) {
    // The cast of a null handler gives null, so an unknown method with no handler installed ends
    // as "method not found" and not as "handler unavailable".
    if (auto* ext = dynamic_cast<ExtensionRequestHandler*>(handler.get())) {
      return ext->HandleExtensionRequest(ctx, req);
    }
    return Failed(-32601, "method not found: " + m);
  }
  const auto failed = [](const base::Error& e) { return Failed(-32603, e.Text()); };
  if (m == "fs/read_text_file") {
    auto p = DecodeParams<ReadTextFileParams>(req.params);
    if (!p) return Failed(-32602, p.error().Text());
    if (!handler) return Unavailable();
    auto got = handler->HandleReadFile(ctx, p->session_id, p->path,
                                       p->line > 0 ? std::optional<int64_t>(p->line) : std::nullopt,
                                       p->limit > 0 ? std::optional<int64_t>(p->limit) : std::nullopt);
    if (!got) return failed(got.error());
    return Encoded(ReadTextFileResult{std::move(*got)});
  }
  if (m == "fs/write_text_file") {
    auto p = DecodeParams<WriteTextFileParams>(req.params);
    if (!p) return Failed(-32602, p.error().Text());
    if (!handler) return Unavailable();
    if (auto st = handler->HandleWriteFile(ctx, p->session_id, p->path, p->content); !st) {
      return failed(st.error());
    }
    return Empty();
  }
  if (m == "terminal/create") {
    auto p = DecodeParams<CreateTerminalParams>(req.params);
    if (!p) return Failed(-32602, p.error().Text());
    if (!handler) return Unavailable();
    auto id = handler->HandleCreateTerminal(ctx, *p);
    if (!id) return failed(id.error());
    return Encoded(CreateTerminalResult{std::move(*id)});
  }
  // Just output, kill and release get this far, because the check on known methods has turned the
  // others away. The three share one params type.
  auto p = DecodeParams<TerminalParams>(req.params);
  if (!p) return Failed(-32602, p.error().Text());
  if (!handler) return Unavailable();
  if (m == "terminal/output") {
    auto out = handler->HandleTerminalOutput(ctx, p->session_id, p->terminal_id);
    if (!out) return failed(out.error());
    return Encoded(*out);
  }
  base::Status st = m == "terminal/kill" ? handler->HandleTerminalKill(ctx, p->session_id, p->terminal_id)
                                         : handler->HandleTerminalRelease(ctx, p->session_id, p->terminal_id);
  if (!st) return failed(st.error());
  return Empty();
}

// Runs on the wait's own task. The handler is looked up when that task starts, not when the
// request was admitted.
Answer Process::HandleTerminalWaitRequest(const base::Context& ctx, const base::RawJSON& params) {
  auto p = DecodeParams<TerminalParams>(params);
  if (!p) return Failed(-32602, p.error().Text());
  std::shared_ptr<CapabilityHandler> handler = CurrentCapabilityHandler();
  if (!handler) return Unavailable();
  auto got = handler->HandleTerminalWait(ctx, p->session_id, p->terminal_id);
  if (!got) return Failed(-32603, got.error().Text());
  return Encoded(*got);
}

// Screens the request before the handler sees it: the session must be allowed, and the tool call
// must not belong to a turn other than the bound one. It then fills in a missing diff and details
// from the tool tracker. A sub-agent's call id is rewritten first, because the origin check, the
// tracker lookup and the handler all use the rewritten id.
Answer Process::HandlePermissionRequest(const base::Context& ctx, const base::RawJSON& raw) {
  auto decoded = DecodeParams<RequestPermissionParams>(raw);
  if (!decoded) return Failed(-32602, decoded.error().Text());
  RequestPermissionParams params = std::move(*decoded);
  // The trimmed id is used for the checks and logs here; the params keep the id as the agent sent
  // it.
  const std::string session_id(base::TrimSpace(params.session_id));
  const NativeSubagentCheck check = NativeSubagentForCapability(session_id);
  if (!check.allowed) {
    logger_.Warn("refusing a permission request from an inactive ACP session",
                 {{"event", "acp_permission_inactive_session"}, {"session_id", session_id}});
    return {base::RawJSON(), Refused()};
  }
  if (params.tool_call) {
    ToolCallInfo& call = *params.tool_call;
    if (check.subagent && !base::TrimSpace(call.tool_call_id).empty()) {
      const NativeSubagentSession& sub = *check.subagent;
      // Scoping the id by turn and session keeps equal call ids from different sub-agent sessions
      // apart. The parent id links the call to the one that launched the sub-agent.
      call.tool_call_id = ScopedNativeID(kChildCallPrefix, {sub.turn_id, sub.session_id, call.tool_call_id});
      call.parent_tool_call_id = sub.launch_call_id;
    }
    // Tool origins are keyed by the session the updates came from.
    std::string origin_session = session_id;
    if (origin_session.empty()) {
      base::MutexLock lock(session_route_mu_);
      origin_session = active_session_id_;
    }
    // Last of three sources: the request's own session id, the active session, then the process's
    // session id.
    if (origin_session.empty()) origin_session = std::string(base::TrimSpace(SessionID()));
    ACPEvent probe;
    // This event is not published. It carries the call id into ObserveToolOrigin and brings back
    // the turn that owns the call.
    probe.type = ACPEventType::kToolCall;
    probe.tool_call_id = call.tool_call_id;
    ObserveToolOrigin(origin_session, probe);
    const std::optional<std::string> bound = BoundTurn();
    // Refuses when both turns are known and differ: a call from "t1" while "t2" is bound is turned
    // away. With no bound turn or no recorded origin the request goes on.
    if (bound && probe.tool_origin && probe.tool_origin->turn_id != *bound) {
      logger_.Warn("refusing a permission request outside its tool call's turn",
                   {{"event", "acp_permission_outside_turn"},
                    {"session_id", session_id},
                    {"tool_call_id", call.tool_call_id},
                    {"owning_turn_id", probe.tool_origin->turn_id},
                    {"turn_id", *bound}});
      return {base::RawJSON(), Refused()};
    }
    // A diff sent with the request wins, then one found in the request's content, then one in the
    // tracked call's content.
    if (!params.diff) {
      params.diff = DiffFromContent(call.content);
      if (params.diff) {
        logger_.Debug("extracted diff from permission request content",
                      {{"tool_call_id", call.tool_call_id}, {"file_path", params.diff->file_path}});
      }
    }
    // The tracker may hold more about the call from earlier updates than the agent repeats in its
    // permission request.
    if (std::optional<TrackedToolCall> tracked = tool_tracker_.Get(call.tool_call_id)) {
      EnrichPermissionToolCall(call, *tracked);
      if (!params.diff) params.diff = DiffFromContent(tracked->content);
      if (params.diff) {
        logger_.Debug("attached diff to permission request from tracker",
                      {{"tool_call_id", call.tool_call_id}, {"file_path", params.diff->file_path}});
      }
    }
  }
  std::shared_ptr<CapabilityHandler> handler = CurrentCapabilityHandler();
  if (!handler) return Unavailable();
  auto outcome = handler->HandlePermissionRequest(ctx, params);
  if (!outcome) return Failed(-32603, outcome.error().Text());
  return Encoded(RequestPermissionResult{std::move(*outcome)});
}

// Records the event's origin under the bound turn, or under an empty turn id when none is bound,
// and logs malformed metadata. The event is passed by reference because callers read its origin
// fields afterwards. In both tests below, tool_origins_ is asked about logging just for events
// that carry a fault.
void Process::ObserveToolOrigin(const std::string& session_id, ACPEvent& ev) {
  const std::optional<std::string> bound = BoundTurn();
  tool_origins_.Observe(session_id, ev, bound.value_or(""), false);
  if (!ev.tool_parent.bad_field.empty() && tool_origins_.FirstMalformedParent()) {
    logger_.Warn("ignoring malformed Claude sub-agent parent metadata",
                 {{"event", "acp_claude_meta_malformed"},
                  {"session_id", session_id},
                  {"tool_call_id", ev.tool_call_id},
                  {"field", ev.tool_parent.bad_field},
                  {"value_kind", ev.tool_parent.bad_kind}});
  }
  if (ev.terminal_meta_issue && tool_origins_.FirstMalformedTerminal()) {
    logger_.Warn("ignoring malformed terminal metadata",
                 {{"event", "acp_terminal_meta_malformed"},
                  {"session_id", session_id},
                  {"tool_call_id", ev.tool_call_id},
                  {"field", ev.terminal_meta_issue->field},
                  {"value_kind", ev.terminal_meta_issue->kind}});
  }
}

}  // namespace kelvara::acp
