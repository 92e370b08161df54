/*
 * Converts what an ACP agent reports about token usage, cost, rate limits and compaction into the
 * runner's wire types. Most converters copy field by field and then let the wire type's Validate
 * decide; a refused report is logged under a failure code with the turn's id and left out, so bad
 * figures never fail the turn. Counts that the agent did not give stay absent instead of turning
 * into zero. ApplyTurnUsage differs in that it writes into an existing lifecycle, using the list
 * converters for its parts. Nothing is kept between calls.
 */
#include "runnertool/acpexec/usage_conversion.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/time.h"
#include "logging/logger.h"

namespace kelvara::acpexec {

namespace {

// The failure codes tell in the log which kind of report was refused.
constexpr std::string_view kUsageModelRefused = "acp_usage_model_refused";
constexpr std::string_view kUsageByModelRefused = "acp_usage_by_model_refused";
constexpr std::string_view kUsageReasonRefused = "acp_usage_reason_refused";
constexpr std::string_view kCompactionRefused = "acp_compaction_refused";
constexpr std::string_view kRateLimitRefused = "acp_rate_limit_refused";
constexpr std::string_view kSubagentUsageRefused = "acp_subagent_usage_refused";

// The years 1 to 9999, in seconds since the Unix epoch.
constexpr double kFirstWireSecond = -62135596800.0;
// Exclusive: a time of exactly this second is already refused.
constexpr double kEndWireSecond = 253402300800.0;

// Keeps "not reported" apart from a reported 0.
template <typename T>
std::optional<runnerproto::WireInt64> Wire(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return runnerproto::WireInt64(*v);
}

std::optional<runnerproto::SubagentUsageCost> WireCost(const std::optional<acp::SubagentCost>& cost) {
  if (!cost) return std::nullopt;
  return runnerproto::SubagentUsageCost{cost->amount, cost->unit};
}

// A reset time in seconds since the epoch, when it is within the wire's years.
std::optional<base::Time> WireResetTime(double seconds) {
  // The finite check is needed for NaN, which compares false with both bounds and would slip
  // through. The bounds also keep the cast to a 64-bit integer below within its range.
  if (!std::isfinite(seconds) || seconds < kFirstWireSecond || seconds >= kEndWireSecond) return std::nullopt;
  // Rounding down instead of towards zero keeps the nanoseconds from being negative before 1970:
  // -1.25 gives -2 whole seconds and 750000000 ns.
  const double whole = std::floor(seconds);
  const auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  return base::Time::FromUnix(static_cast<std::int64_t>(whole), nanos);
}

}  // namespace

void UsageUnmapped(std::string_view turn_id, std::string_view failure_code, std::string_view reason) {
  acp::LogUsageUnmapped(logging::Default(), turn_id, failure_code, reason);
}

runnerproto::NativeModelID WireModel(std::string_view turn_id, std::string_view failure_code,
                                     std::string_view model) {
  // An empty name means that the agent named no model, which is no failure and isn't logged.
  if (model.empty()) return {};
  runnerproto::NativeModelID id{std::string(model)};
  // Only the name is lost. The caller gets an empty id and can still send the rest of its report.
  if (auto ok = id.Validate(); !ok) {
    UsageUnmapped(turn_id, failure_code, ok.error().Text());
    return {};
  }
  return id;
}

std::optional<std::vector<runnerproto::ModelUsage>> WireModelUsage(
    std::string_view turn_id, const std::vector<acp::ModelUsage>& usages) {
  // An empty list gives the same nullopt as a refused one; only the log tells them apart.
  if (usages.empty()) return std::nullopt;
  std::vector<runnerproto::ModelUsage> out;
  out.reserve(usages.size());
  for (const acp::ModelUsage& u : usages) {
    runnerproto::ModelUsage w;
    w.model = runnerproto::NativeModelID{u.model};
    w.role = u.role;
    w.input_tokens = Wire(u.input_tokens);
    w.cache_read_tokens = Wire(u.cache_read_tokens);
    w.cache_write_tokens = Wire(u.cache_write_tokens);
    w.cache_write_1h_tokens = Wire(u.cache_write_1h_tokens);
    w.cache_lifetime_seconds = Wire(u.cache_lifetime_seconds);
    w.output_tokens = Wire(u.output_tokens);
    w.reasoning_tokens = Wire(u.reasoning_tokens);
    w.cost = WireCost(u.cost);
    // One bad entry drops the whole list, as a partial breakdown would look complete. If the
    // second of three is refused, the first is discarded and the third isn't looked at.
    if (auto ok = w.Validate(); !ok) {
      UsageUnmapped(turn_id, kUsageByModelRefused, ok.error().Text());
      return std::nullopt;
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<runnerproto::UsageIncompleteReason> WireIncompleteReasons(
    std::string_view turn_id, const std::vector<std::string>& reasons) {
  // The set removes repeats, so a reason given twice is sent, or logged, once.
  const std::set<std::string, std::less<>> present(reasons.begin(), reasons.end());
  std::vector<runnerproto::UsageIncompleteReason> out;
  // Walking the declared list gives its order, whatever order the agent used: with A before B
  // declared, the input B, A, B becomes A, B.
  for (std::string_view declared : runnerproto::kUsageIncompleteReasons) {
    if (present.contains(declared)) out.emplace_back(declared);
  }
  for (const std::string& reason : present) {
    const bool declared = std::ranges::find(runnerproto::kUsageIncompleteReasons, reason) !=
                          runnerproto::kUsageIncompleteReasons.end();
    // The log entry has a fixed text and doesn't quote the undeclared reason. The declared ones
    // are still sent.
    if (!declared) UsageUnmapped(turn_id, kUsageReasonRefused, "usage reason is not declared");
  }
  return out;
}

void ApplyTurnUsage(std::string_view turn_id, runnerproto::TurnLifecycle& lifecycle,
                    const std::optional<acp::TurnUsageEvent>& usage) {
  // Without a report the lifecycle keeps whatever it already holds.
  if (!usage) return;
  lifecycle.input_tokens = usage->input_tokens;
  lifecycle.output_tokens = usage->output_tokens;
  lifecycle.cache_read_tokens = Wire(usage->cache_read_tokens);
  lifecycle.cache_write_tokens = Wire(usage->cache_write_tokens);
  lifecycle.cache_write_1h_tokens = Wire(usage->cache_write_1h_tokens);
  lifecycle.reasoning_tokens = Wire(usage->reasoning_tokens);
  // A refused breakdown becomes an empty list, while the totals set above are kept.
  lifecycle.usage_by_model = WireModelUsage(turn_id, usage->by_model).value_or(std::vector<runnerproto::ModelUsage>{});
  lifecycle.incomplete_reasons = WireIncompleteReasons(turn_id, usage->incomplete_reasons);
}

std::optional<runnerproto::RunningUsage> WireRunningUsage(std::string_view turn_id,
                                                          const std::optional<acp::RunningUsage>& usage) {
  if (!usage) return std::nullopt;
  runnerproto::RunningUsage w;
  // A model name that is refused here is left empty, and the counts may still pass the check
  // below.
  w.model = WireModel(turn_id, kUsageModelRefused, usage->model);
  w.calls = usage->calls;
  w.input_tokens = Wire(usage->input_tokens);
  w.cache_read_tokens = Wire(usage->cache_read_tokens);
  w.cache_write_tokens = Wire(usage->cache_write_tokens);
  w.output_tokens = Wire(usage->output_tokens);
  if (auto ok = w.Validate(); !ok) {
    UsageUnmapped(turn_id, kUsageByModelRefused, ok.error().Text());
    return std::nullopt;
  }
  return w;
}

std::optional<runnerproto::RateLimit> WireRateLimit(std::string_view turn_id,
                                                    const std::optional<acp::RateLimitReport>& report) {
  if (!report) return std::nullopt;
  runnerproto::RateLimit w;
  w.window = runnerproto::RateLimitWindow{report->rate_limit_type};
  w.status = report->status;
  w.overage_status = report->overage_status;
  w.using_overage = report->is_using_overage;
  if (report->utilization) {
    const double u = *report->utilization;
    // The agent gives a fraction. A value outside 0 to 1 drops the whole report instead of being
    // clamped.
    if (!std::isfinite(u) || u < 0 || u > 1) {
      UsageUnmapped(turn_id, kRateLimitRefused, "utilization must be finite and from 0 to 1");
      return std::nullopt;
    }
    // Turns the fraction into a percentage with two decimals: 0.12344 becomes 1234.4, is rounded
    // to 1234 and gives 12.34.
    w.used_percent = std::round(u * 10000) / 100;
  }
  // Both reset times go through the same steps by pointer. One that is absent stays unset, but one
  // out of range drops the whole report, even if the other is good.
  for (auto [from, to] : {std::pair{&report->resets_at, &w.resets_at},
                          std::pair{&report->overage_resets_at, &w.overage_resets_at}}) {
    if (!*from) continue;
    *to = WireResetTime(**from);
    if (!*to) {
      UsageUnmapped(turn_id, kRateLimitRefused, "reset time is outside the wire's range");
      return std::nullopt;
    }
  }
  if (auto ok = w.Validate(); !ok) {
    UsageUnmapped(turn_id, kRateLimitRefused, ok.error().Text());
    return std::nullopt;
  }
  return w;
}

std::optional<runnerproto::Compaction> WireCompaction(std::string_view turn_id,
                                                      const std::optional<acp::CompactionEvent>& compaction) {
  // A missing report is logged here, unlike in the other converters, because nullopt also stands
  // for one that could not be read.
  if (!compaction) {
    UsageUnmapped(turn_id, kCompactionRefused, "compaction report is missing or malformed");
    return std::nullopt;
  }
  runnerproto::Compaction w;
  w.id = compaction->id;
  w.status = compaction->status;
  w.tokens_before = Wire(compaction->tokens_before);
  w.tokens_after = Wire(compaction->tokens_after);
  if (auto ok = w.Validate(); !ok) {
    UsageUnmapped(turn_id, kCompactionRefused, ok.error().Text());
    return std::nullopt;
  }
  return w;
}

std::optional<runnerproto::SubagentUsage> WireSubagentUsage(std::string_view turn_id,
                                                            const std::optional<acp::SubagentUsage>& usage) {
  if (!usage) return std::nullopt;
  runnerproto::SubagentUsage w;
  w.input_tokens = usage->input_tokens;
  w.output_tokens = usage->output_tokens;
  w.cost = WireCost(usage->cost);
  // Counts and cost are judged together, so a refused cost takes the token counts with it.
  if (auto ok = w.Validate(); !ok) {
    UsageUnmapped(turn_id, kSubagentUsageRefused, ok.error().Text());
    return std::nullopt;
  }
  return w;
}

}  // namespace kelvara::acpexec
