/*
 * Feeds hand-made completions to TurnTokenAccumulator and checks the sums, the absent counts, the
 * per-model row and the log records. Small builders make the rounds, turns and lifecycles, and
 * CapturedLog swaps the process logger where a test has to see what was logged. The last test runs
 * a mixed series of messages through the sink from KeepReportedRounds while rounds are still being
 * added.
 */
#include "runner/turn_token_accumulator.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "logging/capturing_handler_testing.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

// By default the usage is present but has no counts set; passing nullopt instead makes Record
// return before it looks at the cache fields.
llm::CompleteData Round(std::int64_t in, std::int64_t out, std::optional<llm::Usage> usage = llm::Usage{}) {
  return llm::CompleteData{.message_id = "m", .content = "", .input_tokens = in, .output_tokens = out, .usage = usage};
}

llm::Usage Counts(std::optional<std::int64_t> read, std::optional<std::int64_t> w5m = std::nullopt,
                  std::optional<std::int64_t> w1h = std::nullopt, std::optional<std::int64_t> lifetime = std::nullopt) {
  llm::Usage u;
  u.cache_read_tokens = read;
  u.cache_write_5m_tokens = w5m;
  u.cache_write_1h_tokens = w1h;
  u.cache_lifetime_seconds = lifetime;
  return u;
}

rp::DispatchTurn Turn(std::string model) {
  rp::DispatchTurn t;
  t.turn_id = "turn-1";
  t.model = std::move(model);
  return t;
}

rp::TurnLifecycle Lc(std::string status, std::optional<std::int64_t> input_tokens = std::nullopt) {
  rp::TurnLifecycle lc;
  lc.turn_id = "turn-1";
  lc.status = std::move(status);
  lc.input_tokens = input_tokens;
  return lc;
}

std::string Json(const rp::TurnLifecycle& lc) { return base::Encode(lc).value_or("<unencodable>"); }

// Installs a capturing process logger for one test.
struct CapturedLog {
  std::shared_ptr<logging::logtest::CapturingHandler> handler = std::make_shared<logging::logtest::CapturingHandler>();
  // Needs handler to be initialised first, hence the member order. SetDefault returns the logger
  // it replaces, which the destructor puts back so that later tests do not log into this handler.
  logging::Logger previous = logging::SetDefault(logging::Logger(handler));
  ~CapturedLog() { logging::SetDefault(previous); }
};

TEST(TurnTokenAccumulatorTest, SumsRoundsAndKeepsUnreportedCountsAbsent) {
  TurnTokenAccumulator acc;
  acc.Record(Round(100, 20, Counts(50)));
  // This round has usage but no cache read count, so the sum stays at the 50 of the first round.
  acc.Record(Round(300, 40, Counts(std::nullopt)));
  // An absent completion is not a call, which is why calls() is 2 and not 3.
  acc.Record(std::nullopt);
  EXPECT_EQ(acc.calls(), 2);
  rp::TurnLifecycle lc = Lc("completed");
  // The empty model keeps usage_by_model out, so the expected JSON holds totals only: 100 + 300
  // input and 20 + 40 output tokens.
  acc.ApplyTo(lc, Turn(""));
  EXPECT_EQ(Json(lc),
            R"({"turn_id":"turn-1","status":"completed","input_tokens":400,"output_tokens":60,"cache_read_tokens":"50"})");
  const rp::RunningUsage running = acc.Running("gpt-4o");
  EXPECT_EQ(base::Encode(running).value_or(""),
            R"({"calls":"2","input_tokens":"400","cache_read_tokens":"50","output_tokens":"60","model":"gpt-4o"})");
}

TEST(TurnTokenAccumulatorTest, CacheWritesAndTheLatestLifetime) {
  TurnTokenAccumulator acc;
  acc.Record(Round(1, 1, Counts(0, 10, 5, 300)));
  rp::TurnLifecycle lc;
  acc.ApplyTo(lc, Turn("claude-sonnet-4"));
  // Both write kinds make up the total, 10 + 5, and the one-hour part is also given alone.
  EXPECT_EQ(lc.cache_write_tokens, rp::WireInt64(15));
  EXPECT_EQ(lc.cache_write_1h_tokens, rp::WireInt64(5));
  ASSERT_EQ(lc.usage_by_model.size(), 1u);
  EXPECT_EQ(lc.usage_by_model[0].cache_lifetime_seconds, rp::WireInt64(300));
  EXPECT_EQ(lc.usage_by_model[0].role, "main");
  // A later round without usage drops the lifetime.
  acc.Record(Round(1, 1, std::nullopt));
  rp::TurnLifecycle later;
  acc.ApplyTo(later, Turn("claude-sonnet-4"));
  EXPECT_FALSE(later.usage_by_model.at(0).cache_lifetime_seconds);
  EXPECT_EQ(later.input_tokens, 2);
}

