/*
 * Pins down how token usage reported by several ACP agents is turned into one turn record, a
 * running count and JSON. Small builders decode prompt usage from JSON or fill in model rows and
 * calls. The tests pass these to a rule function for Codex, Claude, Copilot or Grok, then compare
 * the record, its rows and the issues collected through an output argument. A missing count stays
 * distinct from zero throughout, since the rules treat the two differently. The last tests fix the
 * encoded key names and the condition under which raw Claude messages are requested.
 */
#include <gtest/gtest.h>

#include <limits>

#include "providers/acp/provider_launch.h"
#include "providers/acp/usage.h"

namespace kelvara::acp {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A decoding failure is recorded against the test with the offending JSON, and an empty usage is
// returned so that the caller can carry on without reading an empty optional.
PromptUsage Usage(std::string_view json) {
  auto u = base::Decode<PromptUsage>(json);
  EXPECT_TRUE(u) << json;
  return u.value_or(PromptUsage{});
}

// Fields not set here, such as reasoning tokens and cost, keep their defaults. Comparing a whole
// row with this result therefore also checks that the rule left those fields alone.
ModelUsage Row(std::string model, std::string role, NullableInt in, NullableInt read, NullableInt write,
               NullableInt out) {
  ModelUsage r;
  r.model = std::move(model);
  r.role = std::move(role);
  r.input_tokens = in;
  r.cache_read_tokens = read;
  r.cache_write_tokens = write;
  r.output_tokens = out;
  return r;
}

// The defaults describe a complete call: cache and reasoning counts are known zeros, not missing,
// so they cannot make a strict sum unknown. An empty agent id stands for the main agent, and a
// non-empty one puts the call in a sub-agent row.
CopilotCallRecord Call(std::string model, NullableInt in, NullableInt out, NullableInt write = 0,
                       NullableInt ttl = 300, std::optional<double> nano = std::nullopt,
                       std::string agent = "") {
  CopilotCallRecord c;
  c.agent_id = std::move(agent);
  c.call.model = std::move(model);
  c.call.input_tokens = in;
  c.call.output_tokens = out;
  c.call.cache_read_tokens = 0;
  c.call.cache_write_tokens = write;
  c.call.reasoning_tokens = 0;
  c.call.cache_ttl_seconds = ttl;
  c.nano_aiu = nano;
  return c;
}

TEST(UsageSumsTest, PlainAndStrict) {
  // The two sums differ on empty input: the plain sum has nothing to report, while the strict sum
  // of no terms is a known 0.
  EXPECT_EQ(PlainSum({}), std::nullopt);
  EXPECT_EQ(StrictSum({}), 0);
  EXPECT_EQ(PlainSum({std::nullopt, std::nullopt}), std::nullopt);
  // The plain sum skips missing terms, giving 1 + 2 = 3; the strict sum gives up as soon as one
  // term is missing.
  EXPECT_EQ(PlainSum({1, std::nullopt, 2}), 3);
  EXPECT_EQ(StrictSum({1, std::nullopt, 2}), std::nullopt);
  EXPECT_EQ(StrictSum({1, 2}), 3);
  // A negative term makes the strict sum unknown, even though 5 - 1 would still be positive.
  EXPECT_EQ(StrictSum({5, -1}), std::nullopt);
  // The largest value itself is accepted; one more would overflow a signed 64-bit integer, so the
  // result is missing instead of wrapped.
  EXPECT_EQ(StrictSum({kMax, 0}), kMax);
  EXPECT_EQ(StrictSum({kMax, 1}), std::nullopt);
}

TEST(UsageRulesTest, PromptUsageReadingAndSimpleRules) {
  // Only the older cache key: it is still the cache read.
  auto generic = GenericTurnUsage(Usage(R"({"cachedReadTokens":7})"));
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->cache_read_tokens, 7);
  EXPECT_EQ(generic->input_tokens, std::nullopt);
  EXPECT_FALSE(GenericTurnUsage(std::nullopt));

  // When both spellings of the cache read are present, the newer key wins: 1 is kept and 9 is
  // ignored. The write and thought counts are still picked up from their alternative names.
  auto read = ReadPromptUsage(
      Usage(R"({"cacheReadTokens":1,"cachedReadTokens":9,"cachedWriteTokens":2,"thoughtTokens":3,"totalTokens":99})"));
  EXPECT_EQ(read->cache_read_tokens, 1);
  EXPECT_EQ(read->cache_write_tokens, 2);
  EXPECT_EQ(read->reasoning_tokens, 3);

