// What a running turn streams to the engine ("turn/update"): the event
// record, its delivery timing and the tool-call content it carries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/go_type_name.h"
#include "base/json.h"
#include "base/time.h"
#include "runnerproto/compaction.h"
#include "runnerproto/native_model_id.h"
#include "runnerproto/rate_limit.h"
#include "runnerproto/usage.h"
#include "runnerproto/wire_error.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

// What a turn event reports. Kept as text, as the engine reads it.
using EventType = std::string;
inline constexpr std::string_view kEventToken = "token";
inline constexpr std::string_view kEventThinking = "thinking";
inline constexpr std::string_view kEventToolCall = "tool_call";
inline constexpr std::string_view kEventToolUpdate = "tool_update";
inline constexpr std::string_view kEventToolResult = "tool_result";
inline constexpr std::string_view kEventPlan = "plan";
inline constexpr std::string_view kEventModeChange = "mode_change";
inline constexpr std::string_view kEventCompaction = "compaction";
inline constexpr std::string_view kEventUsageUpdate = "usage_update";
inline constexpr std::string_view kEventError = "error";
// The turn's agent session was replaced by a new one.
inline constexpr std::string_view kEventSessionReplaced = "session_replaced";
// Recorded once for each callback the turn makes to the engine, before the
// callback is first sent.
inline constexpr std::string_view kEventResponseBoundary = "response_boundary";

// When an event was created and sent, filled by the turn outbox at each
// send. Times are Unix milliseconds; durations milliseconds.
struct TurnTiming {
  WireInt64 created_at_unix_ms;
  WireInt64 sent_at_unix_ms;
  double queued_duration_ms = 0;
  WireInt64 delivery_attempt;  // 1 for the first send
  // Only on "token" and "thinking" events: from the moment the turn's
  // previous answer output settled to this event's creation, never negative.
  std::optional<double> provider_gap_ms;

  bool operator==(const TurnTiming&) const = default;

  static constexpr auto JsonFields() {
    using T = TurnTiming;
    return base::JsonRecord(
        "runnerproto.TurnTiming", base::JsonField("created_at_unix_ms", &T::created_at_unix_ms),
        base::JsonField("sent_at_unix_ms", &T::sent_at_unix_ms),
        base::JsonField("queued_duration_ms", &T::queued_duration_ms),
        base::JsonField("delivery_attempt", &T::delivery_attempt),
        base::JsonField("provider_gap_ms", &T::provider_gap_ms, base::kNullable));
  }
};
KV_JSON_DECLARE(TurnTiming);

// One item of a tool call's content as the agent sent it: content, a
// change to `path` (the two sides of the text) or a terminal.
struct ToolContentBlock {
  std::string type;  // "content", "terminal", ...
  base::RawJSON content;
  std::string path;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  std::string terminal_id;
  std::optional<std::int64_t> exit_code;

  bool operator==(const ToolContentBlock&) const = default;

  static constexpr auto JsonFields() {
    using T = ToolContentBlock;
    return base::JsonRecord("runnerproto.ToolContentBlock", base::JsonField("type", &T::type),
                            base::JsonField("content", &T::content, base::kOmitEmpty),
                            base::JsonField("path", &T::path, base::kOmitEmpty),
                            base::JsonField("old_text", &T::old_text, base::kNullable),
                            base::JsonField("new_text", &T::new_text, base::kNullable),
                            base::JsonField("terminal_id", &T::terminal_id, base::kOmitEmpty),
                            base::JsonField("exit_code", &T::exit_code, base::kNullable));
  }
};
KV_JSON_DECLARE(ToolContentBlock);

// A position in a text file.
struct ToolTextPosition {
  std::int64_t line = 0;
  std::int64_t character = 0;

  bool operator==(const ToolTextPosition&) const = default;

  static constexpr auto JsonFields() {
    using T = ToolTextPosition;
    return base::JsonRecord("runnerproto.ToolTextPosition", base::JsonField("line", &T::line),
                            base::JsonField("character", &T::character));
  }
};
KV_JSON_DECLARE(ToolTextPosition);

// A span of a text file, from `start` to `end`.
struct ToolTextRange {
  ToolTextPosition start;
  ToolTextPosition end;

  bool operator==(const ToolTextRange&) const = default;

  static constexpr auto JsonFields() {
    using T = ToolTextRange;
    return base::JsonRecord("runnerproto.ToolTextRange", base::JsonField("start", &T::start),
                            base::JsonField("end", &T::end));
  }
};
KV_JSON_DECLARE(ToolTextRange);

// A file a tool call touches, and where in it.
struct ToolLocationBlock {
  std::string path;
  std::optional<ToolTextRange> range;

  bool operator==(const ToolLocationBlock&) const = default;

  static constexpr auto JsonFields() {
    using T = ToolLocationBlock;
    return base::JsonRecord("runnerproto.ToolLocationBlock", base::JsonField("path", &T::path),
                            base::JsonField("range", &T::range, base::kNullable));
  }
};
KV_JSON_DECLARE(ToolLocationBlock);

// One entry of the agent's plan, as the agent reported it.
struct PlanEntry {
  std::string content;
  std::string priority;
  std::string status;

  bool operator==(const PlanEntry&) const = default;