TEST(TurnTokenAccumulatorTest, UnreportedCacheIsMarkedAndLogged) {
  CapturedLog log;
  TurnTokenAccumulator acc;
  llm::Usage u = Counts(7);
  u.cache_unreported = true;
  acc.Record(Round(5, 5, u));
  // A complete round after the unreported one does not lift the mark.
  acc.Record(Round(5, 5, Counts(3)));
  rp::TurnLifecycle lc;
  acc.ApplyTo(lc, Turn("m"));
  EXPECT_EQ(lc.incomplete_reasons, std::vector<std::string>{"cache_unreported"});
  // The terminal figures keep the known part, 7 + 3, while the running usage leaves both cache
  // counts out.
  EXPECT_EQ(lc.cache_read_tokens, rp::WireInt64(10));
  const rp::RunningUsage running = acc.Running("m");
  EXPECT_FALSE(running.cache_read_tokens);
  EXPECT_FALSE(running.cache_write_tokens);
  auto records = log.handler->Records();
  // A single record also shows that the row for model "m" passed validation, as a refused row
  // would have logged a second one.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "turn usage has no complete cache split");
}

TEST(TurnTokenAccumulatorTest, ModelNamesThatAreNotNativeIDs) {
  CapturedLog log;
  TurnTokenAccumulator acc;
  acc.Record(Round(3, 4, Counts(1)));
  // The leading space makes the id invalid: Running leaves the model empty, and ApplyTo drops the
  // row with a warning but keeps the totals.
  EXPECT_TRUE(acc.Running(" gpt-4o").model.value.empty());
  rp::TurnLifecycle lc;
  acc.ApplyTo(lc, Turn(" gpt-4o"));
  EXPECT_TRUE(lc.usage_by_model.empty());
  EXPECT_EQ(lc.input_tokens, 3);
  ASSERT_EQ(log.handler->Messages(), std::vector<std::string>{"turn usage row cannot be mapped"});
  // No model: totals, no row and no warning.
  rp::TurnLifecycle none;
  acc.ApplyTo(none, Turn(""));
  EXPECT_TRUE(none.usage_by_model.empty());
  EXPECT_EQ(log.handler->Messages().size(), 1u);
}

TEST(TurnTokenAccumulatorTest, KeepReportedRoundsFillsTerminalLifecyclesWithoutFigures) {
  TurnTokenAccumulator acc;
  std::vector<runnerservices::Message> sent;
  const rp::DispatchTurn turn = Turn("m");
  runnerservices::EmitFunc sink = acc.KeepReportedRounds(
      [&](const runnerservices::Message& m) {
        sent.push_back(m);
        return base::Status();
      },
      turn);
  // Before any round: passed on unchanged.
  ASSERT_TRUE(sink(Lc("failed")));
  // The sink was created before these rounds and still sees them, because it reads the accumulator
  // when a message arrives.
  acc.Record(Round(100, 20, Counts(1)));
  acc.Record(Round(300, 40, Counts(1)));
  ASSERT_TRUE(sink(Lc("cancelled")));
  // Three messages that must pass untouched follow: a turn still running, a lifecycle with its own
  // input count, and a message that is no lifecycle.
  ASSERT_TRUE(sink(Lc("running")));
  ASSERT_TRUE(sink(Lc("completed", 9)));
  ASSERT_TRUE(sink(rp::TurnEvent{}));
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_FALSE(std::get<rp::TurnLifecycle>(sent[0]).input_tokens);
  const auto& cancelled = std::get<rp::TurnLifecycle>(sent[1]);
  // Filled from both rounds, 100 + 300.
  EXPECT_EQ(cancelled.input_tokens, 400);
  EXPECT_EQ(cancelled.incomplete_reasons, std::vector<std::string>{"source_reported_incomplete"});
  EXPECT_EQ(cancelled.usage_by_model.size(), 1u);
  EXPECT_FALSE(std::get<rp::TurnLifecycle>(sent[2]).input_tokens);
  EXPECT_EQ(std::get<rp::TurnLifecycle>(sent[3]).input_tokens, 9);
  EXPECT_TRUE(std::get<rp::TurnLifecycle>(sent[3]).incomplete_reasons.empty());

  llm::Usage u;
  u.cache_unreported = true;
  acc.Record(Round(1, 1, u));
  ASSERT_TRUE(sink(Lc("failed")));
  // The order is part of the check: the sink puts its own reason in front of the one from ApplyTo.
  EXPECT_EQ(std::get<rp::TurnLifecycle>(sent.back()).incomplete_reasons,
            (std::vector<std::string>{"source_reported_incomplete", "cache_unreported"}));
}

}  // namespace
}  // namespace kelvara::runner
