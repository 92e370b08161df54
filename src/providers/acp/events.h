// ACPEvent, the one event record of an agent session, and the conversion
// of a "session/update" notification into one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "logging/logger.h"
#include "providers/acp/classified_error.h"
#include "providers/acp/types.h"

namespace kelvara::acp {

enum class ACPEventType {
  kToken,
  kThought,
  kToolCall,
  kToolUpdate,
  kPlan,
  kModeChange,
  kCommandsUpdate,
  kConfigOptionUpdate,
  kSessionInfo,
  kUsageUpdate,
  kCompaction,
  kSubagentSpawned,
  kSubagentState,
  kTurnUsage,
  kComplete,
  kError,
  kProcessState,
};
// "token", "thought", "tool_call", "tool_update", ...
std::string_view ACPEventTypeText(ACPEventType t);

struct ToolOrigin {
  std::string turn_id;
};

struct SubagentCost {
  double amount = 0;
  std::string unit;
  bool operator==(const SubagentCost&) const = default;
  static constexpr auto JsonFields() {
    using T = SubagentCost;
    return base::JsonRecord("acp.SubagentCost", base::JsonField("amount", &T::amount),
                            base::JsonField("unit", &T::unit));
  }
};
KV_JSON_DECLARE(SubagentCost);

struct SubagentUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<SubagentCost> cost;
  bool operator==(const SubagentUsage&) const = default;
};

struct ModelUsage {
  std::string model;
  std::string role;  // "main", "other", "sub_agent" or "mixed"
  std::optional<std::int64_t> input_tokens, cache_read_tokens, cache_write_tokens,
      cache_write_1h_tokens, cache_lifetime_seconds, output_tokens, reasoning_tokens;
  std::optional<SubagentCost> cost;
  bool operator==(const ModelUsage&) const = default;
  static constexpr auto JsonFields() {
    using T = ModelUsage;
    return base::JsonRecord(
        "acp.ModelUsage", base::JsonField("model", &T::model), base::JsonField("role", &T::role),
        base::JsonField("input_tokens", &T::input_tokens, base::kNullable),
        base::JsonField("cache_read_tokens", &T::cache_read_tokens, base::kNullable),
        base::JsonField("cache_write_tokens", &T::cache_write_tokens, base::kNullable),
        base::JsonField("cache_write_1h_tokens", &T::cache_write_1h_tokens, base::kNullable),
        base::JsonField("cacheLifetimeSeconds", &T::cache_lifetime_seconds, base::kNullable),
        base::JsonField("output_tokens", &T::output_tokens, base::kNullable),
        base::JsonField("reasoning_tokens", &T::reasoning_tokens, base::kNullable),
        base::JsonField("cost", &T::cost, base::kNullable));
  }
};
KV_JSON_DECLARE(ModelUsage);

