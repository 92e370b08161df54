/*
 * Checks the usage records and returns the first rule a record breaks as a typed error.
 * SubagentUsage and ModelUsage test their own fields first, then hand a set cost to
 * SubagentUsageCost::Validate, whose error passes up unchanged. RunningUsage instead wraps its
 * model's error in its own type. The rest serves the JSON side: tables that give each key a
 * meaning, and the reading of a cost's unit.
 */
#include "runnerproto/usage.h"

#include <cmath>
#include <initializer_list>

#include "runnerproto/validation_errors.h"
#include "runnerproto/wire_text.h"

namespace kelvara::runnerproto {

namespace {

// An unset count is skipped, so "not reported" never counts as negative; zero passes too. Given
// unset, 0 and -1, it returns true at the third.
bool AnyNegative(std::initializer_list<const std::optional<WireInt64>*> counts) {
  for (const std::optional<WireInt64>* n : counts) {
    if (n->has_value() && (*n)->value < 0) return true;
  }
  return false;
}

}  // namespace

base::Status SubagentUsageCost::Validate() const {
  // The isfinite test is needed because NaN < 0 and infinity < 0 are both false, so the second
  // test alone would let them through.
  if (!std::isfinite(amount) || amount < 0) {
    return base::Unexpected(
        MakeInvalidSubagentUsageError("the cost is not a finite amount of zero or more"));
  }
  if (unit.value.empty()) {
    return base::Unexpected(MakeInvalidSubagentUsageError("the cost names no unit"));
  }
  if (!IsPlainText(unit.value)) {
    return base::Unexpected(MakeInvalidSubagentUsageError("the cost's unit is not plain text"));
  }
  // Comes after the plain-text check, so malformed text is refused before its characters are
  // counted. The limit is inclusive: 64 characters pass, 65 fail.
  if (CharacterCount(unit.value) > SubagentUsageUnit::WireTextMaxLength()) {
    return base::Unexpected(MakeInvalidSubagentUsageError(
        "the cost's unit is longer than " + std::to_string(SubagentUsageUnit::WireTextMaxLength()) +
        " characters"));
  }
  return base::Ok();
}

base::Status SubagentUsage::Validate() const {
  if (input_tokens < 0 || output_tokens < 0) {
    return base::Unexpected(MakeInvalidSubagentUsageError("a token count is negative"));
  }
  // Reached only with valid token counts, so a record with a negative count and a bad cost reports
  // the count.
  if (cost.has_value()) return cost->Validate();
  return base::Ok();
}

base::Status ModelUsage::Validate() const {
  // Returns the model's error as it is, so callers can still match InvalidNativeModelIDError. The
  // model is required here, unlike in RunningUsage.
  KV_RETURN_IF_ERROR(model.Validate());
  // The match is exact, so a role left empty is refused as well. A new role constant must be added
  // to this condition.
  if (role != kModelUsageMain && role != kModelUsageSubAgent && role != kModelUsageMixed &&
      role != kModelUsageOther) {
    return base::Unexpected(MakeInvalidModelUsageError("the role is not declared"));
  }
  if (AnyNegative({&input_tokens, &cache_read_tokens, &cache_write_tokens,
                   &cache_write_1h_tokens, &output_tokens, &reasoning_tokens})) {
    return base::Unexpected(MakeInvalidModelUsageError("a token count is negative"));
  }
  // Kept apart from the token counts so that it gets its own message.
  if (AnyNegative({&cache_lifetime_seconds})) {
    return base::Unexpected(MakeInvalidModelUsageError("the cache lifetime is negative"));
  }
  if (cost.has_value()) return cost->Validate();
  return base::Ok();
}

base::Status RunningUsage::Validate() const {
  if (calls.value < 1) return base::Unexpected(MakeInvalidRunningUsageError("it counts no call"));
  if (AnyNegative({&input_tokens, &cache_read_tokens, &cache_write_tokens, &output_tokens})) {
    return base::Unexpected(MakeInvalidRunningUsageError("a token count is negative"));
  }
  // An empty model is allowed and skips the check. Otherwise only the text of the model's error
  // survives, as the reason of an InvalidRunningUsageError.
  if (!model.empty()) {
    if (auto st = model.Validate(); !st.has_value()) {
      return base::Unexpected(MakeInvalidRunningUsageError(st.error().Text()));
    }
  }
  return base::Ok();
}

// The keys must match the names in JsonFields, including the camel-case one. The map is built on
// the first call, and its views point at string literals, so they stay valid.
const std::map<std::string_view, std::string_view>& ModelUsage::WireFieldMeanings() {
  static const std::map<std::string_view, std::string_view> meanings = {
      {"model", "the model, as the agent or provider named it"},
      {"role", "the part the model played: main, sub_agent, mixed or other"},
      {"input_tokens", "input tokens; absent when not reported"},
      {"cache_read_tokens", "tokens read from the prompt cache; absent when not reported"},
      {"cache_write_tokens", "tokens written to the prompt cache; absent when not reported"},
      {"cache_write_1h_tokens", "cache writes with a one-hour lifetime; absent when not reported"},
      {"output_tokens", "output tokens; absent when not reported"},
      {"reasoning_tokens", "reasoning tokens; absent when not reported"},
      {"cacheLifetimeSeconds", "lifetime of the cache writes in seconds"},
      {"cost", "cost of this model's usage"},
  };
  return meanings;
}

// Must be kept in step with RunningUsage::JsonFields, whose keys are a smaller set than those of
// ModelUsage plus "calls".
const std::map<std::string_view, std::string_view>& RunningUsage::WireFieldMeanings() {
  static const std::map<std::string_view, std::string_view> meanings = {
      {"calls", "number of model calls so far, at least 1"},
      {"input_tokens", "input tokens so far; absent when not reported"},
      {"cache_read_tokens", "tokens read from the prompt cache so far; absent when not reported"},
      {"cache_write_tokens", "tokens written to the prompt cache so far; absent when not reported"},
      {"output_tokens", "output tokens so far; absent when not reported"},
      {"model", "the model the usage refers to"},
  };
  return meanings;
}

}  // namespace kelvara::runnerproto

namespace kelvara::base {

Status JsonCodec<runnerproto::SubagentUsageUnit>::Read(JsonNodeRef v,
                                                       runnerproto::SubagentUsageUnit& out) {
  return runnerproto::ReadWireText(v, out.value, kGoName);
}

}  // namespace kelvara::base

namespace kelvara::runnerproto {

KV_JSON_DEFINE(SubagentUsageCost);
KV_JSON_DEFINE(SubagentUsage);
KV_JSON_DEFINE(ModelUsage);
KV_JSON_DEFINE(RunningUsage);

}  // namespace kelvara::runnerproto
