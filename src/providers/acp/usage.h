// Usage accounting per vendor: the per-prompt state, the rules that turn
// what each agent reports into a TurnUsageEvent, the running usage of a
// prompt in progress and the Grok Build turn-end report. The rules only
// compute; what they cannot map comes back as issues for the caller to log.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "providers/acp/events.h"
#include "providers/acp/types.h"
#include "providers/acp/vendor_types.h"

namespace kelvara::acp {

struct Provider;

// One gap in the mapping of a vendor's figures: a failure code and its
// reason, for LogUsageUnmapped.
struct UsageIssue {
  std::string code;
  std::string reason;
  bool operator==(const UsageIssue&) const = default;
};
using UsageIssues = std::vector<UsageIssue>;

// The sum of the parts present; absent only when every part is.
NullableInt PlainSum(std::initializer_list<NullableInt> parts);
// Absent as soon as one part is absent or negative or the total would pass
// the largest int64; the strict sum of no parts is 0.
NullableInt StrictSum(std::initializer_list<NullableInt> parts);

// Copilot's usage totals, in this order.
struct CopilotTotals {
  NullableInt input, output, cache_read, cache_write, reasoning;
  bool operator==(const CopilotTotals&) const = default;
};

// The cumulative totals the last Copilot prompt of a session reported.
struct CopilotSessionTotal {
  std::string session_id;
  CopilotTotals total;
};

// One model call of a Copilot "assistant.usage" event. `agent_id` is empty
// for the main agent; `omitted` marks figures that cannot be used.
struct CopilotCallRecord {
  std::string agent_id;
  bool omitted = false;
  CopilotCall call;
  std::optional<double> nano_aiu;
};

// One Claude Code main-agent model call.
struct ClaudeCall {
  std::string model;
  ClaudeCallUsage usage;
};

// The usage state of one prompt, reset as a whole when a prompt starts.
struct PromptUsageState {
  std::vector<std::string> main_models;
  std::int64_t native_subagents = 0;
  std::vector<CopilotCallRecord> copilot_calls;
  std::string copilot_session;
  std::optional<CopilotTotals> copilot_before;
  std::vector<ClaudeCall> claude_calls;
  std::map<std::string, std::size_t> claude_call_index;
  std::optional<RunningUsage> running;
  std::string compact_command;
  std::vector<std::int64_t> compact_readings;

  // A call id seen before replaces its call (keeping the earlier model when
  // the new one is empty); a new id appends one.
  void KeepClaudeCall(const std::string& id, ClaudeCall call);
};

// ---- turn usage rules ----

// The five totals of a prompt usage, with the cache and reasoning
// fall-backs; nullopt without one.
std::optional<TurnUsageEvent> ReadPromptUsage(const std::optional<PromptUsage>& usage);

std::optional<TurnUsageEvent> GenericTurnUsage(const std::optional<PromptUsage>& usage);
std::optional<TurnUsageEvent> AntigravityTurnUsage(const std::optional<PromptUsage>& usage);
std::optional<TurnUsageEvent> CodexTurnUsage(const std::optional<PromptUsage>& usage,
                                             const base::RawJSON& meta,
                                             std::int64_t native_subagents, UsageIssues& issues);
std::optional<TurnUsageEvent> ClaudeTurnUsage(const std::optional<PromptUsage>& usage,
                                              const base::RawJSON& meta,
                                              const std::vector<std::string>& main_models,
                                              UsageIssues& issues);
std::optional<TurnUsageEvent> GrokTurnUsage(const base::RawJSON& meta, UsageIssues& issues);

// The quota model list of a prompt result's "_meta"; empty for an empty
// "_meta", an error when a non-empty one does not decode.
base::Result<std::vector<QuotaUsage>> QuotaModelUsage(const base::RawJSON& meta);

// The index of the main row among `rows`, or the failure code.
struct ClaudeMainSearch {
  std::optional<std::size_t> index;
  std::string code;
};
ClaudeMainSearch ClaudeMainEntry(const std::optional<TurnUsageEvent>& record,
                                 const std::vector<ModelUsage>& rows,
                                 const std::vector<std::string>& main_models);
// The part of the main row beyond the turn-level record, role "other";
// nullopt when no field exceeds it.
std::optional<ModelUsage> SubtractClaudeMain(const ModelUsage& row, const TurnUsageEvent& record);

// Field by field `reported` minus `baseline`; nullopt when a field present
// on both sides is smaller in `reported`.
std::optional<CopilotTotals> Since(const CopilotTotals& reported, const CopilotTotals& baseline);
// Each field of `a`, else of `b`.
CopilotTotals Or(const CopilotTotals& a, const CopilotTotals& b);
CopilotTotals TotalsOf(const TurnUsageEvent& record);

struct CopilotCallTotalsResult {
  CopilotTotals totals;
  bool all_named = false;
};
CopilotCallTotalsResult CopilotCallTotals(const std::vector<CopilotCallRecord>& calls);

struct CopilotTurnUsageResult {
  std::optional<TurnUsageEvent> record;
  std::optional<CopilotTotals> reported;  // the session totals the prompt reported
};
CopilotTurnUsageResult CopilotTurnUsage(const std::optional<PromptUsage>& usage,
                                        const std::vector<CopilotCallRecord>& calls,
                                        const std::optional<CopilotTotals>& baseline,
                                        UsageIssues& issues);

// ---- Grok Build turn end ----

// {"usage": grokPromptUsage} of `raw`; nullopt inside for no usage.
base::Result<std::optional<GrokPromptUsage>> DecodeGrokUsage(std::string_view raw);

// The turn-end report from the prompt result's "_meta" and the session
// usage (nullopt when the request failed or did not decode).
UsageUpdateEvent GrokTurnEndUsage(const base::RawJSON& meta,
                                  const std::optional<GrokPromptUsage>& session_usage,
                                  UsageIssues& issues);

// ---- running usage ----

RunningUsage ClaudeRunningUsage(const std::vector<ClaudeCall>& calls);
// Over the main-agent calls; nullopt when there is none.
std::optional<RunningUsage> CopilotRunningUsage(const std::vector<CopilotCallRecord>& calls);
bool SameRunningUsage(const std::optional<RunningUsage>& a, const std::optional<RunningUsage>& b);

// Asks Claude Code, started by a managed runtime, for the raw assistant
// messages that feed its running usage; other providers' parameters pass
// unchanged.
SessionNewParams WithClaudeRunningUsage(const SessionNewParams& params, const Provider& provider);

}  // namespace kelvara::acp
