// Token usage and cost records of a turn: per model, running totals, and
// the usage of a sub-agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/native_model_id.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

// The unit of a cost (a currency, credits, ...): plain text of at most 64
// characters (checked by SubagentUsageCost::Validate, not when read).
struct SubagentUsageUnit {
  std::string value;

  SubagentUsageUnit() = default;
  SubagentUsageUnit(std::string v) : value(std::move(v)) {}
  SubagentUsageUnit(const char* v) : value(v) {}
  bool empty() const { return value.empty(); }
  bool operator==(const SubagentUsageUnit&) const = default;

  static constexpr std::size_t WireTextMaxLength() { return 64; }
};
KV_GO_TYPE_NAME(SubagentUsageUnit, "runnerproto.SubagentUsageUnit");

// A cost: an amount in a unit.
struct SubagentUsageCost {
  double amount = 0;
  SubagentUsageUnit unit;

  bool operator==(const SubagentUsageCost&) const = default;

  // Nothing, or an InvalidSubagentUsageError ("invalid sub-agent usage: the
  // cost is not a finite amount of zero or more", "... the cost names no
  // unit", "... the cost's unit is not plain text", "... the cost's unit is
  // longer than 64 characters").
  base::Status Validate() const;

  static constexpr auto JsonFields() {
    using T = SubagentUsageCost;
    return base::JsonRecord("runnerproto.SubagentUsageCost",
                            base::JsonField("amount", &T::amount),
                            base::JsonField("unit", &T::unit));
  }
};
KV_JSON_DECLARE(SubagentUsageCost);

// The usage of a sub-agent. Its token counts travel as bare JSON numbers.
struct SubagentUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<SubagentUsageCost> cost;

  bool operator==(const SubagentUsage&) const = default;

  // Nothing, or an InvalidSubagentUsageError ("invalid sub-agent usage: a
  // token count is negative", or the cost's error).
  base::Status Validate() const;

  static constexpr auto JsonFields() {
    using T = SubagentUsage;
    return base::JsonRecord("runnerproto.SubagentUsage",
                            base::JsonField("input_tokens", &T::input_tokens),
                            base::JsonField("output_tokens", &T::output_tokens),
                            base::JsonField("cost", &T::cost, base::kNullable));
  }
};
KV_JSON_DECLARE(SubagentUsage);

// The part a model played in a turn. Kept as text so that Validate can
// refuse an undeclared word.
using ModelUsageRole = std::string;
inline constexpr std::string_view kModelUsageMain = "main";
inline constexpr std::string_view kModelUsageSubAgent = "sub_agent";
inline constexpr std::string_view kModelUsageMixed = "mixed";
inline constexpr std::string_view kModelUsageOther = "other";

// The usage of one model in a turn. An unset count was not reported.
// Encoding fails when `model` is not a valid NativeModelID (empty
// included).
struct ModelUsage {
  NativeModelID model;
  ModelUsageRole role;
  std::optional<WireInt64> input_tokens;
  std::optional<WireInt64> cache_read_tokens;
  std::optional<WireInt64> cache_write_tokens;
  std::optional<WireInt64> cache_write_1h_tokens;
  std::optional<WireInt64> output_tokens;
  std::optional<WireInt64> reasoning_tokens;
  std::optional<WireInt64> cache_lifetime_seconds;
  std::optional<SubagentUsageCost> cost;

  bool operator==(const ModelUsage&) const = default;

  // Nothing, the model's InvalidNativeModelIDError, the cost's
  // InvalidSubagentUsageError, or an InvalidModelUsageError ("invalid model
  // usage: the role is not declared", "... a token count is negative",
  // "... the cache lifetime is negative").
  base::Status Validate() const;

  // Each JSON key and a one-line meaning.
  static const std::map<std::string_view, std::string_view>& WireFieldMeanings();

  static constexpr auto JsonFields() {
    using T = ModelUsage;
    return base::JsonRecord(
        "runnerproto.ModelUsage", base::JsonField("model", &T::model),
        base::JsonField("role", &T::role),
        base::JsonField("input_tokens", &T::input_tokens, base::kNullable),
        base::JsonField("cache_read_tokens", &T::cache_read_tokens, base::kNullable),
        base::JsonField("cache_write_tokens", &T::cache_write_tokens, base::kNullable),
        base::JsonField("cache_write_1h_tokens", &T::cache_write_1h_tokens, base::kNullable),
        base::JsonField("output_tokens", &T::output_tokens, base::kNullable),
        base::JsonField("reasoning_tokens", &T::reasoning_tokens, base::kNullable),
        // The one camel-case key of the usage records.
        base::JsonField("cacheLifetimeSeconds", &T::cache_lifetime_seconds, base::kNullable),
        base::JsonField("cost", &T::cost, base::kNullable));
  }
};
KV_JSON_DECLARE(ModelUsage);

// The usage of a turn so far: the number of model calls and the token
// counts where reported.
struct RunningUsage {
  WireInt64 calls;
  std::optional<WireInt64> input_tokens;
  std::optional<WireInt64> cache_read_tokens;
  std::optional<WireInt64> cache_write_tokens;
  std::optional<WireInt64> output_tokens;
  NativeModelID model;

  bool operator==(const RunningUsage&) const = default;

  // Nothing, or an InvalidRunningUsageError ("invalid running usage: it
  // counts no call", "... a token count is negative", or "invalid running
  // usage: " followed by the model's whole error text).
  base::Status Validate() const;

  // Each JSON key and a one-line meaning.
  static const std::map<std::string_view, std::string_view>& WireFieldMeanings();

  static constexpr auto JsonFields() {
    using T = RunningUsage;
    return base::JsonRecord(
        "runnerproto.RunningUsage", base::JsonField("calls", &T::calls),
        base::JsonField("input_tokens", &T::input_tokens, base::kNullable),
        base::JsonField("cache_read_tokens", &T::cache_read_tokens, base::kNullable),
        base::JsonField("cache_write_tokens", &T::cache_write_tokens, base::kNullable),
        base::JsonField("output_tokens", &T::output_tokens, base::kNullable),
        base::JsonField("model", &T::model, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(RunningUsage);

}  // namespace kelvara::runnerproto

namespace kelvara::base {

// A unit travels as a plain JSON string.
template <>
struct JsonCodec<runnerproto::SubagentUsageUnit> {
  static constexpr std::string_view kGoName = "runnerproto.SubagentUsageUnit";
  static Status Write(JsonWriter& w, const runnerproto::SubagentUsageUnit& v) {
    w.String(v.value);
    return Ok();
  }
  static Status Read(JsonNodeRef v, runnerproto::SubagentUsageUnit& out);
  static bool IsEmpty(const runnerproto::SubagentUsageUnit& v) { return v.value.empty(); }
};

}  // namespace kelvara::base
