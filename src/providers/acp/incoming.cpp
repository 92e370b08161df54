// The incoming message loop of an agent process: every request and
// notification the agent sends on its own, one at a time in read order,
// each marked handled only once its handler returned; and the routing of
// "session/update" notifications into events.
#include <algorithm>

#include "base/unicode.h"
#include "providers/acp/process.h"
#include "providers/acp/tool_tracker.h"
#include "providers/acp/vendor_names.h"

namespace kelvara::acp {

namespace {

// Separates what a turn produces from changes of session state. Modes, commands and config options
// fall to the default, so HandleNotification routes them normally even when no prompt owns them.
bool IsTurnOutput(ACPEventType t) {
  switch (t) {
    case ACPEventType::kPlan:
    case ACPEventType::kError:
    case ACPEventType::kToken:
    case ACPEventType::kThought:
    case ACPEventType::kComplete:
    case ACPEventType::kToolCall:
    case ACPEventType::kTurnUsage:
    case ACPEventType::kToolUpdate:
    case ACPEventType::kUsageUpdate:
    case ACPEventType::kSubagentState:
    case ACPEventType::kSubagentSpawned:
      return true;
    default:
      return false;
  }
}

}  // namespace

void Process::HandleRequests() {
  for (;;) {
    auto next = client_->Incoming().Take(ctx_);
    // Either a failed Take or an empty value ends the loop for good.
    if (!next || !*next) return;
    // Comes before the message is looked at, so one without a request counts as progress too.
    SignalPromptProgress();
    IncomingMessage& msg = **next;
    if (!msg.request) continue;
    const Request& req = *msg.request;
    // As in JSON-RPC, an id means that the sender expects a reply; a message without one is a
    // notification.
    if (req.id) {
      HandleCapabilityRequest(req);
    } else {
      HandleNotification(req);
    }
    // Marked after the handler, so that whoever waits for this read_seq finds its effects in
    // place.
    client_->MarkIncomingHandled(req.read_seq);
  }
}

// A session update is first offered to the bootstrap handler, which may take it. If no prompt owns
// it and it is turn output, it goes to the event subscribers; otherwise it is routed by its
// session id. An unknown method is only logged.
void Process::HandleNotification(const Request& req) {
  if (req.method == "session/update") {
    const std::string_view params = req.params.text;
    BootstrapOutcome bootstrap = HandleBootstrapSessionUpdate(params);
    if (bootstrap.err) {
      logger_.Warn("failed to process bootstrap session update", {{"error", *bootstrap.err}});
      return;
    }
    if (bootstrap.taken) return;
    // Parsed here just to learn the kind. A parse error, or an update without an event, falls
    // through to RouteSessionUpdate, which parses again and reports the error if the session is
    // accepted.
    if (!req.prompt_owned) {
      auto parsed = ParseSessionUpdate(params, &ToolTrackingHooks());
      if (parsed && *parsed && IsTurnOutput((*parsed)->type)) {
        auto envelope = base::Decode<SessionUpdate>(params);
        if (!envelope) {
          logger_.Warn("failed to parse unowned session update", {{"error", envelope.error()}});
          return;
        }
        // Owned by no turn, for tool updates of unseen calls too.
        tool_origins_.Observe(base::TrimSpace(envelope->session_id), **parsed, "", true);
        // Subscribers get the event directly, so it passes neither the session check nor the tool
        // tracker's Track.
        NotifyEventSubscribers(**parsed);
        return;
      }
    }
    RouteSessionUpdate(params, req.read_seq);
    return;
  }
  if (req.method == kClaudeSDKMessageMethod) {
    HandleClaudeSDKMessage(req);
    return;
  }
  if (req.method == kGrokSessionNotificationMethod) {
    HandleGrokSessionNotification(req);
    return;
  }
  if (req.method == kCopilotSessionEventMethod) {
    HandleCopilotSessionEvent(req);
    return;
  }
  logger_.Debug("unknown notification", {{"method", req.method}});
}

void Process::RouteSessionUpdate(std::string_view params, std::int64_t read_seq) {
  auto envelope = base::Decode<SessionUpdate>(params);
  if (!envelope) {
    logger_.Warn("failed to parse session update envelope", {{"error", envelope.error()}});
    return;
  }
  const std::string session_id(base::TrimSpace(envelope->session_id));
  // Held until ProcessSessionUpdate returns, so that the session state behind the decision stays
  // put while the update is handled.
  base::MutexLock lock(session_route_mu_);
  if (session_transition_) {
    // During a change of session, updates are only queued. The text is copied because params is a
    // view into the request, and read_seq is kept so that the update retains its place in the read
    // order.
    session_transition_->pending.push_back(PendingSessionUpdate{std::string(params), read_seq});
    return;
  }
  const std::string active =
      active_session_id_.empty() ? std::string(base::TrimSpace(SessionID())) : active_session_id_;
  // As long as no active session id is known, every session is accepted.
  bool accepted = active.empty() || session_id == active;
  if (!accepted) {
    // A native subagent reports under its own session id, so its updates pass as well until it is
    // marked terminal.
    auto it = native_subagents_.find(session_id);
    accepted = it != native_subagents_.end() && !it->second.terminal;
  }
  if (!accepted) {
    logger_.Debug("dropping session update for inactive ACP session",
                  {{"session_id", session_id}, {"active_session_id", active}});
    return;
  }
  ProcessSessionUpdate(session_id, params, read_seq);
}

// Runs with session_route_mu_ held by the caller. The order of the branches matters: each subagent
// branch returns, so an event that belongs to a subagent does not touch the mode, commands,
// options or prompt usage of the main session.
void Process::ProcessSessionUpdate(const std::string& session_id, std::string_view params,
                                   std::int64_t read_seq) {
  auto parsed = ParseSessionUpdate(params, &ToolTrackingHooks());
  if (!parsed) {
    logger_.Warn("failed to parse session update", {{"error", parsed.error()}});
    return;
  }
  if (!*parsed) return;
  ACPEvent ev = std::move(**parsed);
  // Placed ahead of the subagent branches, so issues in a subagent's usage are logged too.
  if (!ev.usage_mapping_issues.empty()) {
    const std::string turn = BoundTurn().value_or("");
    for (const std::string& code : ev.usage_mapping_issues) {
      LogUsageUnmapped(logger_, turn, code, "usage metadata cannot be mapped");
    }
  }
  // Spawn and state events are handled before the lookup by session, so they take this path even
  // when a subagent's own session sends them.
  if (ev.type == ACPEventType::kSubagentSpawned) {
    return ProcessNativeSubagentSpawned(session_id, ev.subagent_spawned);
  }
  if (ev.type == ACPEventType::kSubagentState) {
    return ProcessNativeSubagentState(session_id, ev.subagent_state);
  }
  if (auto sub = native_subagents_.find(session_id); sub != native_subagents_.end()) {
    return ProcessNativeSubagentEvent(sub->second, std::move(ev));
  }
  if (RouteCopilotSubagentUpdate(session_id, params, ev)) return;
  ObserveToolOrigin(session_id, ev);
  // An event without a call id gives the tracker nothing to match it by and passes on untracked.
  if (!ev.tool_call_id.empty() &&
      (ev.type == ACPEventType::kToolCall || ev.type == ACPEventType::kToolUpdate)) {
    tool_tracker_.Track(ev);
  }
  ObserveClaudeSubagentModel(ev);
  switch (ev.type) {
    case ACPEventType::kModeChange:
      if (ev.mode_change) UpdateCurrentMode(ev.mode_change->mode_id, read_seq);
      break;
    case ACPEventType::kCommandsUpdate:
      if (ev.commands_update) {
        UpdateCommands(ev.commands_update->commands);
        logger_.Info("commands updated",
                     {{"count", static_cast<std::int64_t>(ev.commands_update->commands.size())}});
      }
      break;
    case ACPEventType::kConfigOptionUpdate:
      if (ev.config_option_update) {
        UpdateConfigOptions(ev.config_option_update->config_options, read_seq);
        logger_.Info("config options updated",
                     {{"count", static_cast<std::int64_t>(ev.config_option_update->config_options.size())}});
      }
      break;
    case ACPEventType::kUsageUpdate:
      if (ev.usage_update) {
        const std::string& model = ev.usage_update->model;
        std::vector<std::string>& models = prompt_usage_.main_models;
        // Each model is kept once, in the order of first appearance.
        if (!model.empty() && std::find(models.begin(), models.end(), model) == models.end()) {
          models.push_back(model);
        }
        const std::optional<std::int64_t>& used = ev.usage_update->context_used;
        // Readings are collected only while a compact command is recorded, and a zero is not taken
        // as a reading.
        if (used && !prompt_usage_.compact_command.empty() && *used > 0) {
          prompt_usage_.compact_readings.push_back(*used);
        }
      }
      break;
    default:
      break;
  }
  // State changes are emitted as well, after they have been applied, so a listener that then asks
  // the process finds the new value.
  EmitEvent(std::move(ev));
}

}  // namespace kelvara::acp
