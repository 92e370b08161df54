// The process side of the usage accounting: the turn usage of a prompt
// result, the Grok Build turn end, the Copilot baseline and calls, and the
// running usage of Claude Code and Copilot.
#include "providers/acp/usage.h"

#include <cmath>

#include "base/unicode.h"
#include "providers/acp/process.h"
#include "providers/acp/vendor_names.h"

namespace kelvara::acp {

namespace {

// Turns what the vendors' agents report into usage events: one record for a finished turn and
// running figures while a prompt is in progress. The state of the current prompt is shared under
// session_route_mu_; the handlers copy or change it there and emit their events after the lock is
// released. For Copilot, KeepCopilotCall collects the calls, ReportCopilotRunningUsage sums them
// for display, and TurnUsage maps them at the end. TurnUsage also stores the session totals that
// CopilotPromptBaselineLocked takes as the next prompt's baseline.
constexpr base::Duration kGrokSessionUsageTimeout = 5 * base::kSecond;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

struct GrokSessionUsageParams {
  std::string session_id;
  static constexpr auto JsonFields() {
    using T = GrokSessionUsageParams;
    return base::JsonRecord("acp.grokSessionUsageParams", base::JsonField("sessionId", &T::session_id));
  }
};

}  // namespace

void Process::LogUsageIssues(const UsageIssues& issues, std::string_view turn_id) const {
  for (const UsageIssue& issue : issues) LogUsageUnmapped(logger_, turn_id, issue.code, issue.reason);
}

// Picks the mapping rule by the trimmed provider name; a name not listed here gets the generic
// rule. Each branch copies the state it needs under the lock, so the rules run without it. Issues
// are logged even when no record results.
std::optional<TurnUsageEvent> Process::TurnUsage(std::string_view, const std::optional<PromptUsage>& usage,
                                                 const base::RawJSON& meta) {
  const std::string provider = Trimmed(provider_name_);
  const std::string turn = BoundTurn().value_or("");
  UsageIssues issues;
  std::optional<TurnUsageEvent> out;
  if (provider == "codex-acp") {
    std::int64_t subagents = 0;
    {
      base::MutexLock lock(session_route_mu_);
      subagents = prompt_usage_.native_subagents;
    }
    out = CodexTurnUsage(usage, meta, subagents, issues);
  } else if (provider == "claude-acp") {
    std::vector<std::string> models;
    {
      base::MutexLock lock(session_route_mu_);
      models = prompt_usage_.main_models;
    }
    out = ClaudeTurnUsage(usage, meta, models, issues);
  } else if (provider == "grok-build") {
    out = GrokTurnUsage(meta, issues);
  } else if (provider == "antigravity-cli") {
    out = AntigravityTurnUsage(usage);
  } else if (provider == "github-copilot-cli") {
    std::vector<CopilotCallRecord> calls;
    std::optional<CopilotTotals> baseline;
    std::string session;
    {
      // Copied in one locked section, so calls, baseline and session id belong to the same prompt.
      base::MutexLock lock(session_route_mu_);
      calls = prompt_usage_.copilot_calls;
      baseline = prompt_usage_.copilot_before;
      session = prompt_usage_.copilot_session;
    }
    CopilotTurnUsageResult r = CopilotTurnUsage(usage, calls, baseline, issues);
    // The totals are stored under the session id copied with the calls, not the one active by now,
    // so they cannot become the baseline of another session.
    if (r.reported) {
      base::MutexLock lock(session_route_mu_);
      copilot_total_ = CopilotSessionTotal{session, *r.reported};
    }
    out = std::move(r.record);
  } else {
    out = GenericTurnUsage(usage);
  }
  LogUsageIssues(issues, turn);
  return out;
}

// Asks the agent for the session's usage and waits up to five seconds for it. A failed or
// undecodable answer only adds an issue: the report is still built from the prompt result's meta.
void Process::ReportGrokTurnEnd(std::string_view, const std::optional<PromptUsage>&,
                                const base::RawJSON& meta) {
  const std::string turn = BoundTurn().value_or("");
  UsageIssues issues;
  std::optional<GrokPromptUsage> session_usage;
  {
    auto [ctx, cancel] = base::WithTimeout(ctx_, kGrokSessionUsageTimeout.ToChrono());
    auto result = client_->Call(ctx, kGrokSessionUsageMethod,
                                base::Encode(GrokSessionUsageParams{SessionID()}));
    cancel();
    if (!result) {
      issues.push_back({"grok_session_usage_unavailable", "session usage request failed"});
    } else if (auto decoded = DecodeGrokUsage(result->text); !decoded) {
      issues.push_back({"grok_session_usage_invalid", "session usage cannot be decoded"});
    } else {
      session_usage = std::move(*decoded);
      // A decoded answer may still hold no usage, so both levels are tested before the cost is
      // read.
      if (!session_usage || !session_usage->cost_usd_ticks) {
        issues.push_back({"grok_cost_unreported", "session usage reports no cost"});
      } else if (*session_usage->cost_usd_ticks < 0) {
        issues.push_back({"grok_cost_invalid", "session cost is negative"});
      }
      // Tested apart from the cost, so one answer can give two issues, such as a negative cost
      // that is also partial.
      if (session_usage && (session_usage->cost_is_partial || session_usage->usage_is_incomplete)) {
        issues.push_back({"grok_cost_partial", "session cost is reported as partial"});
      }
    }
  }
  UsageUpdateEvent update = GrokTurnEndUsage(meta, session_usage, issues);
  LogUsageIssues(issues, turn);
  if (!update.context_used && !update.cost) return;
  ACPEvent ev;
  ev.type = ACPEventType::kUsageUpdate;
  ev.timestamp = base::Time::Now();
  ev.usage_update = std::move(update);
  EmitEvent(std::move(ev));
}

// Expects session_route_mu_ to be held. The stored totals are cleared on every path, so they serve
// one prompt at most. After a prompt that reported 30 input tokens, the next one in the same
// session gets 30 as its baseline; in another session it gets none, which means unknown rather
// than zero.
std::pair<std::string, std::optional<CopilotTotals>> Process::CopilotPromptBaselineLocked(
    bool first_prompt) {
  const std::string session = ActiveSessionLocked();
  std::optional<CopilotSessionTotal> taken = std::move(copilot_total_);
  // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
  copilot_total_.reset();
  if (first_prompt) return {session, CopilotTotals{0, 0, 0, 0, 0}};
  if (taken && taken->session_id == session) return {session, taken->total};
  return {session, std::nullopt};
}

// Holds the lock from the session check to the append. Events without a bound turn or from another
// session are dropped. A call with an unusable payload is still kept, marked omitted, so the later
// sums can tell that a call took place.
void Process::KeepCopilotCall(const CopilotSessionEvent& ev) {
  base::MutexLock lock(session_route_mu_);
  const std::optional<std::string> turn = BoundTurn();
  if (!turn || Trimmed(ev.session_id) != ActiveSessionLocked()) return;
  auto log = [&](std::string_view code, std::string_view reason) {
    LogUsageUnmapped(logger_, *turn, code, reason);
  };
  CopilotCallRecord call;
  call.agent_id = Trimmed(ev.agent_id);
  call.omitted = ev.data_omitted;
  // Moves the record away, so nothing may read `call` or `c` after it.
  auto keep = [&]() KV_REQUIRES(session_route_mu_) {
    prompt_usage_.copilot_calls.push_back(std::move(call));
  };
  if (call.omitted) {
    log("copilot_call_data_omitted", "source omitted a call's payload");
    return keep();
  }
  auto decoded = base::Decode<CopilotCall>(ev.data.text);
  auto usage = base::Decode<CopilotCallUsage>(ev.data.text);
  // A payload of plain null counts as undecodable, whatever the decoder makes of it.
  if (!decoded || !usage || base::TrimSpace(ev.data.text) == "null") {
    call.omitted = true;
    log("copilot_call_usage_invalid", "call usage cannot be decoded");
    return keep();
  }
  call.call = std::move(*decoded);
  const CopilotCall& c = call.call;
  bool absent = false;
  // One negative count makes the whole call unusable: input 10 with output -1 is kept as omitted.
  // An absent count is only noted, and the call keeps its other figures.
  for (const NullableInt& count : {c.input_tokens, c.output_tokens, c.cache_read_tokens,
                                   c.cache_write_tokens, c.reasoning_tokens, c.cache_ttl_seconds}) {
    if (count && *count < 0) {
      call.omitted = true;
      log("copilot_call_usage_invalid", "a call's count is negative");
      return keep();
    }
    if (!count) absent = true;
  }
  if (c.model.empty()) {
    log("copilot_call_model_unreported", "call reports no model");
  } else if (absent) {
    log("copilot_call_fields_unreported", "call reports incomplete token counts or cache lifetime");
  }
  const std::optional<double> nano =
      usage->copilot_usage ? usage->copilot_usage->total_nano_aiu : std::nullopt;
  // An empty status counts as complete. With any other status the amount stays unset, but the call
  // and its tokens are kept.
  const bool complete = usage->ai_credits_status.empty() || usage->ai_credits_status == "complete";
  if (nano && (*nano < 0 || !std::isfinite(*nano))) {
    log("copilot_call_usage_invalid", "a call's AI-credit amount is invalid");
  } else if (complete && nano) {
    call.nano_aiu = *nano;
  } else {
    log("copilot_call_amount_unreported", "call reports no complete AI-credit amount");
  }
  keep();
}

// Sub-agent events are skipped, since the running usage covers the main agent only. It is
// recomputed from all kept calls, and comparing and storing under one lock keeps equal figures
// from being emitted twice.
void Process::ReportCopilotRunningUsage(const CopilotSessionEvent& ev) {
  if (!base::TrimSpace(ev.agent_id).empty()) return;
  std::optional<RunningUsage> running;
  {
    base::MutexLock lock(session_route_mu_);
    running = CopilotRunningUsage(prompt_usage_.copilot_calls);
    if (SameRunningUsage(running, prompt_usage_.running)) return;
    prompt_usage_.running = running;
  }
  if (running) EmitRunningUsage(*running);
}

void Process::HandleClaudeSDKMessage(const Request& req) {
  if (base::TrimSpace(provider_name_) != "claude-acp") {
    logger_.Debug("unknown notification", {{"method", req.method}});
    return;
  }
  if (!req.prompt_owned) return;
  auto invalid = [this](std::string_view reason) {
    LogUsageUnmapped(logger_, BoundTurn().value_or(""), "claude_model_usage_invalid", reason);
  };
  auto sdk = base::Decode<ClaudeSDKMessage>(req.params.text);
  if (!sdk) return invalid("a raw Claude Code message cannot be read");
  // A message with a parent tool use was produced inside a tool call, so it does not count towards
  // the main agent.
  if (sdk->message.type != "assistant" || sdk->message.parent_tool_use_id) return;
  auto api = base::Decode<ClaudeAPIMessage>(sdk->message.message.text);
  if (!api) return invalid("a raw assistant message's call cannot be read");
  // Must precede the check below, so that such a message is skipped silently instead of being
  // logged as invalid.
  if (api->model == "<synthetic>") return;
  const auto negative = [](const NullableInt& n) { return n && *n < 0; };
  // The id is required because it decides whether a call is new or replaces an earlier one. Absent
  // counts pass; negative ones do not.
  if (api->id.empty() || !api->usage || negative(api->usage->input_tokens) ||
      negative(api->usage->cache_creation_input_tokens) || negative(api->usage->cache_read_input_tokens) ||
      negative(api->usage->output_tokens)) {
    return invalid("a raw assistant message reports no call ID or valid usage");
  }
  RunningUsage running;
  {
    base::MutexLock lock(session_route_mu_);
    if (!BoundTurn() || Trimmed(sdk->session_id) != ActiveSessionLocked()) return;
    prompt_usage_.KeepClaudeCall(api->id, ClaudeCall{api->model, *api->usage});
    running = ClaudeRunningUsage(prompt_usage_.claude_calls);
    if (SameRunningUsage(running, prompt_usage_.running)) return;
    prompt_usage_.running = running;
  }
  EmitRunningUsage(running);
}

// Fills only the running usage; context and cost stay absent, which tells this event from a Grok
// turn-end report.
void Process::EmitRunningUsage(const RunningUsage& running) {
  ACPEvent ev;
  ev.type = ACPEventType::kUsageUpdate;
  ev.timestamp = base::Time::Now();
  ev.usage_update.emplace();
  ev.usage_update->running_usage = running;
  EmitEvent(std::move(ev));
}

}  // namespace kelvara::acp
