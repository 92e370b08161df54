// The end of a turn ("turn/lifecycle"): its status, token totals and
// failure.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/usage.h"
#include "runnerproto/wire_error.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

// How a turn ended.
inline constexpr std::string_view kTurnCompleted = "completed";
inline constexpr std::string_view kTurnFailed = "failed";
inline constexpr std::string_view kTurnCancelled = "cancelled";

// Why a turn's usage may be incomplete.
using UsageIncompleteReason = std::string;
inline constexpr std::string_view kUsageSourceReportedIncomplete = "source_reported_incomplete";
inline constexpr std::string_view kUsageCallsShortOfTotal = "calls_short_of_total";
inline constexpr std::string_view kUsageCacheUnreported = "cache_unreported";
inline constexpr std::string_view kUsageReasoningUnreported = "reasoning_unreported";
inline constexpr std::string_view kUsageSubagentUsageUnreported = "subagent_usage_unreported";

// The canonical order: producers emit each reason at most once, in this
// order.
inline constexpr std::array<std::string_view, 5> kUsageIncompleteReasons = {
    kUsageSourceReportedIncomplete, kUsageCallsShortOfTotal, kUsageCacheUnreported,
    kUsageReasoningUnreported, kUsageSubagentUsageUnreported};

// The one closing message of a turn. "input_tokens" and "output_tokens"
// are the only token counts that travel as bare JSON numbers; every other
// count is a digit string.
struct TurnLifecycle {
  static constexpr std::string_view kMessageType = "runnerproto.TurnLifecycle";

  std::optional<WireInt64> execution_duration_ms;
  std::string turn_id;
  std::string status;  // kTurnCompleted, kTurnFailed or kTurnCancelled
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<WireInt64> cache_read_tokens;
  std::optional<WireInt64> cache_write_tokens;
  std::optional<WireInt64> reasoning_tokens;
  std::optional<WireInt64> cache_write_1h_tokens;
  std::vector<ModelUsage> usage_by_model;
  std::vector<UsageIncompleteReason> incomplete_reasons;
  std::string process_id;  // the agent process that ran the turn
  std::string error;
  std::optional<WireError> wire_error;

  // Each JSON key and a one-line meaning.
  static const std::map<std::string_view, std::string_view>& WireFieldMeanings();

  static constexpr auto JsonFields() {
    using T = TurnLifecycle;
    return base::JsonRecord(
        "runnerproto.TurnLifecycle",
        base::JsonField("execution_duration_ms", &T::execution_duration_ms, base::kNullable),
        base::JsonField("turn_id", &T::turn_id), base::JsonField("status", &T::status),
        base::JsonField("input_tokens", &T::input_tokens, base::kNullable),
        base::JsonField("output_tokens", &T::output_tokens, base::kNullable),
        base::JsonField("cache_read_tokens", &T::cache_read_tokens, base::kNullable),
        base::JsonField("cache_write_tokens", &T::cache_write_tokens, base::kNullable),
        base::JsonField("reasoning_tokens", &T::reasoning_tokens, base::kNullable),
        base::JsonField("cache_write_1h_tokens", &T::cache_write_1h_tokens, base::kNullable),
        base::JsonField("usage_by_model", &T::usage_by_model, base::kOmitEmpty),
        base::JsonField("incomplete_reasons", &T::incomplete_reasons, base::kOmitEmpty),
        base::JsonField("process_id", &T::process_id, base::kOmitEmpty),
        base::JsonField("error", &T::error, base::kOmitEmpty),
        base::JsonField("wire_error", &T::wire_error, base::kNullable));
  }
};
KV_JSON_DECLARE(TurnLifecycle);

}  // namespace kelvara::runnerproto
