// GitHub Copilot CLI session events and task routing. The handlers run on
// the incoming loop; each takes session_route_mu_ for its checks and
// changes, and the task routing runs under the lock that session-update
// routing holds.
#include "providers/acp/copilot_events.h"

#include <cmath>

#include "base/json_value.h"
#include "base/unicode.h"
#include "providers/acp/process.h"
#include "providers/acp/vendor_names.h"

namespace kelvara::acp {

namespace {

// Divides nano amounts into credits: 2'500'000'000 becomes 2.5.
constexpr double kNanoPerCredit = 1'000'000'000.0;

struct CopilotAutoModel {
  std::string chosen_model;
  static constexpr auto JsonFields() {
    using T = CopilotAutoModel;
    return base::JsonRecord("acp.copilotAutoModel", base::JsonField("chosenModel", &T::chosen_model));
  }
};

struct CopilotUsageModel {
  std::string model;
  static constexpr auto JsonFields() {
    using T = CopilotUsageModel;
    return base::JsonRecord("acp.copilotUsageModel", base::JsonField("model", &T::model));
  }
};

struct CopilotCheckpoint {
  std::optional<double> total_nano_aiu;
  static constexpr auto JsonFields() {
    using T = CopilotCheckpoint;
    return base::JsonRecord("acp.copilotCheckpoint", base::JsonField("totalNanoAiu", &T::total_nano_aiu));
  }
};

struct CopilotTextBlock {
  std::string type;
  std::string text;
  static constexpr auto JsonFields() {
    using T = CopilotTextBlock;
    return base::JsonRecord("acp.copilotTextContent", base::JsonField("type", &T::type),
                            base::JsonField("text", &T::text));
  }
};

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool Omitted(const CopilotSessionEvent& ev) { return ev.data_omitted; }

}  // namespace

// Only the initial tool call is accepted, so later updates of the same task have to be matched by
// their call ID instead.
std::optional<CopilotTaskInput> ParseCopilotTaskInput(const ACPEvent& ev) {
  if (ev.type != ACPEventType::kToolCall || ev.tool_input.empty()) return std::nullopt;
  auto in = base::Decode<CopilotTaskInput>(ev.tool_input.text);
  if (!in || base::TrimSpace(in->agent_type).empty() || base::TrimSpace(in->prompt).empty()) {
    return std::nullopt;
  }
  return std::move(*in);
}

// Any missing or wrongly typed level gives an empty ID, which RouteCopilotSubagentUpdate handles
// as an update that names no sub-agent.
std::string CopilotUpdateAgentID(std::string_view params) {
  auto envelope = base::Decode<SessionUpdate>(params);
  if (!envelope) return "";
  auto update = base::JsonValue::Parse(envelope->update.text);
  if (!update || !update->IsObject()) return "";
  const base::JsonValue* meta = update->Find("_meta");
  if (meta == nullptr || !meta->IsObject()) return "";
  const base::JsonValue* vendor = meta->Find(kCopilotMetaKey);
  if (vendor == nullptr || !vendor->IsObject()) return "";
  const base::JsonValue* agent = vendor->Find("agentId");
  if (agent == nullptr || !agent->IsString()) return "";
  return Trimmed(agent->AsString());
}

// Blocks are joined without a separator, and a block that fails to decode is passed over without
// losing the others.
std::string CopilotTaskResult(const std::vector<ToolCallContent>& content) {
  std::string out;
  for (const ToolCallContent& block : content) {
    if (block.type != "content") continue;
    auto text = base::Decode<CopilotTextBlock>(block.content.text);
    if (text && text->type == "text") out += text->text;
  }
  return out;
}

// ---- session events ----

void Process::HandleCopilotSessionEvent(const Request& req) {
  if (base::TrimSpace(provider_name_) != "github-copilot-cli") {
    logger_.Debug("unknown notification", {{"method", req.method}});
    return;
  }
  auto ev = base::Decode<CopilotSessionEvent>(req.params.text);
  if (!ev) {
    logger_.Warn("failed to parse Copilot CLI session event", {{"error", ev.error()}});
    return;
  }
  logger_.Debug("Copilot CLI session event", {{"type", ev->type}, {"data_omitted", ev->data_omitted}});
  const std::string& type = ev->type;
  // One usage event goes to both the turn-model and the sub-agent report. They split on the agent
  // ID: the first ignores events that have one, the second ignores events that don't.
  if (type == "assistant.usage") {
    if (!req.prompt_owned) return;
    KeepCopilotCall(*ev);
    ReportCopilotRunningUsage(*ev);
    ReportCopilotTurnModel(*ev);
    ReportCopilotSubagentUsage(*ev);
  } else if (type == "subagent.started" || type == "subagent.completed" || type == "subagent.failed") {
    // Unlike the other handled types, these are not gated on prompt_owned; the observer does its
    // own check against the bound turn and the active session.
    ObserveCopilotSubagentEvent(*ev);
  } else if (type == "session.usage_checkpoint") {
    if (req.prompt_owned) ReportCopilotSessionCredits(*ev);
  } else if (type == "session.auto_mode_resolved") {
    if (req.prompt_owned) ReportCopilotTurnModel(*ev);
  }
}

// Takes the root agent's model from either a usage event or the Auto mode's choice. The stored
// model is checked and replaced under the lock; the update is emitted after the lock is released,
// from local copies.
void Process::ReportCopilotTurnModel(const CopilotSessionEvent& ev) {
  if (!base::TrimSpace(ev.agent_id).empty()) return;
  const bool automatic = ev.type == "session.auto_mode_resolved";
  std::optional<CopilotTurnModel> previous;
  std::string model;
  std::string turn_id;
  {
    base::MutexLock lock(session_route_mu_);
    const std::optional<std::string> turn = BoundTurn();
    if (!turn || Trimmed(ev.session_id) != ActiveSessionLocked()) return;
    turn_id = *turn;
    // Once root usage has named this turn's model, a late Auto choice must not overwrite it. A
    // record from an earlier turn does not block.
    if (automatic && copilot_turn_model_ && copilot_turn_model_->turn_id == *turn &&
        copilot_turn_model_->root_named) {
      return;
    }
    if (!Omitted(ev)) {
      if (automatic) {
        if (auto d = base::Decode<CopilotAutoModel>(ev.data.text)) model = d->chosen_model;
      } else if (auto d = base::Decode<CopilotUsageModel>(ev.data.text)) {
        model = d->model;
      }
    }
    if (!model.empty()) {
      // The old record is saved before it is replaced, because the duplicate check below compares
      // against it.
      previous = copilot_turn_model_;
      copilot_turn_model_ = CopilotTurnModel{*turn, model, !automatic};
    }
  }
  if (model.empty()) {
    // An unusable Auto choice is logged, while a usage event without a model is passed over
    // silently. In both cases the stored model is unchanged.
    if (automatic) {
      LogUsageUnmapped(logger_, turn_id, "copilot_auto_model_invalid",
                       "Auto's chosen model is absent or malformed");
    }
    return;
  }
  // If Auto chose "m1" and root usage then names "m1" in the same turn, the record becomes
  // root-named but no second update is sent. The same model in a new turn is sent again.
  if (previous && previous->turn_id == turn_id && previous->model == model) return;
  ACPEvent out;
  out.type = ACPEventType::kUsageUpdate;
  out.timestamp = base::Time::Now();
  out.usage_update.emplace();
  out.usage_update->model = model;
  EmitEvent(std::move(out));
}

// Adds one sub-agent call to its task's running total and reports the whole total, not the
// increment. The lock is held from the task lookup through the report, since both use pointers
// into shared maps.
void Process::ReportCopilotSubagentUsage(const CopilotSessionEvent& ev) {
  const std::string agent = Trimmed(ev.agent_id);
  if (agent.empty()) return;
  std::optional<CopilotCallUsage> usage;
  if (!Omitted(ev)) {
    auto d = base::Decode<CopilotCallUsage>(ev.data.text);
    if (!d || d->input_tokens < 0 || d->output_tokens < 0) return;
    usage = std::move(*d);
  }
  base::MutexLock lock(session_route_mu_);
  const std::optional<std::string> turn = BoundTurn();
  if (!turn || Trimmed(ev.session_id) != ActiveSessionLocked()) return;
  CopilotTask* task = CopilotTaskForAgent(agent, *turn);
  if (task == nullptr) return;
  CopilotUsageTotal& total = task->usage;
  // With the data omitted, the call is known to have happened but not what it used, so the token
  // sums stay and the cost is withheld from here on.
  if (!usage) {
    total.unreported = true;
  } else {
    total.input_tokens += usage->input_tokens;
    total.output_tokens += usage->output_tokens;
    const std::optional<double> nano =
        usage->copilot_usage ? usage->copilot_usage->total_nano_aiu : std::nullopt;
    // An empty status is accepted and the amount itself decides. Any other status than "complete"
    // means the amount can't be relied on for a total.
    if (!usage->ai_credits_status.empty() && usage->ai_credits_status != "complete") {
      total.unreported = true;
    } else if (!nano || *nano < 0 || !std::isfinite(*nano)) {
      total.unreported = true;
    } else {
      total.nano_aiu += *nano;
    }
  }
  // Calls of 1'500'000'000 and 500'000'000 show a cost of 2 credits. If a third call has no valid
  // amount, its tokens are still added but the cost disappears, rather than showing a sum that is
  // too low.
  SubagentUsage shown{total.input_tokens, total.output_tokens, std::nullopt};
  if (!total.unreported) shown.cost = SubagentCost{total.nano_aiu / kNanoPerCredit, "AI Credits"};
  // The sub-agent can't be null here: CopilotTaskForAgent returns only tasks whose sub-agent is
  // open, and the lock is still held.
  ReportNativeSubagentUsage(OpenSubagentOf(*task), shown);
}

void Process::ReportCopilotSessionCredits(const CopilotSessionEvent& ev) {
  if (Omitted(ev)) return;
  auto d = base::Decode<CopilotCheckpoint>(ev.data.text);
  // Written as a negated comparison so that NaN is rejected along with zero and negative totals.
  if (!d || !d->total_nano_aiu || !(*d->total_nano_aiu > 0)) return;
  {
    // The lock covers only the session check; no bound turn is required, and the event is emitted
    // after release.
    base::MutexLock lock(session_route_mu_);
    if (Trimmed(ev.session_id) != ActiveSessionLocked()) return;
  }
  ACPEvent out;
  out.type = ACPEventType::kUsageUpdate;
  out.timestamp = base::Time::Now();
  out.usage_update.emplace();
  UsageCost cost;
  // The checkpoint's total is passed on as it stands, with nothing added up here.
  cost.total_cost = *d->total_nano_aiu / kNanoPerCredit;
  cost.currency = "AI Credits";
  out.usage_update->cost = cost;
  EmitEvent(std::move(out));
}

// Finds the task by the tool call ID in the event data, then records its model, binds its agent ID
// on start, and closes background tasks on completion or failure.
void Process::ObserveCopilotSubagentEvent(const CopilotSessionEvent& ev) {
  if (Omitted(ev)) return;
  auto d = base::Decode<CopilotSubagentEvent>(ev.data.text);
  if (!d) return;
  base::MutexLock lock(session_route_mu_);
  const std::optional<std::string> turn = BoundTurn();
  if (!turn || Trimmed(ev.session_id) != ActiveSessionLocked()) return;
  auto it = copilot_tasks_.find(Trimmed(d->tool_call_id));
  if (it == copilot_tasks_.end() || it->second.turn_id != *turn) return;
  CopilotTask& task = it->second;
  NativeSubagentSession* sub = OpenSubagentOf(task);
  if (sub == nullptr) return;
  ReportNativeSubagentModel(sub, d->model);
  if (ev.type == "subagent.started") {
    const std::string agent = Trimmed(ev.agent_id);
    // Bindings are one to one: a task that has an agent keeps it, and an agent already bound is
    // not moved to another task.
    if (!agent.empty() && task.agent_id.empty() && !copilot_agents_.contains(agent)) {
      task.agent_id = agent;
      copilot_agents_[agent] = task.call_id;
    }
    // The flag is only ever switched on here, so a task opened as background stays so whatever
    // mode this event gives.
    if (Trimmed(d->execution_mode) == "background") task.background = true;
    return;
  }
  // A foreground task is closed by FinishCopilotTaskCall instead, because the tool call's final
  // update carries its output.
  if (!task.background) return;
  SubagentStateUpdate end;
  end.subagent_session_id = task.session_id;
  if (ev.type == "subagent.completed") {
    end.state = d->cancelled ? "cancelled" : "completed";
  } else {
    end.state = "failed";
    end.output = d->error;
  }
  // Copied before the erase, which destroys the task that `task` refers to.
  const std::string parent = task.parent_session_id;
  // The agent's entry in copilot_agents_ is left in place. A late event from that agent then finds
  // no task, instead of being matched to another one that is still unbound.
  copilot_tasks_.erase(it);
  ProcessNativeSubagentState(parent, end);
}

// ---- task routing ----

NativeSubagentSession* Process::OpenSubagentOf(const CopilotTask& task) {
  auto it = native_subagents_.find(task.session_id);
  if (it == native_subagents_.end() || it->second.terminal) return nullptr;
  return &it->second;
}

// Looks up the task bound to an agent. For an unbound agent it falls back to the turn's sole open
// task without an agent and binds the two, so a lookup can change state. With two such tasks the
// choice would be a guess, and it returns null.
CopilotTask* Process::CopilotTaskForAgent(const std::string& agent_id, const std::string& turn_id) {
  if (auto bound = copilot_agents_.find(agent_id); bound != copilot_agents_.end()) {
    auto it = copilot_tasks_.find(bound->second);
    // A known binding is final: if its task is gone, closed or from another turn, the fallback
    // below is not tried.
    if (it == copilot_tasks_.end() || it->second.turn_id != turn_id ||
        OpenSubagentOf(it->second) == nullptr) {
      return nullptr;
    }
    return &it->second;
  }
  CopilotTask* only = nullptr;
  for (auto& [id, task] : copilot_tasks_) {
    if (!task.agent_id.empty() || task.turn_id != turn_id || OpenSubagentOf(task) == nullptr) continue;
    if (only != nullptr) return nullptr;
    only = &task;
  }
  if (only != nullptr) {
    only->agent_id = agent_id;
    copilot_agents_[agent_id] = only->call_id;
  }
  return only;
}

// Registers a task call and announces its sub-agent. A blank call ID or one already open is
// ignored, so a repeated tool call does not spawn twice.
void Process::OpenCopilotTask(const std::string& parent, const std::string& turn_id,
                              const std::string& call_id, const CopilotTaskInput& input) {
  const std::string id = Trimmed(call_id);
  if (id.empty() || copilot_tasks_.contains(id)) return;
  // Tasks left over from other turns are dropped first. The agent binding goes before the task,
  // since its key is read from the task.
  for (auto it = copilot_tasks_.begin(); it != copilot_tasks_.end();) {
    if (it->second.turn_id == turn_id) {
      ++it;
      continue;
    }
    if (!it->second.agent_id.empty()) copilot_agents_.erase(it->second.agent_id);
    it = copilot_tasks_.erase(it);
  }
  // The first non-blank of description, name and agent type is used; ParseCopilotTaskInput has
  // already ensured that the last is not blank.
  std::string name = Trimmed(input.description);
  if (name.empty()) name = Trimmed(input.name);
  if (name.empty()) name = Trimmed(input.agent_type);
  CopilotTask task;
  task.call_id = id;
  task.session_id = std::string(kCopilotTaskSessionPrefix) + id;
  task.parent_session_id = parent;
  task.turn_id = turn_id;
  task.background = Trimmed(input.mode) == "background";
  SubagentSpawnedUpdate spawn;
  spawn.subagent_session_id = task.session_id;
  spawn.name = name;
  spawn.task = Trimmed(input.prompt);
  ProcessNativeSubagentSpawned(parent, spawn);
  // The task is kept only if the spawn registered its sub-agent; otherwise later updates would be
  // matched to a task with nowhere to go.
  if (native_subagents_.contains(task.session_id)) copilot_tasks_.emplace(id, std::move(task));
}

// Closes a foreground task from its tool call's final status, with the call's text as output.
// Other statuses leave it open, and a background task waits for its own session event.
void Process::FinishCopilotTaskCall(const std::string& call_id, const ACPEvent& ev) {
  if (ev.tool_status != "completed" && ev.tool_status != "failed") return;
  auto it = copilot_tasks_.find(call_id);
  if (it == copilot_tasks_.end() || it->second.background) return;
  SubagentStateUpdate end;
  end.subagent_session_id = it->second.session_id;
  end.state = ev.tool_status;
  end.output = CopilotTaskResult(ev.tool_content);
  const std::string parent = it->second.parent_session_id;
  copilot_tasks_.erase(it);
  ProcessNativeSubagentState(parent, end);
}

// Returns true when the update has been dealt with here and false when it is left to the caller.
// The caller must already hold session_route_mu_. `ev` is moved from only on paths that return
// true.
bool Process::RouteCopilotSubagentUpdate(const std::string& session_id, std::string_view params,
                                         ACPEvent& ev) {
  if (base::TrimSpace(provider_name_) != "github-copilot-cli") return false;
  if (session_id != ActiveSessionLocked()) return false;
  const std::optional<std::string> bound = BoundTurn();
  if (!bound || base::TrimSpace(*bound).empty()) return false;
  const std::string& turn = *bound;
  if (ev.type == ACPEventType::kToolCall || ev.type == ACPEventType::kToolUpdate) {
    const std::string agent = CopilotUpdateAgentID(params);
    if (std::optional<CopilotTaskInput> input = ParseCopilotTaskInput(ev)) {
      // A task started by a sub-agent is nested under that sub-agent's session; if its owner can't
      // be found, the active session is the parent.
      std::string parent = session_id;
      if (!agent.empty()) {
        if (CopilotTask* owner = CopilotTaskForAgent(agent, turn)) parent = owner->session_id;
      }
      OpenCopilotTask(parent, turn, ev.tool_call_id, *input);
      return true;
    }
    // Each update of a known task call is consumed, including progress that doesn't finish it,
    // because the sub-agent stands for the call.
    if (ev.type == ACPEventType::kToolUpdate && copilot_tasks_.contains(ev.tool_call_id)) {
      FinishCopilotTaskCall(ev.tool_call_id, ev);
      return true;
    }
    if (!agent.empty()) {
      if (CopilotTask* owner = CopilotTaskForAgent(agent, turn)) {
        if (NativeSubagentSession* sub = OpenSubagentOf(*owner)) {
          ProcessNativeSubagentEvent(*sub, std::move(ev));
          return true;
        }
      }
    }
    return false;
  }
  // Text is attributed by elimination, not by agent ID: it goes to the turn's only open foreground
  // task. Background tasks don't count, as the root agent may be writing while they run.
  if (ev.type == ACPEventType::kToken || ev.type == ACPEventType::kThought) {
    std::vector<NativeSubagentSession*> open;
    for (auto& [id, task] : copilot_tasks_) {
      if (task.background || task.turn_id != turn) continue;
      if (NativeSubagentSession* sub = OpenSubagentOf(task)) open.push_back(sub);
    }
    if (open.empty()) return false;
    if (open.size() == 1) {
      ProcessNativeSubagentEvent(*open.front(), std::move(ev));
      return true;
    }
    // With two or more candidates the text is dropped, and true keeps the caller from handling it
    // as the root agent's own.
    logger_.Debug("Copilot CLI sub-agent text not attributed",
                  {{"event", "acp_copilot_subagent_text_unattributed"},
                   {"open_sub_agents", static_cast<std::int64_t>(open.size())}});
    return true;
  }
  return false;
}

}  // namespace kelvara::acp
