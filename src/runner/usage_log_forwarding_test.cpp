/*
 * Checks the usage log handler step by step, from recognising a record to handing it to a turn.
 * The recognition tests call UsageEvent directly, while the delivery tests bind a Deliveries
 * recorder, log through a Logger or Handle, and count what arrived. Binding has to come before
 * logging, since a record handled while nothing is bound is not delivered later. The last two
 * tests leave the binding to Client::Dial, once against an engine emulator and once with a dial
 * that fails.
 */
#include "runner/usage_log_forwarding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "logging/format_handler.h"
#include "logging/logger.h"
#include "logging/test_writers.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/engine_emulator_testing.h"

namespace kelvara::runner {
namespace {

using logging::Level;
using runnerproto::RunnerOperationalLog;

// What a bound handler delivered.
class Deliveries {
 public:
  // The returned function keeps a bare pointer to this object, so a test must stop logging through
  // the bound handler before its Deliveries goes out of scope.
  UsageDeliverFunc Func() {
    return [this](std::string_view turn_id, Message message) {
      base::MutexLock lock(mu_);
      // The id arrives as a view that need not outlive the call, so it is copied into an owned
      // string.
      turn_ids_.emplace_back(turn_id);
      const auto* log = std::get_if<RunnerOperationalLog>(&message);
      // A message of another type is stored as an empty record instead of being dropped, so a test
      // that counts deliveries still notices it.
      logs_.push_back(log != nullptr ? *log : RunnerOperationalLog{});
    };
  }
  // Returns a copy taken under the lock, so the caller can inspect it without holding the lock.
  std::vector<RunnerOperationalLog> Logs() {
    base::MutexLock lock(mu_);
    return logs_;
  }
  std::vector<std::string> TurnIDs() {
    base::MutexLock lock(mu_);
    return turn_ids_;
  }