  auto anti = AntigravityTurnUsage(Usage(R"({"inputTokens":10,"cacheReadTokens":5,"reasoningTokens":4})"));
  // The reported input excludes the cache read, so the two are added: 10 + 5 = 15.
  EXPECT_EQ(anti->input_tokens, 15);
  EXPECT_EQ(anti->reasoning_tokens, 4);
  // Without an input the cache figures are not folded into one.
  EXPECT_EQ(AntigravityTurnUsage(Usage(R"({"cacheReadTokens":5})"))->input_tokens, std::nullopt);
}

TEST(UsageRulesTest, Codex) {
  UsageIssues issues;
  auto r = CodexTurnUsage(
      Usage(R"({"inputTokens":1000,"cacheReadTokens":200,"cacheWriteTokens":300,"outputTokens":5,"reasoningTokens":2})"),
      base::RawJSON(R"({"quota":{"model_usage":[{"model":"gpt-5","token_count":{"inputTokens":1}},{"model":"o"}]}})"),
      0, issues);
  ASSERT_TRUE(r);
  // Cache reads and writes are folded into the input: 1000 + 200 + 300 = 1500.
  EXPECT_EQ(r->input_tokens, 1500);
  EXPECT_EQ(r->reasoning_tokens, 2);
  // The entry for "o" has no token count and yields no row. The one row left takes the turn's
  // figures, so its own input count of 1 does not appear.
  ASSERT_EQ(r->by_model.size(), 1u);
  EXPECT_EQ(r->by_model[0], [] {
    ModelUsage m = Row("gpt-5", "main", 1500, 200, 300, 5);
    m.reasoning_tokens = 2;
    return m;
  }());
  EXPECT_TRUE(issues.empty());

  // The issue list is compared whole after a call, so it is emptied first to keep earlier entries
  // out of the comparison.
  issues.clear();
  // With no usage but two sub-agents, a record is still produced. It carries no counts, just the
  // reason why the turn is incomplete.
  r = CodexTurnUsage(std::nullopt, base::RawJSON(), 2, issues);
  ASSERT_TRUE(r);
  TurnUsageEvent want;
  want.incomplete_reasons = {"subagent_usage_unreported"};
  EXPECT_EQ(*r, want);
  EXPECT_EQ(issues, (UsageIssues{{"codex_subagent_usage_unreported", "native sub-agent usage is not included"}}));

  issues.clear();
  // Metadata of the wrong shape is reported as an issue and, with no prompt usage to fall back on,
  // no record comes back.
  EXPECT_FALSE(CodexTurnUsage(std::nullopt, base::RawJSON(R"({"quota":7})"), 0, issues));
  EXPECT_EQ(issues, (UsageIssues{{"codex_model_usage_invalid", "model usage metadata cannot be decoded"}}));
}

