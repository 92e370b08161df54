/*
 * Connects an agent's turn to the engine: permission questions and history fetches go through a
 * CallbackPort, audit records through an emit function. A permission request is flattened into a
 * payload, sent, and the reply checked against the options the agent offered; a failure on that
 * path ends in DenyPermission, so the agent gets an outcome and not an error. The history fetch
 * instead passes its failures up as errors. The returned lambdas own their copies of the chat and
 * turn ids but hold the port as a raw pointer, so a non-null port must outlive them.
 */
#include "runnertool/acpexec/turn_callbacks.h"

#include <chrono>
#include <utility>

#include "base/quote.h"
#include "base/unicode.h"
#include "runnerproto/audit_event.h"
#include "runnerproto/callbacks.h"
#include "runnertool/acpexec/translate.h"

namespace kelvara::acpexec {

namespace {

constexpr std::chrono::seconds kHistoryFetchTimeout{10};

// Gives the event its own string, since a view may not outlive the log call. An absent value stays
// absent and is not turned into an empty string.
std::optional<std::string> Copy(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

acp::PermissionOutcome Selected(std::string option_id) { return {"selected", std::move(option_id)}; }
acp::PermissionOutcome Cancelled() { return {"cancelled", ""}; }

}  // namespace

// Leaves the payload's scope untouched; CallbackPermission fills it in afterwards. A null request
// yields a payload that carries just the chat id.
runnerproto::PermissionRequestPayload EncodePermissionRequest(std::string_view chat_id,
                                                              const acp::RequestPermissionParams* request) {
  runnerproto::PermissionRequestPayload p;
  p.chat_id = std::string(chat_id);
  if (request == nullptr) return p;
  if (const auto& tc = request->tool_call) {
    // The two names cross over: the agent's kind becomes tool_name and its own name becomes
    // native_tool_name, so kind "edit" with name "Edit" is sent as "edit" and "Edit".
    p.tool_name = tc->kind;
    p.native_tool_name = tc->name;
    p.tool_title = tc->title;
    p.mcp_server_name = tc->mcp_server_name;
    p.mcp_tool_name = tc->mcp_tool_name;
    p.tool_call_id = tc->tool_call_id;
    p.tool_parent_call_id = tc->parent_tool_call_id;
    p.raw_input = tc->raw_input;
    if (tc->content) {
      for (const auto& c : *tc->content) {
        runnerproto::ToolContentBlock b;
        b.type = c.type;
        b.content = c.content;
        b.path = c.path;
        b.old_text = c.old_text;
        b.new_text = c.new_text;
        b.terminal_id = c.terminal_id;
        p.tool_content.push_back(std::move(b));
      }
    }
    // Keeps three cases apart: an explicit null becomes an empty list plus the null flag, a list
    // that was set (even an empty one) is converted, and one that is neither set nor filled leaves
    // tool_locations without a value.
    if (tc->locations.set && tc->locations.null) {
      p.tool_locations = std::vector<runnerproto::ToolLocationBlock>{};
      p.tool_locations_null = true;
    } else if (tc->locations.set || !tc->locations.value.empty()) {
      p.tool_locations = ToolLocationBlocks(tc->locations.value);
    }
  }
  if (const auto& d = request->diff) {
    p.diff = runnerproto::PermissionDiffContext{d->file_path, d->old_content, d->new_content, d->is_new_file,
                                                d->is_delete};
  }
  if (request->options) {
    for (const auto& o : *request->options) p.options.push_back({o.option_id, o.name, o.kind});
  }
  return p;
}

// The blank check comes first, so a blank id is refused even if the agent offered one. The match
// itself is exact: " yes" does not find "yes".
bool PermissionOptionExists(const acp::RequestPermissionParams* request, std::string_view option_id) {
  if (request == nullptr || base::TrimSpace(option_id).empty() || !request->options) return false;
  for (const auto& o : *request->options) {
    if (o.option_id == option_id) return true;
  }
  return false;
}

// Looks at option_id for a selected outcome only; a cancelled one drops whatever id came with it.
base::Result<acp::PermissionOutcome> PermissionOutcomeFromResponse(std::string_view outcome,
                                                                   std::string_view option_id,
                                                                   const acp::RequestPermissionParams* request) {
  if (outcome == runnerproto::kPermissionOutcomeSelected) {
    if (!PermissionOptionExists(request, option_id)) {
      return base::Unexpected("acpexec: permission response selected an unknown option");
    }
    return Selected(std::string(option_id));
  }
  if (outcome == runnerproto::kPermissionOutcomeCancelled) return Cancelled();
  return base::Unexpected("acpexec: unknown permission outcome " + base::Quote(outcome));
}

// Denies by picking the agent's own reject option, but only when the choice is unambiguous. With
// "no1" and "no2" both offered the count reaches 2, the remembered "no2" is ignored and the answer
// is cancelled; with "no" alone the answer is selected "no".
acp::PermissionOutcome DenyPermission(const acp::RequestPermissionParams* request) {
  std::optional<std::string> reject;
  int rejects = 0;
  if (request != nullptr && request->options) {
    for (const auto& o : *request->options) {
      // An option with a blank id is not counted, because its id could not name a choice in the
      // answer.
      if (o.kind != runnerproto::kPermissionOptionRejectOnce || base::TrimSpace(o.option_id).empty()) continue;
      ++rejects;
      reject = o.option_id;
    }
  }
  if (rejects == 1) return Selected(*reject);
  return Cancelled();
}

acp::PermissionCallback CallbackPermission(runner::CallbackPort* callback, std::string chat_id,
                                           std::string turn_id, std::function<void()> record_durable_input) {
  return [callback, chat_id = std::move(chat_id), turn_id = std::move(turn_id),
          record = std::move(record_durable_input)](
             const base::Context& ctx, const acp::RequestPermissionParams& request)
             -> base::Result<acp::PermissionOutcome> {
    // Each early return below falls back to the same deny answer, which depends on the request
    // alone and needs no engine.
    if (callback == nullptr) return DenyPermission(&request);
    runnerproto::PermissionRequestPayload payload = EncodePermissionRequest(chat_id, &request);
    payload.scope = runnerproto::ExecutionScope{};
    payload.scope.chat_id = chat_id;
    payload.scope.turn_id = turn_id;
    runnerproto::PermissionRequestResult result;
    if (!callback->Call(ctx, runnerproto::kMethodPermissionRequest, std::move(payload), &result)) {
      return DenyPermission(&request);
    }
    auto outcome = PermissionOutcomeFromResponse(result.response.outcome, result.response.option_id, &request);
    if (!outcome) return DenyPermission(&request);
    // The hook is optional, and calling an empty std::function would throw.
    if (result.input_raised && record) record();
    return *outcome;
  };
}

acp::HistoryProvider CallbackHistoryProvider(runner::CallbackPort* callback, std::string chat_id,
                                             std::string turn_id) {
  return [callback, chat_id = std::move(chat_id),
          turn_id = std::move(turn_id)](const base::Context& ctx) -> base::Result<std::vector<acp::Message>> {
    // A missing port is an error here and not an empty list, so the caller can tell it from a chat
    // without earlier messages.
    if (callback == nullptr) return base::Unexpected("acpexec: chat history needs the Engine callback");
    runnerproto::SessionHistoryRequestPayload payload;
    payload.scope.chat_id = chat_id;
    payload.scope.turn_id = turn_id;
    payload.chat_id = chat_id;
    runnerproto::SessionHistoryResponsePayload result;
    // The limit is derived from the caller's context, so an earlier deadline or a cancellation
    // there still ends the fetch sooner.
    auto [call_ctx, cancel] = base::WithTimeout(ctx, kHistoryFetchTimeout);
    auto called = callback->Call(call_ctx, runnerproto::kMethodSessionHistoryGet, std::move(payload), &result);
    cancel();
    if (!called) return base::Unexpected(base::Wrap(called.error(), "acpexec: fetch chat history"));
    std::vector<acp::Message> out;
    out.reserve(result.history.size());
    for (std::size_t i = 0; i < result.history.size(); ++i) {
      const auto& m = result.history[i];
      // One bad message fails the whole fetch and the messages gathered so far are discarded, so
      // the agent never gets a history with gaps. The position in the error counts from 1.
      if ((m.role != "user" && m.role != "assistant") || base::TrimSpace(m.content).empty()) {
        return base::Unexpected("acpexec: chat history message " + std::to_string(i + 1) + " is malformed");
      }
      // Trimming serves the blank check only; the content is passed on with its surrounding
      // spaces.
      out.push_back({m.role, m.content, {}});
    }
    return out;
  };
}

// Common exit of the three Log methods. It overwrites the event's scope and repeats the turn and
// chat ids at the top level, so callers need not set them. The emit result is discarded, which
// keeps a failed emit from disturbing the agent's work.
void CallbackAuditSink::Send(runnerproto::AuditEvent event) {
  if (!emit_) return;
  event.scope = scope_;
  event.turn_id = scope_.turn_id;
  event.chat_id = scope_.chat_id;
  (void)emit_(std::move(event));
}

void CallbackAuditSink::LogCommandExec(const base::Context&, std::string_view command, std::string_view status,
                                       int64_t duration_ms, std::optional<std::string_view> error) {
  runnerproto::AuditEvent e;
  e.op = std::string(runnerproto::kAuditOpCommandExec);
  e.command = std::string(command);
  e.status = std::string(status);
  e.duration_ms = duration_ms;
  e.error_message = Copy(error);
  Send(std::move(e));
}

// The caller's operation becomes the event's op as it is, whereas the command and permission
// records use fixed op names.
void CallbackAuditSink::LogFileOperation(const base::Context&, std::string_view operation, std::string_view path,
                                         std::string_view status, int64_t duration_ms,
                                         std::optional<std::string_view> error) {
  runnerproto::AuditEvent e;
  e.op = std::string(operation);
  e.path = std::string(path);
  e.status = std::string(status);
  e.duration_ms = duration_ms;
  e.error_message = Copy(error);
  Send(std::move(e));
}

void CallbackAuditSink::LogPermission(const base::Context&, bool granted, std::string_view tool_kind,
                                      std::string_view scope_type, std::string_view scope_value) {
  runnerproto::AuditEvent e;
  e.op = std::string(runnerproto::kAuditOpPermissionDecision);
  e.granted = granted;
  e.tool_kind = std::string(tool_kind);
  e.scope_type = std::string(scope_type);
  e.scope_value = std::string(scope_value);
  Send(std::move(e));
}

}  // namespace kelvara::acpexec