 private:
  // Guards both vectors. They grow together under one lock, so entry i of one belongs to the same
  // delivery as entry i of the other.
  base::Mutex mu_;
  std::vector<std::string> turn_ids_ KV_GUARDED_BY(mu_);
  std::vector<RunnerOperationalLog> logs_ KV_GUARDED_BY(mu_);
};

logging::Attr S(std::string k, std::string v) { return logging::String(std::move(k), std::move(v)); }

// Builds the smallest attribute list that can be recognised. The event is fixed, so a case varies
// just the turn id and the code, and the level comes from the record.
std::vector<logging::Attr> Usage(std::string turn_id, std::string code) {
  return {S("event", "runner_usage_unmapped"), S("turn_id", std::move(turn_id)), S("failure_code", std::move(code))};
}

// One record and the verdict expected for it. The level is kept apart from the attributes because
// the same code is accepted at one level and refused at another: "grok_cost_partial" passes at
// info and is refused at warn.
struct RecognitionCase {
  std::string name;
  Level level;
  std::vector<logging::Attr> attrs;
  std::optional<std::string> forwarded_level;  // nullopt: not forwarded
};

TEST(UsageLogHandlerTest, RecognisesOnlyUsageRecordsAtTheirCodesLevel) {
  // One "t" and 127 "x" make 128 characters, the longest id that is accepted. A later case appends
  // one more "x" to reach 129 and expects a refusal.
  const std::string id128 = "t" + std::string(127, 'x');
  const std::vector<RecognitionCase> cases = {
      {"info code at info", Level::kInfo, Usage("turn-1", "grok_cost_partial"), "info"},
      {"info code at warn", Level::kWarn, Usage("turn-1", "grok_cost_partial"), std::nullopt},
      {"warn code at warn", Level::kWarn, Usage("turn-1", "grok_cost_invalid"), "warn"},
      {"warn code at info", Level::kInfo, Usage("turn-1", "grok_cost_invalid"), std::nullopt},
      {"error level", Level::kError, Usage("turn-1", "grok_cost_invalid"), std::nullopt},
      {"debug level", Level::kDebug, Usage("turn-1", "grok_cost_partial"), std::nullopt},
      {"unknown code", Level::kWarn, Usage("turn-1", "grok_cost_wrong"), std::nullopt},
      {"other event", Level::kInfo,
       {S("event", "runner_usage_mapped"), S("turn_id", "t"), S("failure_code", "grok_cost_partial")},
       std::nullopt},
      {"no turn id", Level::kInfo, {S("event", "runner_usage_unmapped"), S("failure_code", "grok_cost_partial")},
       std::nullopt},
      {"turn id with a leading hyphen", Level::kInfo, Usage("-turn", "grok_cost_partial"), std::nullopt},
      {"turn id of 128 characters", Level::kInfo, Usage(id128, "grok_cost_partial"), "info"},
      {"turn id of 129 characters", Level::kInfo, Usage(id128 + "x", "grok_cost_partial"), std::nullopt},
      {"turn id with every allowed character", Level::kInfo, Usage("A9._:-z", "llm_usage_cache_unreported"),
       "info"},
      {"turn id with a slash", Level::kInfo, Usage("a/b", "grok_cost_partial"), std::nullopt},
      {"failure code as a number", Level::kInfo,
       {S("event", "runner_usage_unmapped"), S("turn_id", "t"), logging::Int64("failure_code", 3)}, std::nullopt},
      {"turn id as a group", Level::kInfo,
       {S("event", "runner_usage_unmapped"), logging::Group("turn_id", {S("id", "t")}),
        S("failure_code", "grok_cost_partial")},
       std::nullopt},
      {"event given twice", Level::kInfo,
       {S("event", "runner_usage_unmapped"), S("event", "runner_usage_unmapped"), S("turn_id", "t"),
        S("failure_code", "grok_cost_partial")},
       std::nullopt},
      {"other attributes are skipped", Level::kWarn,
       {S("reason", "bad"), S("event", "runner_usage_unmapped"), logging::Int64("tokens", 7), S("turn_id", "t"),
        S("failure_code", "prompt_usage_invalid")},
       "warn"},
      {"usage fields inside a group are not searched", Level::kInfo,
       {logging::Group("", Usage("t", "grok_cost_partial"))}, std::nullopt},
  };
  for (const RecognitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Recognition needs neither a local handler nor a binding, so the handler is made over null
    // and nothing is bound.
    auto handler = NewUsageLogHandler(nullptr);
    // The odd 5 nanoseconds make the comparison of occurred_at below fail if the time were cut to
    // whole seconds or milliseconds.
    const base::Time at = base::Time::FromUnix(1700000000, 5);
    auto got = handler->UsageEvent(logging::Record{at, c.level, "usage could not be mapped", c.attrs});
    // Comparing presence first makes the dereferences below valid: past this line and the
    // continue, both the result and the expected level are set.
    ASSERT_EQ(got.has_value(), c.forwarded_level.has_value());
    if (!got) continue;
    EXPECT_EQ(got->level, *c.forwarded_level);
    EXPECT_EQ(got->event, "runner_usage_unmapped");
    EXPECT_EQ(got->occurred_at, at);
  }
}

TEST(UsageLogHandlerTest, LoggerAttributesCountUntilAGroupIsOpened) {
  struct Case {
    std::string name;
    // Turns the plain logger into the one under test. The order of With and WithGroup inside it is
    // what each case is about.
    std::function<logging::Logger(logging::Logger)> derive;
    std::vector<logging::Attr> record_attrs;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      {"fields split between logger and record",
       [](logging::Logger l) { return l.With({{"event", "runner_usage_unmapped"}, {"turn_id", "t-1"}}); },
       {S("failure_code", "grok_usage_incomplete")}, true},
      {"turn id on the logger and again on the record",
       [](logging::Logger l) { return l.With({{"turn_id", "t-1"}}); }, Usage("t-1", "grok_usage_incomplete"),
       false},
      {"record's own fields after a group", [](logging::Logger l) { return l.WithGroup("g"); },
       Usage("t-1", "grok_usage_incomplete"), false},
      {"all fields on the logger before a group",
       [](logging::Logger l) {
         // These three fields are added before the group opens, so they keep counting. The
         // record's own turn_id "other" falls inside the group, so it neither makes the id a
         // duplicate nor replaces "t-1".
         return l.With({{"event", "runner_usage_unmapped"}, {"turn_id", "t-1"}, {"failure_code", "grok_usage_incomplete"}})
             .WithGroup("g");
       },
       {S("turn_id", "other")}, true},
      {"fields added after a group",
       [](logging::Logger l) {
         // The same three fields as in the case before, but added after the group opens, so none
         // of them counts and nothing is forwarded.
         return l.WithGroup("g").With(
             {{"event", "runner_usage_unmapped"}, {"turn_id", "t-1"}, {"failure_code", "grok_usage_incomplete"}});
       },
       {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = NewUsageLogHandler(nullptr);
    Deliveries got;
    // The binding is set on the root handler, and the derived logger reaches it because derived
    // handlers share it.
    handler->Bind(got.Func());
    c.derive(logging::Logger(handler)).LogAttrs(Level::kInfo, "usage", c.record_attrs);
    EXPECT_EQ(got.Logs().size(), c.forwarded ? 1u : 0u);
    // Each forwarded case uses the id "t-1", so this also shows that the id was taken from the
    // fields that count and not from the grouped "other".
    if (c.forwarded) {
      EXPECT_THAT(got.TurnIDs(), ::testing::ElementsAre("t-1"));
    }
  }
}

TEST(UsageLogHandlerTest, WritesLocallyAsTheLocalHandlerSaysAndForwardsRegardless) {
  struct Case {
    std::string name;
    // The lowest level the wrapped JSON handler writes. It decides the local output and has no say
    // in forwarding.
    Level local_level;
    Level record_level;
    std::vector<logging::Attr> attrs;
    // The two outcomes are listed separately because they are independent: a usage record at info
    // under a local handler set to error is forwarded but not written, and a plain info record is
    // written but not forwarded.
    bool written_locally;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      {"usage record", Level::kInfo, Level::kInfo, Usage("t", "grok_cost_partial"), true, true},
      {"usage record with the local handler at error", Level::kError, Level::kInfo,
       Usage("t", "grok_cost_partial"), false, true},
      {"plain info record", Level::kInfo, Level::kInfo, {S("event", "something")}, true, false},
      {"debug record below the local level", Level::kInfo, Level::kDebug, Usage("t", "grok_cost_partial"), false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<logging::logtest::RecordingWriter>();
    auto handler = NewUsageLogHandler(logging::NewJSONHandler(out, {c.local_level}));
    Deliveries got;
    handler->Bind(got.Func());
    logging::Logger(handler).LogAttrs(c.record_level, "usage could not be mapped", c.attrs);
    // Looks only at whether something was written, so the case does not depend on the JSON format.
    // The text is printed on failure.
    EXPECT_EQ(!out->Writes().empty(), c.written_locally) << out->Text();
    EXPECT_EQ(got.Logs().size(), c.forwarded ? 1u : 0u);
  }
}

TEST(UsageLogHandlerTest, EnabledForInfoAndWarnWhateverTheLocalLevel) {
  auto out = std::make_shared<logging::logtest::RecordingWriter>();
  auto at_error = NewUsageLogHandler(logging::NewJSONHandler(out, {Level::kError}));
  // Info has to be enabled although the local handler is set to error, because a usage record must
  // get as far as Handle to be forwarded.
  EXPECT_TRUE(at_error->Enabled(Level::kInfo));
  EXPECT_TRUE(at_error->Enabled(Level::kWarn));
  EXPECT_TRUE(at_error->Enabled(Level::kError));
  // Debug is not a level that usage records are forwarded at, so here the local handler's answer
  // stands.
  EXPECT_FALSE(at_error->Enabled(Level::kDebug));
  auto at_debug = NewUsageLogHandler(logging::NewJSONHandler(out, {Level::kDebug}));
  EXPECT_TRUE(at_debug->Enabled(Level::kDebug));
  // Error is decided by the wrapped handler, and with none there is nobody to say yes.
  EXPECT_FALSE(NewUsageLogHandler(nullptr)->Enabled(Level::kError));
}

// A local handler whose output fails.
class FailingHandler final : public logging::Handler {
 public:
  bool Enabled(Level) const override { return true; }
  base::Status Handle(const logging::Record&) const override { return base::Unexpected("disk full"); }
  // Derived handlers fail in the same way. The attributes can be dropped because this handler
  // never writes them.
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr>) const override {
    return std::make_shared<FailingHandler>();
  }
  logging::HandlerPtr WithGroup(std::string) const override { return std::make_shared<FailingHandler>(); }
};

TEST(UsageLogHandlerTest, ReturnsTheLocalErrorAndStillForwards) {
  auto handler = NewUsageLogHandler(std::make_shared<FailingHandler>());
  Deliveries got;
  handler->Bind(got.Func());
  // Calls Handle directly, not through a Logger, because the returned status is what the test is
  // about.
  base::Status st = handler->Handle(logging::Record{base::Time::Now(), Level::kInfo, "m", Usage("t", "grok_cost_partial")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk full");
  // The failed local write comes back as the error, yet the record was still delivered once.
  EXPECT_EQ(got.Logs().size(), 1u);
}

TEST(UsageLogHandlerTest, ForwardsOnlyWhileBoundAndDerivedHandlersShareTheBinding) {
  auto handler = NewUsageLogHandler(nullptr);
  // Derived before Bind is called, so the test also shows that a binding made later on the root
  // reaches handlers that already exist.
  logging::Logger derived = logging::Logger(handler).With({{"event", "runner_usage_unmapped"}});
  auto log = [&] { derived.Info("usage", {{"turn_id", "t"}, {"failure_code", "grok_cost_partial"}}); };
  Deliveries got;
  log();  // before binding: local only
  handler->Bind(got.Func());
  log();
  handler->Unbind();
  log();
  // Three records were logged and only the second fell between Bind and Unbind. The first is not
  // caught up on once a function is bound.
  EXPECT_EQ(got.Logs().size(), 1u);
}

TEST(UsageLogHandlerTest, ForwardedRecordCarriesOnlyTheFiveFieldsInUTC) {
  auto handler = NewUsageLogHandler(nullptr);
  // The same instant expressed at two hours ahead of UTC. Without conversion the output would read
  // 00:13:20 on the 15th instead of 22:13:20 on the 14th.
  const base::Time local_time = base::Time::FromUnix(1700000000, 123).InOffset(2 * 3600);
  auto got = handler->UsageEvent(logging::Record{
      local_time, Level::kWarn, "usage could not be mapped",
      {S("event", "runner_usage_unmapped"), S("turn_id", "turn-7"), S("failure_code", "codex_model_usage_invalid"),
       S("reason", "a secret-looking reason")}});
  ASSERT_TRUE(got);
  auto json = base::Encode(*got);
  ASSERT_TRUE(json);
  // Comparing the whole text pins the field order, the nanoseconds and the absence of anything
  // else: neither the message nor the "reason" attribute may appear.
  EXPECT_EQ(*json,
            R"({"occurred_at":"2023-11-14T22:13:20.000000123Z","level":"warn","event":"runner_usage_unmapped",)"
            R"("turn_id":"turn-7","failure_code":"codex_model_usage_invalid"})");
}

TEST(UsageLogHandlerTest, CodeLevels) {
  EXPECT_EQ(UsageFailureCodeLevel("acp_claude_usage_unsplit"), Level::kWarn);
  EXPECT_EQ(UsageFailureCodeLevel("prompt_usage_invalid"), Level::kWarn);
  EXPECT_EQ(UsageFailureCodeLevel("codex_subagent_usage_unreported"), Level::kInfo);
  EXPECT_EQ(UsageFailureCodeLevel("llm_usage_cache_unreported"), Level::kInfo);
  EXPECT_EQ(UsageFailureCodeLevel(""), std::nullopt);
  // A code outside the known set has no level at all, so no choice of level would get its record
  // forwarded.
  EXPECT_EQ(UsageFailureCodeLevel("zzz"), std::nullopt);
}

TEST(UsageLogForwardingTest, DialledClientSendsUsageRecordsAsRunnerLog) {
  std::string why = platform::TestPeer::Unavailable();
  // A non-empty string is the reason this test cannot run here, and it becomes the skip message.
  if (!why.empty()) GTEST_SKIP() << why;
  EngineEmulator engine;
  ASSERT_TRUE(engine.Start());
  // Made before the dial because the dial option does the binding; the test never calls Bind
  // itself.
  auto handler = NewUsageLogHandler(nullptr);
  auto client = Client::Dial(base::Context::Background(), engine.URL(), "r", nullptr,
                             {WithUsageLogForwarding(handler)});
  ASSERT_TRUE(client) << client.error().Text();
  // Waiting for the hello shows that the connection works before the usage record is logged.
  ASSERT_TRUE(engine.WaitFor("message", "runner/hello"));

  logging::Logger(handler).Info("usage could not be mapped",
                                {{"event", "runner_usage_unmapped"}, {"turn_id", "turn-9"},
                                 {"failure_code", "grok_session_usage_unavailable"}});
  auto sent = engine.WaitFor("message", "runner/log");
  ASSERT_TRUE(sent);
  const base::JsonValue* params = sent->Find("msg")->Find("params");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(EngineEmulator::Str(*params, "level"), "info");
  EXPECT_EQ(EngineEmulator::Str(*params, "event"), "runner_usage_unmapped");
  EXPECT_EQ(EngineEmulator::Str(*params, "turn_id"), "turn-9");
  EXPECT_EQ(EngineEmulator::Str(*params, "failure_code"), "grok_session_usage_unavailable");

  // Unbinding first waits for a delivery in progress and stops later ones, so none can run into
  // the Client while it closes.
  handler->Unbind();
  EXPECT_TRUE((*client)->Close());
}

// A failed Dial destroys its Client at once, before anyone can unbind the
// handler: a record logged then must not reach it.
TEST(UsageLogForwardingTest, RecordAfterAFailedDialReachesNoClient) {
  auto handler = NewUsageLogHandler(nullptr);
  // Nothing is expected to listen on port 1 of the loopback address, so the dial fails without
  // needing an engine.
  auto client = Client::Dial(base::Context::Background(), "ws://127.0.0.1:1/runner", "r", nullptr,
                             {WithUsageLogForwarding(handler)});
  ASSERT_FALSE(client);
  // There is no result to compare: the test passes when this call returns without touching the
  // destroyed Client.
  logging::Logger(handler).Warn("usage could not be mapped", {{"event", "runner_usage_unmapped"},
                                                              {"turn_id", "turn-9"},
                                                              {"failure_code", "grok_cost_invalid"}});
  // Clearing the binding must also work when the Client it referred to no longer exists.
  handler->Unbind();
}

}  // namespace
}  // namespace kelvara::runner