TEST(UsageRulesTest, ClaudeMainEntryCodes) {
  TurnUsageEvent rec;
  rec.input_tokens = 10;
  rec.output_tokens = 4;
  const std::vector<ModelUsage> one = {Row("m", "mixed", 12, 0, 0, 4)};
  const std::vector<ModelUsage> two = {Row("a", "mixed", 12, 0, 0, 4), Row("b", "mixed", 1, 0, 0, 1)};
  const std::vector<ModelUsage> brackets = {Row("m[1m]", "mixed", 12, 0, 0, 4), Row("m[2]", "mixed", 12, 0, 0, 4)};
  struct Case {
    const char* name;
    std::optional<TurnUsageEvent> record;
    std::vector<ModelUsage> rows;
    std::vector<std::string> main;
    // Position in rows of the entry chosen for the main model. When it is empty, code gives the
    // reason; when it is set, code is empty.
    std::optional<std::size_t> index;
    std::string code;
  };
  // The record has input 10 and output 4, and a matching row must cover both: 12 and 4 pass, input
  // 9 fails, and a missing output fails as well. A bracketed suffix is ignored if there is no
  // exact name, so "m[1m]" can stand for "m". With both "m[1m]" and "m[2]" present the choice is
  // ambiguous and none is taken. An exact "m" at index 1 beats a bracketed row placed before it.
  const Case cases[] = {
      {"no record", std::nullopt, one, {"m"}, std::nullopt, "no_main_record"},
      {"several", rec, one, {"m", "n"}, std::nullopt, "several_main_models"},
      {"only row stands in", rec, one, {}, 0, ""},
      {"no model", rec, two, {}, std::nullopt, "no_main_model"},
      {"exact match first", rec, {Row("m[1m]", "mixed", 12, 0, 0, 4), Row("m", "mixed", 10, 0, 0, 4)}, {"m"}, 1, ""},
      {"two bracketed", rec, brackets, {"m"}, std::nullopt, "no_entry_for_main_model"},
      {"none", rec, two, {"m"}, std::nullopt, "no_entry_for_main_model"},
      {"below", rec, {Row("m", "mixed", 9, 0, 0, 4)}, {"m"}, std::nullopt, "entry_below_main_record"},
      {"missing field", rec, {Row("m", "mixed", 12, 0, 0, std::nullopt)}, {"m"}, std::nullopt,
       "entry_below_main_record"},
  };
  for (const Case& c : cases) {
    ClaudeMainSearch got = ClaudeMainEntry(c.record, c.rows, c.main);
    EXPECT_EQ(got.index, c.index) << c.name;
    EXPECT_EQ(got.code, c.code) << c.name;
  }
}

TEST(UsageRulesTest, ClaudeSplitsMainAndRemainder) {
  // The "h" entry comes first here on purpose, to show that the main model's rows are moved ahead
  // of it. It also lacks cache counts, which must stay missing in its row.
  const base::RawJSON meta(R"({"quota":{"model_usage":[
    {"model":"h","token_count":{"inputTokens":3,"outputTokens":1}},
    {"model":"m[1m]","token_count":{"inputTokens":100,"cachedInputTokens":50,"cachedWriteTokens":10,"outputTokens":30}}]}})");
  UsageIssues issues;
  auto r = ClaudeTurnUsage(
      Usage(R"({"inputTokens":80,"cacheReadTokens":40,"cacheWriteTokens":10,"outputTokens":20,"reasoningTokens":9})"),
      meta, {"m"}, issues);
  ASSERT_TRUE(r);
  EXPECT_TRUE(issues.empty());
  // The entry for "m[1m]" has a full input of 100 + 50 + 10 = 160, and the turn-level record has
  // 80 + 40 + 10 = 130. The main row takes the 130 and the remainder row gets 160 - 130 = 30. The
  // other fields subtract likewise: read 50 - 40 = 10, write 10 - 10 = 0, output 30 - 20 = 10.
  const std::vector<ModelUsage> want = {
      Row("m[1m]", "main", 130, 40, 10, 20),
      Row("m[1m]", "other", 30, 10, 0, 10),
      Row("h", "other", 3, std::nullopt, std::nullopt, 1),
  };
  EXPECT_EQ(r->by_model, want);
  // Turn totals are summed from the rows, not taken from the turn-level record: 130 + 30 + 3 =
  // 163. The cache read adds up to 50 although "h" has none, because missing counts are skipped.
  EXPECT_EQ(r->input_tokens, 163);
  EXPECT_EQ(r->output_tokens, 31);
  EXPECT_EQ(r->cache_read_tokens, 50);
  // The prompt reported 9 reasoning tokens, but they are dropped from a Claude record.
  EXPECT_EQ(r->reasoning_tokens, std::nullopt);

  // Exactly the turn-level figures: no remainder row.
  issues.clear();
  r = ClaudeTurnUsage(Usage(R"({"inputTokens":100,"cacheReadTokens":50,"cacheWriteTokens":10,"outputTokens":30})"),
                      meta, {"m"}, issues);
  ASSERT_EQ(r->by_model.size(), 2u);
  EXPECT_EQ(r->by_model[1].model, "h");

  issues.clear();
  // Two main models rule out a split, so both rows keep the "mixed" role. The totals still come
  // from the rows, 160 + 3 = 163, and not from the reported input of 1.
  r = ClaudeTurnUsage(Usage(R"({"inputTokens":1})"), meta, {"m", "x"}, issues);
  ASSERT_EQ(r->by_model.size(), 2u);
  EXPECT_EQ(r->by_model[0].role, "mixed");
  EXPECT_EQ(r->by_model[1].role, "mixed");
  EXPECT_EQ(r->input_tokens, 163);
  EXPECT_EQ(issues, (UsageIssues{{"acp_claude_usage_unsplit", "several_main_models"}}));

  // Without quota rows the turn-level record stands, still without reasoning.
  issues.clear();
  r = ClaudeTurnUsage(Usage(R"({"inputTokens":1,"reasoningTokens":5})"), base::RawJSON("[1]"), {}, issues);
  EXPECT_EQ(r->input_tokens, 1);
  EXPECT_EQ(r->reasoning_tokens, std::nullopt);
  EXPECT_EQ(issues, (UsageIssues{{"claude_model_usage_invalid", "model usage metadata cannot be decoded"}}));
}

