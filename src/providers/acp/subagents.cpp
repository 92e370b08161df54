// Native sub-agents, the Claude Code sub-agent model and the Grok Build
// sub-agent notification. Everything that reads or changes the sub-agent
// table runs with session_route_mu_ held, so its events are emitted under
// that lock, in the order the agent sent them.
#include "providers/acp/subagents.h"

#include "base/json_digest.h"
#include "base/unicode.h"
#include "providers/acp/process.h"

namespace kelvara::acp {

namespace {

// Twenty-four hex digits keep 96 of the digest's 256 bits. Changing the count changes each id
// built here, so whoever recomputes the ids must change with it.
constexpr std::size_t kScopedIDHexDigits = 24;

struct NativeSubagentToolInput {
  std::string activity_kind;
  std::string agent_path;
  std::string agent_thread_id;
  std::string prompt;
  std::string subagent_state;
  static constexpr auto JsonFields() {
    using T = NativeSubagentToolInput;
    return base::JsonRecord("acp.nativeSubagentToolInput",
                            base::JsonField("activityKind", &T::activity_kind),
                            base::JsonField("agentPath", &T::agent_path),
                            base::JsonField("agentThreadId", &T::agent_thread_id),
                            base::JsonField("prompt", &T::prompt),
                            base::JsonField("subagentState", &T::subagent_state));
  }
};

struct TextBlock {
  std::string type;
  std::string text;
  static constexpr auto JsonFields() {
    using T = TextBlock;
    return base::JsonRecord("acp.textBlock", base::JsonField("type", &T::type),
                            base::JsonField("text", &T::text));
  }
};

// The native forms a Grok Build notification converts into.
struct GrokNativeSpawn {
  std::string session_update = "subagent_spawned";
  std::string subagent_session_id, name, task, model;
  static constexpr auto JsonFields() {
    using T = GrokNativeSpawn;
    return base::JsonRecord("acp.grokNativeSpawn", base::JsonField("sessionUpdate", &T::session_update),
                            base::JsonField("subagentSessionId", &T::subagent_session_id),
                            base::JsonField("name", &T::name), base::JsonField("task", &T::task),
                            base::JsonField("model", &T::model, base::kOmitEmpty));
  }
};

struct GrokNativeState {
  std::string session_update = "subagent_state_update";
  std::string subagent_session_id, state, output;
  static constexpr auto JsonFields() {
    using T = GrokNativeState;
    return base::JsonRecord("acp.grokNativeState", base::JsonField("sessionUpdate", &T::session_update),
                            base::JsonField("subagentSessionId", &T::subagent_session_id),
                            base::JsonField("state", &T::state),
                            base::JsonField("output", &T::output, base::kOmitEmpty));
  }
};

struct ClaudeLaunchInput {
  std::string model;
  std::optional<std::string> subagent_type;
  static constexpr auto JsonFields() {
    using T = ClaudeLaunchInput;
    return base::JsonRecord("acp.claudeLaunchInput", base::JsonField("model", &T::model),
                            base::JsonField("subagent_type", &T::subagent_type, base::kNullable));
  }
};

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Encodes twice: the update becomes raw JSON inside a SessionUpdate, and that becomes the text
// RouteSessionUpdate takes. A failure at either step gives nullopt, so no half-built envelope gets
// out.
template <typename Update>
std::optional<std::string> Envelope(const std::string& session_id, const Update& update) {
  auto body = base::Encode(update);
  if (!body) return std::nullopt;
  SessionUpdate envelope{session_id, base::RawJSON(std::move(*body))};
  auto text = base::Encode(envelope);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// The zero byte before each part keeps the boundaries in the hash: {"ab","c"} and {"a","bc"} join
// to the same letters but give different ids. The prefix is hashed as well as shown, so the same
// parts under two prefixes differ in their digits too.
std::string ScopedNativeID(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  std::string bytes(prefix);
  for (std::string_view part : parts) {
    bytes.push_back('\0');
    bytes.append(part);
  }
  return std::string(prefix) + "-" + base::Sha256Hex(bytes).substr(0, kScopedIDHexDigits);
}

// The thread id is derived from the turn and the session, so it is the same at the spawn and at
// the end. An empty state is written as "running", which lets the spawn event use the record
// before any report has come. activityKind stays "started" even in the final event; the outcome
// shows in subagentState.
base::RawJSON NativeSubagentInput(const NativeSubagentSession& s) {
  NativeSubagentToolInput in{"started", s.name,
                             ScopedNativeID(kSubagentThreadPrefix, {s.turn_id, s.session_id}), s.task,
                             s.state.empty() ? "running" : s.state};
  return base::RawJSON(base::Encode(in).value_or("{}"));
}

// Callers pass the whole output gathered so far, not the latest piece, so each block replaces the
// one before it.
std::vector<ToolCallContent> NativeSubagentContent(std::string_view output) {
  if (output.empty()) return {};
  ToolCallContent block;
  block.type = "content";
  block.content = base::RawJSON(base::Encode(TextBlock{"text", std::string(output)}).value_or("{}"));
  return {std::move(block)};
}

// Doubles as the test for a final state: ProcessNativeSubagentState takes nullopt as a malformed
// report, so a state such as "running" is logged and changes nothing.
std::optional<std::string_view> NativeSubagentStatus(std::string_view state) {
  if (state == "completed") return "completed";
  if (state == "failed" || state == "cancelled" || state == "disconnected") return "failed";
  return std::nullopt;
}

std::optional<std::string> GrokNativeSessionUpdate(const GrokSessionNotification& n) {
  const GrokSessionUpdate& u = n.update;
  // The update's own parent wins, which lets a nested sub-agent name another sub-agent as its
  // parent; the notification's session is the fallback when that field is blank.
  std::string parent = Trimmed(u.parent_session_id);
  if (parent.empty()) parent = Trimmed(n.session_id);
  if (u.session_update == "subagent_spawned") {
    GrokNativeSpawn spawn;
    spawn.subagent_session_id = u.child_session_id;
    spawn.task = Trimmed(u.description);
    // The description serves as both task and name. Without one the type becomes the name and the
    // task stays empty, to be filled with "Delegated task" when the spawn is processed.
    spawn.name = spawn.task.empty() ? Trimmed(u.subagent_type) : spawn.task;
    spawn.model = u.model;
    return Envelope(parent, spawn);
  }
  if (u.session_update == "subagent_finished") {
    GrokNativeState end;
    end.subagent_session_id = u.child_session_id;
    end.output = u.output;
    const std::string status = Trimmed(u.status);
    // Both spellings become "cancelled", the one NativeSubagentStatus knows; passing "canceled"
    // through would get the report rejected and leave the sub-agent open.
    if (status == "canceled" || status == "cancelled") {
      end.state = "cancelled";
    } else if (status == "completed") {
      end.state = "completed";
    } else {
      // A blank or unfamiliar status counts as a failure, because a finished notification has to
      // close the call: the state handler would drop an unknown word.
      end.state = "failed";
    }
    return Envelope(parent, end);
  }
  return std::nullopt;
}

// ---- Process ----

std::string Process::ActiveSessionLocked() const {
  // The result can still be empty when neither id is set, so callers that need a session must
  // check for that.
  return active_session_id_.empty() ? Trimmed(SessionID()) : active_session_id_;
}

// Sends an event about the sub-agent's own launch call. When the parent session is itself a
// recorded sub-agent of the same turn, the event is hung under that parent's launch call; a parent
// that is not in the table leaves the field as it was. For calls made inside the sub-agent,
// ProcessNativeSubagentEvent emits directly instead, since this method would attach them one level
// too high.
void Process::PublishSubagentEvent(const NativeSubagentSession& s, ACPEvent ev) {
  ObserveToolOrigin(s.parent_session_id, ev);
  auto parent = native_subagents_.find(s.parent_session_id);
  if (parent != native_subagents_.end() && parent->second.turn_id == s.turn_id) {
    ev.parent_tool_call_id = parent->second.launch_call_id;
  }
  // Tracking comes first because the event is moved away on the next line.
  tool_tracker_.Track(ev);
  EmitEvent(std::move(ev));
}

void Process::ProcessNativeSubagentSpawned(const std::string& parent_id,
                                           const std::optional<SubagentSpawnedUpdate>& spawn) {
  if (!spawn) return;
  const std::string child = Trimmed(spawn->subagent_session_id);
  // A session that is its own parent, or a child that is the active session, would make the main
  // session's updates look like a sub-agent's.
  if (child.empty() || child == ActiveSessionLocked() || child == parent_id) {
    logger_.Warn("ignoring malformed native ACP sub-agent spawn", {{"event", "acp_subagent_spawn_invalid"},
                                                                   {"parent_session_id", parent_id},
                                                                   {"child_session_id", child}});
    return;
  }
  // Finished sub-agents stay in the table, so a repeated spawn neither reopens one nor counts it
  // twice. A repeat from the same parent is harmless and passes silently; a different parent is
  // logged, and the first one recorded stands.
  if (auto known = native_subagents_.find(child); known != native_subagents_.end()) {
    if (known->second.parent_session_id == parent_id) return;
    logger_.Warn("ignoring native ACP sub-agent parent conflict",
                 {{"event", "acp_subagent_parent_conflict"},
                  {"parent_session_id", parent_id},
                  {"recorded_parent_session_id", known->second.parent_session_id},
                  {"child_session_id", child}});
    return;
  }
  // The turn goes into the ids and decides which later updates are accepted, so a spawn without
  // one cannot be recorded.
  const std::optional<std::string> turn = BoundTurn();
  if (!turn || base::TrimSpace(*turn).empty()) {
    logger_.Warn("ignoring native ACP sub-agent spawn without an active turn",
                 {{"event", "acp_subagent_unowned"},
                  {"parent_session_id", parent_id},
                  {"child_session_id", child}});
    return;
  }
  // Checks a parent only if it is in the table. One that has finished, or that belongs to another
  // turn, cannot start children; a parent not found here is taken as the top-level session.
  if (auto parent = native_subagents_.find(parent_id);
      parent != native_subagents_.end() && (parent->second.terminal || parent->second.turn_id != *turn)) {
    logger_.Warn("ignoring native ACP sub-agent spawn from an inactive parent",
                 {{"event", "acp_subagent_parent_inactive"},
                  {"parent_session_id", parent_id},
                  {"child_session_id", child}});
    return;
  }
  NativeSubagentSession s;
  s.session_id = child;
  s.parent_session_id = parent_id;
  s.launch_call_id = ScopedNativeID(kSubagentCallPrefix, {*turn, child});
  s.name = Trimmed(spawn->name);
  if (s.name.empty()) s.name = "Sub-agent";
  s.task = Trimmed(spawn->task);
  if (s.task.empty()) s.task = "Delegated task";
  s.turn_id = *turn;
  s.model = spawn->model;
  // The child was looked up above under the same lock, so the insertion succeeds. From here on use
  // kept, as s has been moved from.
  const NativeSubagentSession& kept = native_subagents_.emplace(child, std::move(s)).first->second;
  ++prompt_usage_.native_subagents;

  ACPEvent ev;
  ev.type = ACPEventType::kToolCall;
  ev.timestamp = base::Time::Now();
  ev.tool_call_id = kept.launch_call_id;
  ev.tool_name = std::string(kSubagentToolName);
  ev.tool_title = "Sub-agent " + kept.name;
  ev.tool_kind = "other";
  ev.tool_status = "in_progress";
  ev.tool_input = NativeSubagentInput(kept);
  ev.tool_input_set = true;
  ev.subagent_model = kept.model;
  PublishSubagentEvent(kept, std::move(ev));
}

void Process::ProcessNativeSubagentState(const std::string& parent_id,
                                         const std::optional<SubagentStateUpdate>& update) {
  const std::optional<std::string_view> status =
      update ? NativeSubagentStatus(update->state) : std::nullopt;
  if (!status) {
    logger_.Warn("ignoring malformed native ACP sub-agent state",
                 {{"event", "acp_subagent_state_invalid"}, {"parent_session_id", parent_id}});
    return;
  }
  auto it = native_subagents_.find(Trimmed(update->subagent_session_id));
  // Reports for an unknown child, from the wrong parent or after the first final state are ignored
  // without a log line. The first ending therefore stands: "failed" after "completed" changes
  // nothing.
  if (it == native_subagents_.end() || it->second.parent_session_id != parent_id || it->second.terminal) {
    return;
  }
  NativeSubagentSession& s = it->second;
  // The state must be stored before the event is built, because NativeSubagentInput reads it;
  // otherwise the closing event would still say "running".
  s.state = update->state;
  s.terminal = true;
  // Text streamed by the child takes precedence; the report's output is a fallback for a child
  // that sent no tokens.
  if (s.output.empty()) s.output = update->output;

  ACPEvent ev;
  ev.type = ACPEventType::kToolUpdate;
  ev.timestamp = base::Time::Now();
  ev.tool_call_id = s.launch_call_id;
  ev.tool_title = "Sub-agent " + s.name;
  ev.tool_status = std::string(*status);
  ev.tool_input = NativeSubagentInput(s);
  ev.tool_input_set = true;
  ev.tool_content = NativeSubagentContent(s.output);
  ev.tool_content_set = true;
  PublishSubagentEvent(s, std::move(ev));
}

// Turns an event from the child's session into something the parent session can show. Text becomes
// an update of the launch call, tool calls become child calls beneath it, and other event types
// are dropped. Nothing passes once the sub-agent has finished or the bound turn is no longer its
// own.
void Process::ProcessNativeSubagentEvent(NativeSubagentSession& s, ACPEvent ev) {
  if (s.terminal) return;
  const std::optional<std::string> turn = BoundTurn();
  if (!turn || *turn != s.turn_id) return;
  if (ev.type == ACPEventType::kToken) {
    // Output accumulates and is resent whole: the tokens "do" and "ne" give updates with "do" and
    // then "done".
    s.output += ev.content;
    ACPEvent update;
    update.type = ACPEventType::kToolUpdate;
    update.timestamp = ev.timestamp;
    update.tool_call_id = s.launch_call_id;
    update.tool_content = NativeSubagentContent(s.output);
    update.tool_content_set = true;
    PublishSubagentEvent(s, std::move(update));
    return;
  }
  const bool tool = ev.type == ACPEventType::kToolCall || ev.type == ACPEventType::kToolUpdate;
  if (!tool || base::TrimSpace(ev.tool_call_id).empty()) return;
  // Two sub-agents may both use the call id "x", so the turn and session are hashed in to keep
  // them apart. The parent reference below gets the same treatment, or it would no longer match
  // the renamed call it points to.
  ev.tool_call_id = ScopedNativeID(kChildCallPrefix, {s.turn_id, s.session_id, ev.tool_call_id});
  if (!ev.tool_parent.id.empty()) {
    ev.tool_parent.id = ScopedNativeID(kChildCallPrefix, {s.turn_id, s.session_id, ev.tool_parent.id});
  }
  // Has to follow the renaming, so that the origin is looked up under the scoped id. An event left
  // without an origin, or with one from another turn, is dropped.
  ObserveToolOrigin(s.session_id, ev);
  if (!ev.tool_origin || ev.tool_origin->turn_id != s.turn_id) return;
  // A call that already has a parent keeps it, which preserves nesting among the child's own
  // calls.
  if (ev.parent_tool_call_id.empty()) ev.parent_tool_call_id = s.launch_call_id;
  tool_tracker_.Track(ev);
  EmitEvent(std::move(ev));
}

// The first model known wins: one given at the spawn, or reported earlier, makes later reports do
// nothing.
void Process::ReportNativeSubagentModel(NativeSubagentSession* s, std::string_view model) {
  if (s == nullptr || !s->model.empty() || model.empty()) return;
  s->model = std::string(model);
  ACPEvent ev;
  ev.type = ACPEventType::kToolUpdate;
  ev.timestamp = base::Time::Now();
  ev.tool_call_id = s->launch_call_id;
  ev.subagent_model = s->model;
  PublishSubagentEvent(*s, std::move(ev));
}

// A report equal to the last one sent is suppressed, so repeated figures cause no events.
void Process::ReportNativeSubagentUsage(NativeSubagentSession* s, const SubagentUsage& usage) {
  if (s == nullptr || s->usage == usage) return;
  s->usage = usage;
  ACPEvent ev;
  ev.type = ACPEventType::kToolUpdate;
  ev.timestamp = base::Time::Now();
  ev.tool_call_id = s->launch_call_id;
  ev.subagent_usage = usage;
  PublishSubagentEvent(*s, std::move(ev));
}

// Takes session_route_mu_ itself, so it must not be called with that lock held. An empty id or the
// active session gives true with no record; a running sub-agent of the bound turn gives true with
// its record. A finished, unknown or earlier-turn sub-agent gives false.
Process::NativeSubagentCheck Process::NativeSubagentForCapability(std::string_view session_id) {
  const std::string id = Trimmed(session_id);
  base::MutexLock lock(session_route_mu_);
  const std::string active = ActiveSessionLocked();
  if (id.empty() || active.empty() || id == active) return {std::nullopt, true};
  auto it = native_subagents_.find(id);
  if (it != native_subagents_.end() && !it->second.terminal) {
    const std::optional<std::string> turn = BoundTurn();
    if (turn && *turn == it->second.turn_id) return {it->second, true};
  }
  return {std::nullopt, false};
}

void Process::ObserveClaudeSubagentModel(ACPEvent& ev) {
  if (base::TrimSpace(provider_name_) != "claude-acp") return;
  if (ev.type != ACPEventType::kToolCall && ev.type != ACPEventType::kToolUpdate) return;
  if (claude_launch_models_.contains(ev.tool_call_id)) return;
  // The name and input are read from the tracked call, since a later update may carry just the id.
  // The tracker must therefore have seen this event already, or a first event could not yield a
  // model.
  const std::optional<TrackedToolCall> call = tool_tracker_.Get(ev.tool_call_id);
  if (!call || (call->name != "Agent" && call->name != "Task")) return;
  std::string model = ev.claude_resolved_model;
  if (auto in = base::Decode<ClaudeLaunchInput>(call->raw_input.text); in && !in->model.empty()) {
    // The requested model is believed for a named type other than "fork", or for an untyped call
    // once it has left "pending". In the other cases only the resolved model counts: a "fork"
    // asking for "m2" reports nothing until, say, "r2" is resolved.
    const bool explicit_type = in->subagent_type && *in->subagent_type != "fork";
    const bool untyped_started = !in->subagent_type && !call->status.empty() && call->status != "pending";
    if (explicit_type || untyped_started) model = in->model;
  }
  if (model.empty()) return;
  // Marked only once a model is found, so a call without one is tried again on its next event.
  claude_launch_models_.insert(ev.tool_call_id);
  ev.subagent_model = std::move(model);
}

void Process::HandleGrokSessionNotification(const Request& req) {
  if (base::TrimSpace(provider_name_) != "grok-build") {
    logger_.Debug("unknown notification", {{"method", req.method}});
    return;
  }
  auto notification = base::Decode<GrokSessionNotification>(req.params.text);
  if (!notification) {
    logger_.Warn("failed to parse Grok Build session notification", {{"error", notification.error()}});
    return;
  }
  // The converted text takes the same route as a native update and so meets the same spawn and
  // state checks. Kinds with no native form are dropped silently.
  if (std::optional<std::string> params = GrokNativeSessionUpdate(*notification)) {
    RouteSessionUpdate(*params, req.read_seq);
  }
}

// Emptying the table invalidates pointers and references to its records, and late updates for
// those children no longer find an owner.
void Process::ForgetTurnSubagentsLocked() {
  native_subagents_.clear();
  copilot_tasks_.clear();
  copilot_agents_.clear();
}

}  // namespace kelvara::acp
