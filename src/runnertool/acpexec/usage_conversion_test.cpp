/*
 * Hand-built agent records go through each converter, and the tests check both the wire value that
 * comes back and the warnings logged on the way. A CapturedLog created before the call collects
 * them, and Values reads one field from the entries with the kUnmapped message, so a test sees
 * which refusal happened and how often. Two outcomes are kept apart: a record refused as a whole,
 * and a record that survives with only its bad part left out.
 */
#include "runnertool/acpexec/usage_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runnertool/acpexec/acpexec_testing.h"

namespace kelvara::acpexec {
namespace {

using testing::CapturedLog;

constexpr std::string_view kUnmapped = "usage could not be fully mapped";

// Utilization is a fraction from 0 to 1, while the wire carries a percent rounded to hundredths.
// Out-of-range values refuse the whole report instead of being clamped.
TEST(WireRateLimitTest, UtilizationBecomesAPercentWithTwoDecimals) {
  struct Case {
    double utilization;
    std::optional<double> want;  // none: refused
  };
  // 0.123456 is 12.3456 percent and rounds to 12.35. The pair 0.000049 and 0.00005 sits around
  // half a hundredth: 0.0049 percent falls to 0, while 0.005 percent rises to 0.01.
  const Case cases[] = {
      {0.123456, 12.35}, {1.0, 100}, {0, 0}, {0.000049, 0}, {0.00005, 0.01},
      {1.01, std::nullopt}, {-0.1, std::nullopt}, {std::nan(""), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh log for each case keeps an earlier refusal out of the exact comparisons below.
    CapturedLog log;
    acp::RateLimitReport r;
    r.status = "allowed";
    r.utilization = c.utilization;
    auto w = WireRateLimit("t", r);
    if (!c.want) {
      EXPECT_FALSE(w.has_value()) << c.utilization;
      EXPECT_EQ(log.Values(kUnmapped, "reason"),
                std::vector<std::string>{"utilization must be finite and from 0 to 1"});
      continue;
    }
    ASSERT_TRUE(w.has_value()) << c.utilization;
    // No case expects -1, so a missing percent fails here as a mismatch.
    EXPECT_DOUBLE_EQ(w->used_percent.value_or(-1), *c.want) << c.utilization;
    EXPECT_TRUE(log.Messages().empty());
  }
}

TEST(WireRateLimitTest, ResetTimesWithinTheWiresYears) {
  CapturedLog log;
  acp::RateLimitReport r;
  r.status = "allowed_warning";
  r.rate_limit_type = "five_hour";
  r.overage_status = "rejected";
  r.is_using_overage = false;
  // Both times sit on the edge of the range: the last second of year 9999, with a half second that
  // must survive as 500000000 nanoseconds, and the first second of year 1.
  r.resets_at = 253402300799.5;
  r.overage_resets_at = -62135596800.0;
  auto w = WireRateLimit("t", r);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->resets_at->Unix(), 253402300799);
  EXPECT_EQ(w->resets_at->Nanosecond(), 500000000);
  EXPECT_EQ(w->resets_at->Year(), 9999);
  EXPECT_EQ(w->overage_resets_at->Unix(), -62135596800);
  EXPECT_EQ(w->window.value, "five_hour");
  EXPECT_EQ(w->overage_status, "rejected");
  // Comparing with an optional holding false tells a reported "no" from a value that was never
  // reported.
  EXPECT_EQ(w->using_overage, std::optional<bool>(false));

  // Each number is one whole second beyond an edge, or not a number. resets_at stays valid, so the
  // overage time alone is enough to refuse the whole report.
  for (double bad : {253402300800.0, -62135596801.0, std::nan("")}) {
    CapturedLog refused;
    r.overage_resets_at = bad;
    EXPECT_FALSE(WireRateLimit("t", r).has_value()) << bad;
    EXPECT_EQ(refused.Values(kUnmapped, "reason"),
              std::vector<std::string>{"reset time is outside the wire's range"});
  }
}

TEST(WireRateLimitTest, ValidationRefusesAnUndeclaredStatus) {
  CapturedLog log;
  acp::RateLimitReport r;
  // The status is the only field set, so the refusal can only come from it; the four log fields
  // then identify the turn and the kind of record.
  r.status = "sometimes";
  EXPECT_FALSE(WireRateLimit("turn-9", r).has_value());
  EXPECT_EQ(log.Values(kUnmapped, "failure_code"), std::vector<std::string>{"acp_rate_limit_refused"});
  EXPECT_EQ(log.Values(kUnmapped, "turn_id"), std::vector<std::string>{"turn-9"});
  EXPECT_EQ(log.Values(kUnmapped, "event"), std::vector<std::string>{"runner_usage_unmapped"});
  EXPECT_FALSE(WireRateLimit("t", std::nullopt).has_value());
}

TEST(WireIncompleteReasonsTest, DeclaredOrderOnceEachAndOneWarningPerUnknown) {
  CapturedLog log;
  // The repeated known reason comes back once, and the order follows the declaration, not the
  // input. The unknown word is left out without losing the others, and its two occurrences give a
  // single warning.
  auto got = WireIncompleteReasons(
      "t", {"cache_unreported", "source_reported_incomplete", "cache_unreported", "bogus", "bogus"});
  EXPECT_EQ(got, (std::vector<std::string>{"source_reported_incomplete", "cache_unreported"}));
  EXPECT_EQ(log.Values(kUnmapped, "failure_code"), std::vector<std::string>{"acp_usage_reason_refused"});
  EXPECT_EQ(log.Values(kUnmapped, "reason"), std::vector<std::string>{"usage reason is not declared"});
}

// The per-model list is all or nothing, but its refusal leaves the turn's token totals and
// incomplete reasons in place.
TEST(ApplyTurnUsageTest, OneInvalidModelEntryDropsThemAll) {
  CapturedLog log;
  acp::TurnUsageEvent u;
  u.input_tokens = 10;
  u.output_tokens = 20;
  u.cache_read_tokens = 3;
  u.reasoning_tokens = 4;
  acp::ModelUsage good;
  good.model = "claude-sonnet";
  good.role = "main";
  good.input_tokens = 10;
  good.cost = acp::SubagentCost{0.5, "usd"};
  // A copy of the good entry with only the role changed, so the role is what gets the list
  // refused.
  acp::ModelUsage bad = good;
  bad.role = "boss";
  u.by_model = {good, bad};
  u.incomplete_reasons = {"reasoning_unreported"};
  runnerproto::TurnLifecycle lc;
  ApplyTurnUsage("t", lc, u);
  EXPECT_EQ(lc.input_tokens, std::optional<std::int64_t>(10));
  EXPECT_EQ(lc.output_tokens, std::optional<std::int64_t>(20));
  EXPECT_EQ(lc.cache_read_tokens->value, 3);
  EXPECT_EQ(lc.reasoning_tokens->value, 4);
  // The event never set this count, and it must stay absent, not become zero.
  EXPECT_FALSE(lc.cache_write_tokens.has_value());
  EXPECT_TRUE(lc.usage_by_model.empty());
  EXPECT_EQ(lc.incomplete_reasons, std::vector<std::string>{"reasoning_unreported"});
  EXPECT_EQ(log.Values(kUnmapped, "failure_code"), std::vector<std::string>{"acp_usage_by_model_refused"});

  // The same lifecycle is filled again, now with a valid list, which shows that the good entry was
  // lost above only because of its neighbour.
  u.by_model = {good};
  ApplyTurnUsage("t", lc, u);
  ASSERT_EQ(lc.usage_by_model.size(), 1u);
  EXPECT_EQ(lc.usage_by_model[0].model.value, "claude-sonnet");
  EXPECT_EQ(lc.usage_by_model[0].cost->unit.value, "usd");

  runnerproto::TurnLifecycle untouched;
  ApplyTurnUsage("t", untouched, std::nullopt);
  EXPECT_FALSE(untouched.input_tokens.has_value());
}

TEST(WireRunningUsageTest, RefusedModelIsDroppedAndNoCallIsRefused) {
  CapturedLog log;
  acp::RunningUsage u;
  u.calls = 2;
  u.input_tokens = 5;
  // The surrounding spaces make the model id invalid. They are not trimmed away: the model is
  // emptied with a warning, and the rest of the record is still sent.
  u.model = " padded ";
  auto w = WireRunningUsage("t", u);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->model.empty());
  EXPECT_EQ(w->calls.value, 2);
  EXPECT_EQ(log.Values(kUnmapped, "failure_code"), std::vector<std::string>{"acp_usage_model_refused"});