TEST(UsageRulesTest, CopilotRowsAndCosts) {
  const CopilotTotals zero{0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<CopilotCallRecord> calls;
    NullableInt one_hour;
    std::optional<SubagentCost> cost;
  };
  // A write counts as one-hour from a lifetime of 3600 seconds, so 3599 gives a known 0, while an
  // unknown lifetime with 40 tokens written gives no count at all. Costs convert at 1e9 nano units
  // per credit: 1.5e9 + 1.5e9 makes 3. If one call of the row lacks a cost, the row has none,
  // since a partial sum would look like the full price.
  const Case cases[] = {
      {"3600 s counts", {Call("m", 1, 1, 40, 3600)}, 40, std::nullopt},
      {"3599 s does not", {Call("m", 1, 1, 40, 3599)}, 0, std::nullopt},
      {"no lifetime", {Call("m", 1, 1, 40, std::nullopt)}, std::nullopt, std::nullopt},
      {"two costs add", {Call("m", 1, 1, 0, 300, 1.5e9), Call("m", 1, 1, 0, 300, 1.5e9)}, 0, SubagentCost{3, "AI Credits"}},
      {"one lacks a cost", {Call("m", 1, 1, 0, 300, 1.5e9), Call("m", 1, 1)}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    UsageIssues issues;
    auto r = CopilotTurnUsage(std::nullopt, c.calls, zero, issues).record;
    ASSERT_TRUE(r) << c.name;
    // Two main-agent calls of the same model end up in a single row.
    ASSERT_EQ(r->by_model.size(), 1u) << c.name;
    EXPECT_EQ(r->by_model[0].cache_write_1h_tokens, c.one_hour) << c.name;
    EXPECT_EQ(r->by_model[0].cost, c.cost) << c.name;
  }
  // Roles split the rows; a sub-agent's call of the same model is a row of its own.
  UsageIssues issues;
  auto r = CopilotTurnUsage(std::nullopt, {Call("m", 1, 1), Call("m", 2, 2, 0, 300, std::nullopt, "a1")}, zero, issues);
  ASSERT_EQ(r.record->by_model.size(), 2u);
  EXPECT_EQ(r.record->by_model[1].role, "sub_agent");
}

TEST(UsageRulesTest, CopilotShareAgainstCalls) {
  // Copilot's reported figures are running session totals, not those of one prompt. The turn's
  // share is found by subtracting the baseline passed as the third argument. The two calls below
  // add up to exactly these totals, 10 + 20 and 1 + 2.
  const PromptUsage reported = Usage(R"({"inputTokens":30,"outputTokens":3,"cacheReadTokens":0,"cacheWriteTokens":0})");
  const std::vector<CopilotCallRecord> calls = {Call("m", 10, 1, 0, 3600), Call("m", 20, 2, 0, 3600)};
  UsageIssues issues;

  // First prompt: zero baseline, calls add up exactly.
  auto r = CopilotTurnUsage(reported, calls, CopilotTotals{0, 0, 0, 0, 0}, issues);
  ASSERT_TRUE(r.record);
  EXPECT_TRUE(r.record->incomplete_reasons.empty());
  EXPECT_EQ(r.record->input_tokens, 30);
  EXPECT_EQ(r.record->reasoning_tokens, 0);  // from the calls, the share has none
  EXPECT_EQ(r.record->cache_write_1h_tokens, 0);
  // The reported totals come back as they were read, so the absent reasoning count stays missing
  // here even though the record took a 0 from the calls.
  EXPECT_EQ(r.reported, (CopilotTotals{30, 3, 0, 0, std::nullopt}));
  EXPECT_TRUE(issues.empty());

  // A later prompt: the share is what the session gained.
  r = CopilotTurnUsage(reported, {Call("m", 5, 1)}, CopilotTotals{25, 2, 0, 0, 0}, issues);
  // The share is 30 - 25 = 5 input and 3 - 2 = 1 output, which the single call matches exactly, so
  // nothing is marked incomplete.
  EXPECT_EQ(r.record->input_tokens, 5);
  EXPECT_TRUE(r.record->incomplete_reasons.empty());

  // Calls short of the share: the share stands, marked.
  r = CopilotTurnUsage(reported, {Call("m", 10, 1)}, CopilotTotals{0, 0, 0, 0, 0}, issues);
  // The call explains 10 of the 30 input tokens. The larger share is kept so that usage is not
  // understated.
  EXPECT_EQ(r.record->input_tokens, 30);
  EXPECT_EQ(r.record->incomplete_reasons, std::vector<std::string>{"calls_short_of_total"});
  EXPECT_EQ(issues, (UsageIssues{{"copilot_calls_short_of_total",
                                  "received calls do not account for the turn's usage"}}));

  // Baseline above the reported totals: no share, the calls stand.
  issues.clear();
  // 30 - 100 would be negative, so no share can be derived. The record is the sum of the calls, 10
  // + 20 = 30 and 1 + 2 = 3.
  r = CopilotTurnUsage(reported, calls, CopilotTotals{100, 0, 0, 0, 0}, issues);
  EXPECT_EQ(r.record->input_tokens, 30);
  EXPECT_EQ(r.record->output_tokens, 3);
  EXPECT_TRUE(r.record->incomplete_reasons.empty());

  // No baseline and an omitted call: nothing adds up.
  CopilotCallRecord omitted;
  omitted.omitted = true;
  r = CopilotTurnUsage(reported, {calls[0], omitted}, std::nullopt, issues);
  // The omitted call's counts are unknown, so the total is missing instead of the misleading 10
  // from the other call. The omitted call adds no row either.
  EXPECT_EQ(r.record->input_tokens, std::nullopt);
  EXPECT_EQ(r.record->incomplete_reasons, std::vector<std::string>{"calls_short_of_total"});
  ASSERT_EQ(r.record->by_model.size(), 1u);

  EXPECT_FALSE(CopilotTurnUsage(std::nullopt, {}, std::nullopt, issues).record);
}

TEST(UsageRulesTest, CopilotSinceAndOr) {
  // Subtraction works field by field: 10 - 4 = 6 and 5 - 5 = 0, and a value missing on either side
  // leaves that field missing.
  EXPECT_EQ(Since({10, 5, std::nullopt, 1, 0}, {4, 5, 1, std::nullopt, 0}),
            (CopilotTotals{6, 0, std::nullopt, std::nullopt, 0}));
  // One falling counter, 5 down to 4, voids the whole result, including the fields that did grow.
  EXPECT_EQ(Since({10, 4, 0, 0, 0}, {4, 5, 0, 0, 0}), std::nullopt);
  // The left value wins where present and the right one fills the gaps; a field missing on both
  // sides stays missing.
  EXPECT_EQ(Or({1, std::nullopt, 3, std::nullopt, std::nullopt}, {9, 8, 7, 6, std::nullopt}),
            (CopilotTotals{1, 8, 3, 6, std::nullopt}));
}

TEST(UsageRulesTest, Grok) {
  UsageIssues issues;
  auto r = GrokTurnUsage(base::RawJSON(R"({"usage":{"inputTokens":9,"outputTokens":3,"cachedReadTokens":4,
      "modelUsage":{"zeta":{"inputTokens":5,"outputTokens":1},"alpha":{"inputTokens":4,"outputTokens":2}}}})"),
                         issues);
  ASSERT_TRUE(r);
  // Rows come out ordered by model name, although "zeta" is first in the JSON.
  ASSERT_EQ(r->by_model.size(), 2u);
  EXPECT_EQ(r->by_model[0].model, "alpha");
  EXPECT_EQ(r->by_model[1].model, "zeta");
  EXPECT_EQ(r->by_model[0].role, "mixed");
  // The rows do add up to the totals, 5 + 4 = 9 and 1 + 2 = 3, but neither says how the 4 cached
  // tokens divide between them. That gap is reported, not guessed.
  EXPECT_EQ(issues, (UsageIssues{{"grok_model_parts_unreported",
                                  "model rows cannot split all reported cache or reasoning counts"}}));

  // One entry matching the totals takes their cache and reasoning counts.
  issues.clear();
  r = GrokTurnUsage(base::RawJSON(R"({"usage":{"inputTokens":9,"outputTokens":3,"cachedReadTokens":4,
      "usageIsIncomplete":true,"modelUsage":{"g":{"inputTokens":9,"outputTokens":3}}}})"),
                    issues);
  // With a single entry equal to the totals, 9 and 3, the 4 cached tokens can belong to no other
  // model. The source's own incomplete flag is passed on as a reason and an issue.
  EXPECT_EQ(r->by_model[0].cache_read_tokens, 4);
  EXPECT_EQ(r->incomplete_reasons, std::vector<std::string>{"source_reported_incomplete"});
  EXPECT_EQ(issues, (UsageIssues{{"grok_usage_incomplete", "source reported incomplete usage"}}));

  issues.clear();
  EXPECT_FALSE(GrokTurnUsage(base::RawJSON(R"({"usage":[]})"), issues));
  EXPECT_EQ(issues, (UsageIssues{{"grok_turn_usage_invalid", "turn usage cannot be decoded"}}));
  // Metadata without a "usage" object yields no record, even if it carries a total token count.
  EXPECT_FALSE(GrokTurnUsage(base::RawJSON(R"({"totalTokens":3})"), issues));
}

