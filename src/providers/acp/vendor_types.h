// Vendor payloads carried over ACP: Claude Code's raw SDK messages, Grok
// Build's session usage and sub-agent notifications, GitHub Copilot CLI's
// session events, and the usage some agents put in a prompt result's
// "_meta". Keys follow each vendor's own spelling.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kelvara::acp {

using NullableInt = std::optional<std::int64_t>;

// ---- prompt result "_meta" ----

struct QuotaTokenCount {
  // A count that is missing or null decodes to nullopt, while a reported 0 stays 0. Test for a
  // value before adding counts up, or an unknown count will pass for zero.
  NullableInt input_tokens, cached_input_tokens, cached_write_tokens, output_tokens;
  // Pairs each JSON key with the member it fills, and base::Decode is given just the type. A new
  // member needs an entry here as well, or it keeps its default whatever the payload says. The
  // other structs below work the same way.
  static constexpr auto JsonFields() {
    using T = QuotaTokenCount;
    return base::JsonRecord("acp.quotaTokenCount", base::JsonField("inputTokens", &T::input_tokens),
                            base::JsonField("cachedInputTokens", &T::cached_input_tokens),
                            base::JsonField("cachedWriteTokens", &T::cached_write_tokens),
                            base::JsonField("outputTokens", &T::output_tokens));
  }
};

// The counts of one model, as one element of the "model_usage" list. The spelling is mixed:
// "token_count" has an underscore, while the keys inside it are in camel case, e.g.
// {"model":"m","token_count":{"inputTokens":0}}.
struct QuotaUsage {
  std::string model;
  QuotaTokenCount token_count;
  static constexpr auto JsonFields() {
    using T = QuotaUsage;
    return base::JsonRecord("acp.quotaUsage", base::JsonField("model", &T::model),
                            base::JsonField("token_count", &T::token_count));
  }
};

struct Quota {
  // Optional around the vector, so a missing list can be told from one that was sent empty. Check
  // it before looping.
  std::optional<std::vector<QuotaUsage>> model_usage;
  static constexpr auto JsonFields() {
    using T = Quota;
    return base::JsonRecord("acp.quota", base::JsonField("model_usage", &T::model_usage));
  }
};

// The two fields do not depend on each other: a result may carry a quota, a total, both or
// neither. Reading down to one model's count passes two optionals, quota and then model_usage,
// before the counts themselves.
struct PromptResultMeta {
  std::optional<Quota> quota;
  NullableInt total_tokens;  // Grok Build
  static constexpr auto JsonFields() {
    using T = PromptResultMeta;
    return base::JsonRecord("acp.promptResultMeta", base::JsonField("quota", &T::quota, base::kNullable),
                            base::JsonField("totalTokens", &T::total_tokens));
  }
};

// ---- Grok Build ----

struct GrokModelUsage {
  // The same five counts as in GrokPromptUsage, for one model. There is no total and no cost at
  // this level.
  NullableInt input_tokens, output_tokens, cached_read_tokens, cache_creation_tokens, reasoning_tokens;
  static constexpr auto JsonFields() {
    using T = GrokModelUsage;
    return base::JsonRecord("acp.grokModelUsage", base::JsonField("inputTokens", &T::input_tokens),
                            base::JsonField("outputTokens", &T::output_tokens),
                            base::JsonField("cachedReadTokens", &T::cached_read_tokens),
                            base::JsonField("cacheCreationTokens", &T::cache_creation_tokens),
                            base::JsonField("reasoningTokens", &T::reasoning_tokens));
  }
};

// Usage summed over models, with the split by model beside it. The counts can each be absent, but
// the two flags are plain booleans, so a flag that was left out reads the same as one sent as
// false.
struct GrokPromptUsage {
  // The cost is kept as the whole number of ticks received, with no conversion here. Read it
  // together with cost_is_partial, since the number alone does not show that part of the cost is
  // lacking.
  NullableInt input_tokens, output_tokens, cached_read_tokens, cache_creation_tokens, reasoning_tokens,
      total_tokens, cost_usd_ticks;
  bool cost_is_partial = false;
  bool usage_is_incomplete = false;
  // Keyed by model name: {"grok-4":{"reasoningTokens":2}} gives one entry, "grok-4". Iteration
  // follows the order of the names, not that of the payload.
  std::optional<std::map<std::string, GrokModelUsage>> model_usage;
  static constexpr auto JsonFields() {
    using T = GrokPromptUsage;
    return base::JsonRecord("acp.grokPromptUsage", base::JsonField("inputTokens", &T::input_tokens),
                            base::JsonField("outputTokens", &T::output_tokens),
                            base::JsonField("cachedReadTokens", &T::cached_read_tokens),
                            base::JsonField("cacheCreationTokens", &T::cache_creation_tokens),
                            base::JsonField("reasoningTokens", &T::reasoning_tokens),
                            base::JsonField("totalTokens", &T::total_tokens),
                            base::JsonField("costUsdTicks", &T::cost_usd_ticks),
                            base::JsonField("costIsPartial", &T::cost_is_partial),
                            base::JsonField("usageIsIncomplete", &T::usage_is_incomplete),
                            base::JsonField("modelUsage", &T::model_usage));
  }
};