  static constexpr auto JsonFields() {
    using T = PlanEntry;
    return base::JsonRecord("runnerproto.PlanEntry", base::JsonField("content", &T::content),
                            base::JsonField("priority", &T::priority, base::kOmitEmpty),
                            base::JsonField("status", &T::status, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(PlanEntry);

// One event of a running turn. Which keys an event carries depends on its
// type (see the kEvent* words). The turn outbox numbers it (`seq` 1 for
// the first of the turn) and fills `timing` at each send. Encoding fails
// when `model` or `tool_subagent_model` is set but invalid.
struct TurnEvent {
  static constexpr std::string_view kMessageType = "runnerproto.TurnEvent";

  std::optional<TurnTiming> timing;
  std::string turn_id;
  WireInt64 seq;
  EventType type;
  std::string token;
  std::string thinking;
  std::string error;
  std::optional<WireError> wire_error;
  std::string tool_call_id;
  std::string tool_name;
  base::RawJSON tool_input;
  std::string tool_result;
  std::string tool_error;
  std::string tool_title;
  std::string tool_kind;
  std::string tool_status;
  bool tool_input_set = false;  // tells an empty input from none
  WireInt64 tool_started_at_ms;  // Unix milliseconds
  std::vector<ToolContentBlock> tool_content;
  std::optional<std::map<std::string, base::RawJSON>> tool_structured_content;
  std::optional<std::vector<ToolLocationBlock>> tool_locations;
  bool tool_locations_null = false;  // the agent sent the locations as null
  std::string tool_parent_call_id;
  NativeModelID tool_subagent_model;
  std::optional<SubagentUsage> tool_subagent_usage;
  std::string mode_id;
  std::string title;
  std::vector<PlanEntry> plan;
  std::optional<WireInt64> context_used;
  std::optional<WireInt64> context_size;
  double total_cost = 0;
  bool has_total_cost = false;  // total_cost is meaningful, zero included
  std::string cost_currency;
  bool cost_partial = false;
  std::optional<RateLimit> rate_limit;
  std::optional<RunningUsage> running_usage;
  std::optional<Compaction> compaction;
  NativeModelID model;

  // When the event was created; kept locally, never sent. Zero until the
  // outbox records the event.
  base::Time created_at;

  // Each JSON key and a one-line meaning.
  static const std::map<std::string_view, std::string_view>& WireFieldMeanings();

  static constexpr auto JsonFields() {
    using T = TurnEvent;
    return base::JsonRecord(
        "runnerproto.TurnEvent", base::JsonField("timing", &T::timing, base::kNullable),
        base::JsonField("turn_id", &T::turn_id), base::JsonField("seq", &T::seq),
        base::JsonField("type", &T::type),
        base::JsonField("token", &T::token, base::kOmitEmpty),
        base::JsonField("thinking", &T::thinking, base::kOmitEmpty),
        base::JsonField("error", &T::error, base::kOmitEmpty),
        base::JsonField("wire_error", &T::wire_error, base::kNullable),
        base::JsonField("tool_call_id", &T::tool_call_id, base::kOmitEmpty),
        base::JsonField("tool_name", &T::tool_name, base::kOmitEmpty),
        base::JsonField("tool_input", &T::tool_input, base::kOmitEmpty),
        base::JsonField("tool_result", &T::tool_result, base::kOmitEmpty),
        base::JsonField("tool_error", &T::tool_error, base::kOmitEmpty),
        base::JsonField("tool_title", &T::tool_title, base::kOmitEmpty),
        base::JsonField("tool_kind", &T::tool_kind, base::kOmitEmpty),
        base::JsonField("tool_status", &T::tool_status, base::kOmitEmpty),
        base::JsonField("tool_input_set", &T::tool_input_set, base::kOmitEmpty),
        base::JsonField("tool_started_at_ms", &T::tool_started_at_ms, base::kOmitEmpty),
        base::JsonField("tool_content", &T::tool_content, base::kOmitEmpty),
        base::JsonField("tool_structured_content", &T::tool_structured_content,
                        base::kNullable),
        base::JsonField("tool_locations", &T::tool_locations, base::kNullable),
        base::JsonField("tool_locations_null", &T::tool_locations_null, base::kOmitEmpty),
        base::JsonField("tool_parent_call_id", &T::tool_parent_call_id, base::kOmitEmpty),
        base::JsonField("tool_subagent_model", &T::tool_subagent_model, base::kOmitEmpty),
        base::JsonField("tool_subagent_usage", &T::tool_subagent_usage, base::kNullable),
        base::JsonField("mode_id", &T::mode_id, base::kOmitEmpty),
        base::JsonField("title", &T::title, base::kOmitEmpty),
        base::JsonField("plan", &T::plan, base::kOmitEmpty),
        base::JsonField("context_used", &T::context_used, base::kNullable),
        base::JsonField("context_size", &T::context_size, base::kNullable),
        base::JsonField("total_cost", &T::total_cost, base::kOmitEmpty),
        base::JsonField("has_total_cost", &T::has_total_cost, base::kOmitEmpty),
        base::JsonField("cost_currency", &T::cost_currency, base::kOmitEmpty),
        base::JsonField("cost_partial", &T::cost_partial, base::kOmitEmpty),
        base::JsonField("rate_limit", &T::rate_limit, base::kNullable),
        base::JsonField("running_usage", &T::running_usage, base::kNullable),
        base::JsonField("compaction", &T::compaction, base::kNullable),
        base::JsonField("model", &T::model, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(TurnEvent);

}  // namespace kelvara::runnerproto