TEST(UsageRulesTest, GrokTurnEnd) {
  GrokPromptUsage session;
  // Ten billion ticks make one dollar, so this is 2.5 USD.
  session.cost_usd_ticks = 25'000'000'000;
  UsageIssues issues;
  UsageUpdateEvent u = GrokTurnEndUsage(base::RawJSON(R"({"totalTokens":1200})"), session, issues);
  EXPECT_EQ(u.context_used, 1200);
  ASSERT_TRUE(u.cost);
  EXPECT_DOUBLE_EQ(u.cost->total_cost, 2.5);
  EXPECT_EQ(u.cost->currency, "USD");
  EXPECT_FALSE(u.cost_partial);

  // The incomplete flag marks the cost as partial but does not suppress it. A negative tick count
  // does suppress it, and neither case raises an issue.
  session.usage_is_incomplete = true;
  EXPECT_TRUE(GrokTurnEndUsage(base::RawJSON(), session, issues).cost_partial);
  session.cost_usd_ticks = -1;
  EXPECT_FALSE(GrokTurnEndUsage(base::RawJSON(), session, issues).cost);
  EXPECT_TRUE(issues.empty());

  // A context count of the wrong type is left unset and reported. Without session usage there is
  // no cost.
  u = GrokTurnEndUsage(base::RawJSON(R"({"totalTokens":"many"})"), std::nullopt, issues);
  EXPECT_FALSE(u.context_used);
  EXPECT_FALSE(u.cost);
  EXPECT_EQ(issues, (UsageIssues{{"grok_context_invalid", "context usage cannot be decoded"}}));
}

