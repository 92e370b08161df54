/*
 * Pins down the exact error texts of the usage records, the order of their checks and their JSON
 * forms. The table tests run Validate over named cases, where an empty expected text means the
 * record passes. The later tests encode and decode, showing which rules hold on the wire and which
 * wait for Validate. The last one compares the described keys with the declared ones.
 */
#include "runnerproto/usage.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "runnerproto/round_trip_testing.h"
#include "runnerproto/validation_errors.h"
#include "runnerproto/wire_description.h"

namespace kelvara::runnerproto {
namespace {

// The text of a failed validation, or "" when it passed.
std::string ErrorText(const base::Status& st) { return st.has_value() ? "" : st.error().Text(); }

TEST(SubagentUsageCostTest, ValidateTable) {
  struct Case {
    std::string name;
    SubagentUsageCost cost;
    std::string error;
  };
  // The passing rows come first, then the failures in the order Validate checks them. The escape
  // in "U\x01SD" ends before S, which is no hex digit, so the unit is U, the byte 1, S and D. A
  // byte 0xff cannot occur in valid UTF-8.
  const Case cases[] = {
      {"zero credits", {0, "credits"}, ""},
      {"dollars", {1.25, "USD"}, ""},
      {"64 characters", {1, std::string(64, 'u')}, ""},
      {"negative", {-0.5, "USD"},
       "invalid sub-agent usage: the cost is not a finite amount of zero or more"},
      {"not a number", {std::numeric_limits<double>::quiet_NaN(), "USD"},
       "invalid sub-agent usage: the cost is not a finite amount of zero or more"},
      {"infinite", {std::numeric_limits<double>::infinity(), "USD"},
       "invalid sub-agent usage: the cost is not a finite amount of zero or more"},
      {"no unit", {1, ""}, "invalid sub-agent usage: the cost names no unit"},
      {"trailing space", {1, "USD "}, "invalid sub-agent usage: the cost's unit is not plain text"},
      {"control", {1, "U\x01SD"}, "invalid sub-agent usage: the cost's unit is not plain text"},
      {"not UTF-8", {1, "\xff"}, "invalid sub-agent usage: the cost's unit is not plain text"},
      {"65 characters", {1, std::string(65, 'u')},
       "invalid sub-agent usage: the cost's unit is longer than 64 characters"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the loop carries on after a failed EXPECT.
    SCOPED_TRACE(c.name);
    auto st = c.cost.Validate();
    EXPECT_EQ(ErrorText(st), c.error);
    // A passed status has no error to inspect. For the others the detail's type is checked as well
    // as the text.
    if (!st.has_value()) {
      EXPECT_NE(base::As<InvalidSubagentUsageError>(st.error()), nullptr);
    }
  }
}

TEST(SubagentUsageTest, ValidateTable) {
  struct Case {
    std::string name;
    SubagentUsage usage;
    std::string error;
  };
  // The "negative output" row also carries a cost with a bad amount and no unit, which proves that
  // the token counts are checked first.
  const Case cases[] = {
      {"zero", {0, 0, std::nullopt}, ""},
      {"with cost", {10, 5, SubagentUsageCost{0.1, "USD"}}, ""},
      {"negative input", {-1, 0, std::nullopt}, "invalid sub-agent usage: a token count is negative"},
      {"negative output", {0, -1, SubagentUsageCost{-1, ""}},
       "invalid sub-agent usage: a token count is negative"},
      {"bad cost", {1, 1, SubagentUsageCost{1, ""}}, "invalid sub-agent usage: the cost names no unit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(c.usage.Validate()), c.error);
  }
}

TEST(ModelUsageTest, ValidateTable) {
  // Starts from a valid record and applies one change, so a failing row can fail only because of
  // that change.
  auto with = [](auto change) {
    ModelUsage u;
    u.model = "claude-sonnet-4";
    u.role = "main";
    change(u);
    return u;
  };
  struct Case {
    std::string name;
    ModelUsage usage;
    std::string error;
  };
  // The "bad cost" row expects the sub-agent prefix, not the model usage one, because the cost's
  // error is passed on unwrapped. Likewise the model rows keep the model ID prefix. The "subagent"
  // role fails for want of its underscore.
  const Case cases[] = {
      {"minimal", with([](ModelUsage&) {}), ""},
      {"sub agent", with([](ModelUsage& u) { u.role = "sub_agent"; }), ""},
      {"mixed", with([](ModelUsage& u) { u.role = "mixed"; }), ""},
      {"other", with([](ModelUsage& u) { u.role = "other"; }), ""},
      {"empty model", with([](ModelUsage& u) { u.model = ""; }),
       "invalid native model ID: it is empty"},
      {"padded model", with([](ModelUsage& u) { u.model = "m "; }),
       "invalid native model ID: it starts or ends with whitespace"},
      {"subagent role", with([](ModelUsage& u) { u.role = "subagent"; }),
       "invalid model usage: the role is not declared"},
      {"negative cache write", with([](ModelUsage& u) { u.cache_write_1h_tokens = -1; }),
       "invalid model usage: a token count is negative"},
      {"negative reasoning", with([](ModelUsage& u) { u.reasoning_tokens = -3; }),
       "invalid model usage: a token count is negative"},
      {"zero counts", with([](ModelUsage& u) {
         // These are set to zero, which differs from unset: the values are looked at and accepted.
         u.input_tokens = 0;
         u.output_tokens = 0;
         u.cache_lifetime_seconds = 0;
       }),
       ""},
      {"negative lifetime", with([](ModelUsage& u) { u.cache_lifetime_seconds = -300; }),
       "invalid model usage: the cache lifetime is negative"},
      {"bad cost", with([](ModelUsage& u) { u.cost = SubagentUsageCost{-1, "USD"}; }),
       "invalid sub-agent usage: the cost is not a finite amount of zero or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(c.usage.Validate()), c.error);
  }
  // The model's own typed error comes back unchanged.
  auto st = with([](ModelUsage& u) { u.model = ""; }).Validate();
  // Stops the test on a pass, because the next line reads the error.
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(base::As<InvalidNativeModelIDError>(st.error()), nullptr);
}

TEST(RunningUsageTest, ValidateTable) {
  auto with = [](auto change) {
    RunningUsage u;
    // Validate refuses fewer than one call, so without this every row would fail on the count. The
    // model stays empty, which this record allows.
    u.calls = 1;
    change(u);
    return u;
  };
  struct Case {
    std::string name;
    RunningUsage usage;
    std::string error;
  };
  // The last row expects two prefixes in a row, since the whole text of the model's error becomes
  // the reason.
  const Case cases[] = {
      {"one call", with([](RunningUsage&) {}), ""},
      {"with model", with([](RunningUsage& u) { u.model = "gpt-5"; }), ""},
      {"no call even with counts", with([](RunningUsage& u) {
         // Valid token counts do not make up for a missing call.
         u.calls = 0;
         u.input_tokens = 1;
         u.cache_read_tokens = 1;
         u.cache_write_tokens = 1;
         u.output_tokens = 1;
       }),
       "invalid running usage: it counts no call"},
      {"negative calls", with([](RunningUsage& u) { u.calls = -1; }),
       "invalid running usage: it counts no call"},
      {"negative output", with([](RunningUsage& u) { u.output_tokens = -1; }),
       "invalid running usage: a token count is negative"},
      {"control in model", with([](RunningUsage& u) { u.model = "gpt\t5"; }),
       "invalid running usage: invalid native model ID: it contains a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.usage.Validate();
    EXPECT_EQ(ErrorText(st), c.error);
    if (!st.has_value()) {
      const auto* typed = base::As<InvalidRunningUsageError>(st.error());
      // Must stop here on null, as the next line reads through the pointer.
      ASSERT_NE(typed, nullptr);
      // The reason holds the text without its prefix, so putting the prefix back must give the
      // full message.
      EXPECT_EQ("invalid running usage: " + typed->reason, c.error);
    }
  }
}

TEST(UsageTest, RoundTrips) {
  // Counts that are absent must stay absent and not come back as zero.
  EXPECT_TRUE(testing::RoundTrips<ModelUsage>(R"({"model":"m","role":"main"})"));
  EXPECT_TRUE(testing::RoundTrips<ModelUsage>(
      R"({"model":"claude-opus-4","role":"mixed","input_tokens":"1","cache_read_tokens":"2",)"
      R"("cache_write_tokens":"3","cache_write_1h_tokens":"4","output_tokens":"5",)"
      R"("reasoning_tokens":"6","cacheLifetimeSeconds":"3600","cost":{"amount":0,"unit":"credits"}})"));
  // Zero calls survive the round trip although Validate refuses them: the codec does not apply
  // that rule, so callers must run Validate themselves.
  EXPECT_TRUE(testing::RoundTrips<RunningUsage>(R"({"calls":"0"})"));
  EXPECT_TRUE(testing::RoundTrips<RunningUsage>(
      R"({"calls":"2","input_tokens":"10","cache_read_tokens":"0","cache_write_tokens":"1",)"
      R"("output_tokens":"3","model":"m"})"));
  // These counts are bare numbers, while the WireInt64 counts above are digit strings.
  EXPECT_TRUE(testing::RoundTrips<SubagentUsage>(R"({"input_tokens":0,"output_tokens":0})"));
  EXPECT_TRUE(testing::RoundTrips<SubagentUsage>(
      R"({"input_tokens":12,"output_tokens":3,"cost":{"amount":0.000001,"unit":"USD"}})"));
}

TEST(UsageTest, TheModelIsCheckedWhenWrittenAndRead) {
  ModelUsage u;  // no model: the key is always written, so encoding fails
  u.role = "main";
  auto text = base::Encode(u);
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(base::As<InvalidNativeModelIDError>(text.error()), nullptr);

  RunningUsage r;  // no model: left out before any check
  r.calls = 1;
  // The unset counts leave no key behind either, and the call count is written as a string.
  EXPECT_EQ(base::Encode(r).value(), R"({"calls":"1"})");

  // The leading space is refused while decoding. The error keeps the model's own type here,
  // whereas RunningUsage::Validate would wrap it.
  auto bad = base::Decode<RunningUsage>(R"({"calls":"1","model":" m"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(base::As<InvalidNativeModelIDError>(bad.error()), nullptr);

  // A bare 5 is refused where a digit string is expected, even though SubagentUsage takes bare
  // numbers for its counts.
  auto bare = base::Decode<ModelUsage>(R"({"model":"m","role":"main","input_tokens":5})");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().Text(), "runnerproto.WireInt64: expected a JSON digit string, got 5");
}

TEST(UsageTest, DescribesItself) {
  EXPECT_EQ(WireTextMaxLength<SubagentUsageUnit>(), 64u);
  // Fails when a field is added to JsonFields without a meaning, or the other way round.
  EXPECT_EQ(testing::MeaningKeys<ModelUsage>(), testing::DeclaredKeys<ModelUsage>());
  EXPECT_EQ(testing::MeaningKeys<RunningUsage>(), testing::DeclaredKeys<RunningUsage>());
}

}  // namespace
}  // namespace kelvara::runnerproto