// The envelope around the usage. An answer without "usage" leaves the optional empty, so test it
// before reading any count.
struct GrokSessionUsageResult {
  std::optional<GrokPromptUsage> usage;
  static constexpr auto JsonFields() {
    using T = GrokSessionUsageResult;
    return base::JsonRecord("acp.grokSessionUsageResult", base::JsonField("usage", &T::usage));
  }
};

// One flat struct serves every kind of update, and session_update tells which kind it is. All
// fields are plain text, so one that the payload leaves out is empty and cannot be told from one
// sent as "".
struct GrokSessionUpdate {
  std::string session_update, child_session_id, parent_session_id, subagent_type, description, model,
      status, output;
  static constexpr auto JsonFields() {
    using T = GrokSessionUpdate;
    // Only the kind is spelled in camel case here; the other keys that have several words use
    // underscores. Matching is by these exact keys, so do not bring them into one style.
    return base::JsonRecord(
        "acp.grokSessionUpdate", base::JsonField("sessionUpdate", &T::session_update),
        base::JsonField("child_session_id", &T::child_session_id),
        base::JsonField("parent_session_id", &T::parent_session_id),
        base::JsonField("subagent_type", &T::subagent_type), base::JsonField("description", &T::description),
        base::JsonField("model", &T::model), base::JsonField("status", &T::status),
        base::JsonField("output", &T::output));
  }
};

// Names sessions at two levels: session_id on the notification itself, and the parent and child
// IDs inside the update. Take care which of them is used to look a session up.
struct GrokSessionNotification {
  std::string session_id;
  GrokSessionUpdate update;
  static constexpr auto JsonFields() {
    using T = GrokSessionNotification;
    return base::JsonRecord("acp.grokSessionNotification", base::JsonField("sessionId", &T::session_id),
                            base::JsonField("update", &T::update));
  }
};

// ---- Claude Code ----

struct ClaudeCallUsage {
  // The keys have the same underscore spelling as the members, unlike the camel-case counts of the
  // other vendors. Input is split into three counts: plain, written to the cache and read from it.
  NullableInt input_tokens, cache_creation_input_tokens, cache_read_input_tokens, output_tokens;
  static constexpr auto JsonFields() {
    using T = ClaudeCallUsage;
    return base::JsonRecord("acp.claudeCallUsage", base::JsonField("input_tokens", &T::input_tokens),
                            base::JsonField("cache_creation_input_tokens", &T::cache_creation_input_tokens),
                            base::JsonField("cache_read_input_tokens", &T::cache_read_input_tokens),
                            base::JsonField("output_tokens", &T::output_tokens));
  }
};

// The second decoding step for a Claude message: it is read from the raw text held in
// ClaudeSDKInner::message, not along with the envelope.
struct ClaudeAPIMessage {
  std::string id;
  std::string model;
  // Empty when the message carries no usage. When it is present, single counts in it can still be
  // missing: {"input_tokens":4} leaves output_tokens as nullopt.
  std::optional<ClaudeCallUsage> usage;
  static constexpr auto JsonFields() {
    using T = ClaudeAPIMessage;
    return base::JsonRecord("acp.claudeAPIMessage", base::JsonField("id", &T::id),
                            base::JsonField("model", &T::model), base::JsonField("usage", &T::usage));
  }
};

// Read `type` first, then decode `message` into the struct that fits it. Keeping the message raw
// lets the envelope decode whatever shape the inner message has.
struct ClaudeSDKInner {
  std::string type;
  // A null arrives as nullopt, so has_value() tells a message with a parent tool call from one
  // without.
  std::optional<std::string> parent_tool_use_id;  // text or null
  base::RawJSON message;
  static constexpr auto JsonFields() {
    using T = ClaudeSDKInner;
    return base::JsonRecord("acp.claudeSDKInner", base::JsonField("type", &T::type),
                            base::JsonField("parent_tool_use_id", &T::parent_tool_use_id),
                            base::JsonField("message", &T::message));
  }
};

// "_claude/sdkMessage".
struct ClaudeSDKMessage {
  std::string session_id;
  // "message" occurs twice in the payload, one inside the other. This one is the typed wrapper,
  // and the raw JSON is its own `message`, reached as message.message.text.
  ClaudeSDKInner message;
  static constexpr auto JsonFields() {
    using T = ClaudeSDKMessage;
    return base::JsonRecord("acp.claudeSDKMessage", base::JsonField("sessionId", &T::session_id),
                            base::JsonField("message", &T::message));
  }
};