TEST(UsageRulesTest, RunningUsage) {
  PromptUsageState st;
  auto claude = [](std::string model, NullableInt in, NullableInt read, NullableInt out) {
    ClaudeCall c;
    c.model = std::move(model);
    c.usage.input_tokens = in;
    c.usage.cache_read_input_tokens = read;
    c.usage.output_tokens = out;
    return c;
  };
  st.KeepClaudeCall("c1", claude("opus", 10, 5, 1));
  // The second call has no model name and no cache read, to show that neither gap spoils the
  // running figures.
  st.KeepClaudeCall("c2", claude("", 1, std::nullopt, 1));
  RunningUsage r = ClaudeRunningUsage(st.claude_calls);
  EXPECT_EQ(r.calls, 2);
  // Cache reads are folded into the input and the missing one is skipped: 10 + 5 + 1 = 16. The
  // cache write stays missing because no call supplied one.
  EXPECT_EQ(r.input_tokens, 16);
  EXPECT_EQ(r.cache_write_tokens, std::nullopt);
  EXPECT_EQ(r.model, "opus");
  // The same call again with larger counts replaces it and keeps its model.
  st.KeepClaudeCall("c1", claude("", 20, 5, 3));
  r = ClaudeRunningUsage(st.claude_calls);
  EXPECT_EQ(r.calls, 2);
  // The repeated call replaces its old counts instead of adding to them: 20 + 5 + 1 = 26. It also
  // keeps its place at index 0.
  EXPECT_EQ(r.input_tokens, 26);
  EXPECT_EQ(st.claude_calls[0].model, "opus");

  std::optional<RunningUsage> a = r, b = r;
  EXPECT_TRUE(SameRunningUsage(a, b));
  EXPECT_TRUE(SameRunningUsage(std::nullopt, std::nullopt));
  EXPECT_FALSE(SameRunningUsage(a, std::nullopt));
  // A known count and a missing one are unequal, so losing a single field is enough to make the
  // two usages differ.
  b->cache_read_tokens.reset();
  EXPECT_FALSE(SameRunningUsage(a, b));

  CopilotCallRecord omitted;
  omitted.omitted = true;
  // Sub-agent calls are left out of the running usage, so with no main-agent call there is nothing
  // to return.
  EXPECT_FALSE(CopilotRunningUsage({Call("m", 1, 1, 0, 0, std::nullopt, "sub")}));
  auto c = CopilotRunningUsage({Call("m", 1, 2), omitted, Call("m", 1, 1, 0, 0, std::nullopt, "sub")});
  ASSERT_TRUE(c);
  // The first call and the omitted one count, the sub-agent's does not. The omitted call makes the
  // input unknown, unlike the Claude sum above, which skips missing values.
  EXPECT_EQ(c->calls, 2);
  EXPECT_EQ(c->input_tokens, std::nullopt);
  EXPECT_EQ(c->model, "m");
}