struct TurnUsageEvent {
  std::optional<std::int64_t> input_tokens, output_tokens, cache_read_tokens, cache_write_tokens,
      reasoning_tokens, cache_write_1h_tokens;
  std::vector<ModelUsage> by_model;
  std::vector<std::string> incomplete_reasons;
  bool operator==(const TurnUsageEvent&) const = default;
  static constexpr auto JsonFields() {
    using T = TurnUsageEvent;
    return base::JsonRecord(
        "acp.TurnUsageEvent", base::JsonField("input_tokens", &T::input_tokens),
        base::JsonField("output_tokens", &T::output_tokens),
        base::JsonField("cache_read_tokens", &T::cache_read_tokens),
        base::JsonField("cache_write_tokens", &T::cache_write_tokens),
        base::JsonField("reasoning_tokens", &T::reasoning_tokens),
        base::JsonField("cache_write_1h_tokens", &T::cache_write_1h_tokens, base::kNullable),
        base::JsonField("by_model", &T::by_model, base::kOmitEmpty),
        base::JsonField("incomplete_reasons", &T::incomplete_reasons, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(TurnUsageEvent);

struct RunningUsage {
  std::int64_t calls = 0;
  std::optional<std::int64_t> input_tokens, cache_read_tokens, cache_write_tokens, output_tokens;
  std::string model;
  bool operator==(const RunningUsage&) const = default;
  static constexpr auto JsonFields() {
    using T = RunningUsage;
    return base::JsonRecord("acp.RunningUsage", base::JsonField("calls", &T::calls),
                            base::JsonField("input_tokens", &T::input_tokens, base::kNullable),
                            base::JsonField("cache_read_tokens", &T::cache_read_tokens, base::kNullable),
                            base::JsonField("cache_write_tokens", &T::cache_write_tokens, base::kNullable),
                            base::JsonField("output_tokens", &T::output_tokens, base::kNullable),
                            base::JsonField("model", &T::model, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(RunningUsage);

struct UsageUpdateEvent {
  bool cost_partial = false;
  std::optional<RateLimitReport> rate_limit;
  std::optional<std::int64_t> context_used, context_size;
  std::optional<UsageCost> cost;
  std::string model;
  std::optional<RunningUsage> running_usage;
  static constexpr auto JsonFields() {
    using T = UsageUpdateEvent;
    return base::JsonRecord("acp.UsageUpdateEvent",
                            base::JsonField("cost_partial", &T::cost_partial, base::kOmitEmpty),
                            base::JsonField("rate_limit", &T::rate_limit),
                            base::JsonField("context_used", &T::context_used),
                            base::JsonField("context_size", &T::context_size),
                            base::JsonField("cost", &T::cost, base::kNullable),
                            base::JsonField("model", &T::model, base::kOmitEmpty),
                            base::JsonField("running_usage", &T::running_usage, base::kNullable));
  }
};
KV_JSON_DECLARE(UsageUpdateEvent);

struct ModeChangeEvent {
  std::string mode_id;
  std::string source;  // "agent" or "client"
};

struct CommandsUpdateEvent {
  std::vector<AvailableCommand> commands;
};

struct ConfigOptionUpdateEvent {
  std::vector<ConfigOption> config_options;
  std::string source;  // "agent" or "client"
};

struct SessionInfoEvent {
  std::string title;
};

struct CompactionEvent {
  std::string id;
  std::string status;
  std::optional<std::int64_t> tokens_before, tokens_after;
  std::string error;
};

struct ProcessStateEvent {
  std::string state;
};

struct TerminalOutputChunk {
  std::string terminal_id;
  std::string data;
};

struct TerminalExit {
  std::string terminal_id;
  std::optional<std::int64_t> exit_code;
};

// A malformed "_meta" field and the JSON kind found there.
struct MetaIssue {
  std::string field;
  std::string kind;
};

// The parent tool call claimed in Claude's "_meta", or the malformed field.
struct ToolParentClaim {
  std::string id;
  std::string bad_field;
  std::string bad_kind;
};

struct ACPEvent {
  ACPEventType type = ACPEventType::kToken;
  base::Time timestamp;
  std::string content;
  std::string thought;
  std::optional<ToolOrigin> tool_origin;
  std::string tool_call_id;
  std::string tool_name;
  std::string tool_title;
  std::string tool_kind;
  std::string tool_status;
  std::vector<ToolCallContent> tool_content;
  bool tool_content_set = false;  // the update carried a content list
  std::optional<std::map<std::string, base::RawJSON>> tool_structured_content;
  base::RawJSON tool_input;
  bool tool_input_set = false;
  std::vector<ToolCallLocation> tool_locations;
  OptionalToolCallLocations tool_location_state;
  std::string parent_tool_call_id;
  std::string subagent_model;
  std::optional<SubagentUsage> subagent_usage;
  ToolParentClaim tool_parent;
  std::vector<std::string> usage_mapping_issues;
  std::string claude_resolved_model;
  std::optional<TerminalOutputChunk> terminal_output;
  std::optional<TerminalExit> terminal_exit;
  std::optional<MetaIssue> terminal_meta_issue;
  std::string error;
  std::optional<NormalizedError> acp_error;
  std::optional<RecoveryHint> recovery;
  std::vector<AuthMethod> auth_methods;
  std::string provider_name;
  std::string stop_reason;
  std::vector<PlanEntry> plan;
  std::optional<ModeChangeEvent> mode_change;
  std::optional<CommandsUpdateEvent> commands_update;
  std::optional<ConfigOptionUpdateEvent> config_option_update;
  std::optional<SessionInfoEvent> session_info;
  std::optional<TurnUsageEvent> turn_usage;
  std::optional<CompactionEvent> compaction;
  std::optional<UsageUpdateEvent> usage_update;
  std::optional<ProcessStateEvent> process_state;
  std::optional<SubagentSpawnedUpdate> subagent_spawned;
  std::optional<SubagentStateUpdate> subagent_state;
};

// What tool tracking adds to a tool event: terminal output and exit from
// "_meta", retained content references and a structured result. Each hook
// is optional; without it the event keeps what the update itself says.
struct ToolEventHooks {
  // Fills terminal_output, terminal_exit and terminal_meta_issue.
  std::function<void(const std::optional<ToolCallMeta>& meta, ACPEvent& ev)> read_terminal_meta;
  // The content to keep, given the update's content and raw output.
  std::function<std::vector<ToolCallContent>(std::vector<ToolCallContent> content,
                                             const base::RawJSON& raw_output)>
      retain_content;
  // The structured result of a tool, from its raw output and "_meta".
  std::function<std::optional<std::map<std::string, base::RawJSON>>(
      const base::RawJSON& raw_output, const std::optional<ToolCallMeta>& meta)>
      structured_content;
};

// The event of one "session/update" notification's parameters; nullopt
// without error for kinds that make no event ("user_message_chunk" and
// unknown kinds). A decoding failure is the error, except for
// "compaction_update", which always makes an event.
base::Result<std::optional<ACPEvent>> ParseSessionUpdate(std::string_view params,
                                                         const ToolEventHooks* hooks = nullptr);

// An `error` event: the message and provider, with the classification's
// normalised form, recovery and sign-in methods when given.
ACPEvent NewStructuredErrorEvent(std::string_view provider_name, std::string_view message,
                                 const ClassifiedError* classified);

// Content derived from a tool's raw output when it reports none; empty
// when nothing can be derived.
std::vector<ToolCallContent> RawOutputToContent(const base::RawJSON& raw_output);

// The "text" of a text content block; "" for any other or undecodable block.
std::string ExtractText(const base::RawJSON& content);
// "empty", "string", "array", "boolean", "null", "object" or "number".
std::string_view JSONValueKind(std::string_view raw);
// The raw text is a JSON object with `key`.
bool HasJSONField(std::string_view raw, std::string_view key);
// Names trimmed and prefixed with "/", blank names dropped, descriptions
// trimmed, input hints kept.
std::vector<AvailableCommand> NormalizeAvailableCommands(const std::vector<AvailableCommand>& commands);
ToolParentClaim ReadClaudeToolParent(const std::optional<ToolCallMeta>& meta,
                                     std::string_view own_id);

// The level of a "runner_usage_unmapped" record: info for the codes that
// report an expected gap in a vendor's data, warn for all others.
logging::Level UsageUnmappedLevel(std::string_view failure_code);
// Logs "usage could not be fully mapped" with event "runner_usage_unmapped",
// the turn id, the code and the reason.
void LogUsageUnmapped(const logging::Logger& logger, std::string_view turn_id,
                      std::string_view failure_code, std::string_view reason);

}  // namespace kelvara::acp