// ---- GitHub Copilot CLI ----

struct CopilotSessionEvent {
  // `type` says what `data` holds, and `data` stays raw until a reader has looked at the type and
  // picked a struct for it.
  std::string session_id;
  std::string type;
  std::string timestamp;
  base::RawJSON data;
  // Plain text, so an event without an agent ID has an empty string here. Compare with empty to
  // tell the two cases apart.
  std::string agent_id;
  bool data_omitted = false;
  static constexpr auto JsonFields() {
    using T = CopilotSessionEvent;
    // sessionId and type are the two fields without kOmitEmpty; the other four may be left out
    // when they are empty.
    return base::JsonRecord("acp.copilotSessionEvent", base::JsonField("sessionId", &T::session_id),
                            base::JsonField("type", &T::type),
                            base::JsonField("timestamp", &T::timestamp, base::kOmitEmpty),
                            base::JsonField("data", &T::data, base::kOmitEmpty),
                            base::JsonField("agentId", &T::agent_id, base::kOmitEmpty),
                            base::JsonField("dataOmitted", &T::data_omitted, base::kOmitEmpty));
  }
};

// All the numbers can be absent, so a count that was not reported stays apart from 0. The model is
// plain text and is empty when missing.
struct CopilotCall {
  std::string model;
  NullableInt input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, reasoning_tokens,
      cache_ttl_seconds;
  static constexpr auto JsonFields() {
    using T = CopilotCall;
    return base::JsonRecord("acp.copilotCall", base::JsonField("model", &T::model),
                            base::JsonField("inputTokens", &T::input_tokens),
                            base::JsonField("outputTokens", &T::output_tokens),
                            base::JsonField("cacheReadTokens", &T::cache_read_tokens),
                            base::JsonField("cacheWriteTokens", &T::cache_write_tokens),
                            base::JsonField("reasoningTokens", &T::reasoning_tokens),
                            base::JsonField("cacheTtlSeconds", &T::cache_ttl_seconds));
  }
};

struct CopilotUsage {
  // A floating-point number, so fractions are kept. Being optional, it also keeps an amount that
  // was not reported apart from an amount of 0.
  std::optional<double> total_nano_aiu;
  static constexpr auto JsonFields() {
    using T = CopilotUsage;
    return base::JsonRecord("acp.copilotUsage", base::JsonField("totalNanoAiu", &T::total_nano_aiu));
  }
};

// Unlike in CopilotCall, the two counts are plain integers that start at 0, so a missing count
// cannot be told from a reported 0.
struct CopilotCallUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::string ai_credits_status;
  // Two checks are needed to reach the amount: first this optional, then total_nano_aiu inside it.
  std::optional<CopilotUsage> copilot_usage;
  static constexpr auto JsonFields() {
    using T = CopilotCallUsage;
    return base::JsonRecord("acp.copilotCallUsage", base::JsonField("inputTokens", &T::input_tokens),
                            base::JsonField("outputTokens", &T::output_tokens),
                            base::JsonField("aiCreditsStatus", &T::ai_credits_status),
                            base::JsonField("copilotUsage", &T::copilot_usage));
  }
};

// Missing texts read as empty and a missing "cancelled" as false, so an event that carries nothing
// but "toolCallId" looks like one with no error and no cancellation. `error` and `cancelled` are
// separate fields: test both.
struct CopilotSubagentEvent {
  std::string tool_call_id, execution_mode, error;
  bool cancelled = false;
  std::string model;
  static constexpr auto JsonFields() {
    using T = CopilotSubagentEvent;
    return base::JsonRecord("acp.copilotSubagentEvent", base::JsonField("toolCallId", &T::tool_call_id),
                            base::JsonField("executionMode", &T::execution_mode),
                            base::JsonField("error", &T::error), base::JsonField("cancelled", &T::cancelled),
                            base::JsonField("model", &T::model));
  }
};

// The key "agent_type" is spelled with an underscore, although the event structs above use camel
// case for the same vendor. All fields are text, and a missing one is empty.
struct CopilotTaskInput {
  std::string agent_type, description, mode, name, prompt;
  static constexpr auto JsonFields() {
    using T = CopilotTaskInput;
    return base::JsonRecord("acp.copilotTaskInput", base::JsonField("agent_type", &T::agent_type),
                            base::JsonField("description", &T::description), base::JsonField("mode", &T::mode),
                            base::JsonField("name", &T::name), base::JsonField("prompt", &T::prompt));
  }
};

}  // namespace kelvara::acp