  CapturedLog refused;
  // Zero calls refuse the whole record. The model is made valid first, so the count is the only
  // fault, and the failure code is the one used for the per-model list.
  u.calls = 0;
  u.model = "gpt-5";
  EXPECT_FALSE(WireRunningUsage("t", u).has_value());
  EXPECT_EQ(refused.Values(kUnmapped, "failure_code"), std::vector<std::string>{"acp_usage_by_model_refused"});
  EXPECT_FALSE(WireRunningUsage("t", std::nullopt).has_value());
}

TEST(WireModelTest, EmptyStaysEmptySilently) {
  CapturedLog log;
  // An empty model means none was named, which is no fault, so neither this call nor the valid one
  // below may log.
  EXPECT_TRUE(WireModel("t", "acp_subagent_model_refused", "").empty());
  EXPECT_EQ(WireModel("t", "acp_subagent_model_refused", "opus").value, "opus");
  EXPECT_TRUE(log.Messages().empty());
}

TEST(WireCompactionTest, MissingOrInvalidIsRefused) {
  CapturedLog log;
  // An absent compaction is itself a refusal and logs a warning, which accounts for the first of
  // the two entries counted below; the valid report in between adds none.
  EXPECT_FALSE(WireCompaction("t", std::nullopt).has_value());
  acp::CompactionEvent c;
  c.id = "c1";
  c.status = "completed";
  c.tokens_before = 100;
  c.tokens_after = 10;
  auto w = WireCompaction("t", c);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->tokens_after->value, 10);
  c.status = "halfway";
  EXPECT_FALSE(WireCompaction("t", c).has_value());
  auto reasons = log.Values(kUnmapped, "reason");
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0], "compaction report is missing or malformed");
  EXPECT_EQ(log.Values(kUnmapped, "failure_code"),
            (std::vector<std::string>{"acp_compaction_refused", "acp_compaction_refused"}));
}

TEST(WireSubagentUsageTest, NegativeCountsAreRefused) {
  CapturedLog log;
  acp::SubagentUsage u{.input_tokens = 3, .output_tokens = 4, .cost = acp::SubagentCost{1.5, "credits"}};
  auto w = WireSubagentUsage("t", u);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->cost->amount, 1.5);
  // Only this count changes from the accepted record, so one negative number is enough to refuse
  // the usage, cost included.
  u.output_tokens = -1;
  EXPECT_FALSE(WireSubagentUsage("t", u).has_value());
  EXPECT_EQ(log.Values(kUnmapped, "failure_code"), std::vector<std::string>{"acp_subagent_usage_refused"});
}

}  // namespace
}  // namespace kelvara::acpexec