TEST(UsageRecordsTest, JsonKeys) {
  TurnUsageEvent t;
  t.input_tokens = 3;
  ModelUsage m = Row("m", "main", 1, std::nullopt, std::nullopt, std::nullopt);
  m.cache_lifetime_seconds = 3600;
  m.cost = SubagentCost{2.5, "AI Credits"};
  t.by_model = {m};
  // Missing turn totals are written as null, while missing row fields and empty incomplete reasons
  // are left out. The cache lifetime key is camel case among snake case keys, so the exact text
  // matters to whoever reads this JSON.
  EXPECT_EQ(base::Encode(t).value(),
            R"({"input_tokens":3,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,)"
            R"("reasoning_tokens":null,"by_model":[{"model":"m","role":"main","input_tokens":1,)"
            R"("cacheLifetimeSeconds":3600,"cost":{"amount":2.5,"unit":"AI Credits"}}]})");
  EXPECT_EQ(base::Encode(RunningUsage{}).value(), R"({"calls":0})");
  UsageUpdateEvent u;
  u.running_usage = RunningUsage{};
  // An unset rate limit and context figures are written as null, but an unset cost has no key.
  EXPECT_EQ(base::Encode(u).value(),
            R"({"rate_limit":null,"context_used":null,"context_size":null,"running_usage":{"calls":0}})");
}

TEST(UsageRecordsTest, ClaudeRawMessagesRequestedOnlyForManagedClaude) {
  SessionNewParams params;
  params.cwd = "/w";
  params.meta.emplace();
  params.meta->rules = "r";
  Provider claude;
  // The padding shows that the provider name is matched with surrounding spaces ignored. The name
  // alone is not enough: until a managed runtime is set, no raw messages are requested.
  claude.name = " claude-acp ";
  EXPECT_FALSE(WithClaudeRunningUsage(params, claude).meta->claude_code);
  claude.managed_runtime.emplace();
  SessionNewParams out = WithClaudeRunningUsage(params, claude);
  EXPECT_EQ(base::Encode(*out.meta).value(),
            R"({"claudeCode":{"emitRawSDKMessages":[{"type":"assistant"}]},"rules":"r"})");
  // The request is added to a returned copy, which keeps existing entries such as the rules; the
  // caller's parameters stay unchanged.
  EXPECT_FALSE(params.meta->claude_code);
  Provider other;
  other.name = "codex-acp";
  other.managed_runtime.emplace();
  EXPECT_FALSE(WithClaudeRunningUsage(params, other).meta->claude_code);
}

}  // namespace
}  // namespace kelvara::acp
