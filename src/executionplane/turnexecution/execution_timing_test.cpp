#include "executionplane/turnexecution/execution_timing.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kelvara::turnexecution {
namespace {

using std::chrono::milliseconds;
using runnerproto::TurnLifecycle;

// Stands in for the runner's message variant.
using Message = std::variant<std::monostate, TurnLifecycle, std::string>;
using Sink = MessageSink<Message>;

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  Clock Get() {
    return [this] { return now; };
  }
};

TurnLifecycle Lifecycle(std::string status, std::optional<std::int64_t> duration = std::nullopt) {
  TurnLifecycle l;
  l.turn_id = "turn-1";
  l.status = std::move(status);
  if (duration) l.execution_duration_ms = runnerproto::WireInt64(*duration);
  return l;
}

std::optional<std::int64_t> Duration(const Message& m) {
  const auto& l = std::get<TurnLifecycle>(m);
  if (!l.execution_duration_ms) return std::nullopt;
  return l.execution_duration_ms->value;
}

struct Recorder {
  std::vector<Message> got;
  Sink Get() {
    return [this](Message m) { got.push_back(std::move(m)); };
  }
};

TEST(ExecutionTimingTest, TurnFailingBeforeAnyHandoffReportsZeroAndOnlyTerminalStatusesAreStamped) {
  Recorder rec;
  ManualClock clock;
  auto [ctx, sink] = Observe<Message>(base::Context::Background(), rec.Get(), clock.Get());
  sink(Lifecycle("running", 7));
  sink(std::string("event"));
  clock.now += milliseconds(500);
  sink(Lifecycle("failed", 99));       // a stale value is replaced
  sink(Lifecycle("Running"));          // not exactly "running": terminal
  sink(Lifecycle(" running "));
  ASSERT_EQ(rec.got.size(), 5u);
  EXPECT_EQ(Duration(rec.got[0]), 7);  // passed as it was
  EXPECT_EQ(std::get<std::string>(rec.got[1]), "event");
  EXPECT_EQ(Duration(rec.got[2]), 0);
  EXPECT_EQ(Duration(rec.got[3]), 0);
  EXPECT_EQ(Duration(rec.got[4]), 0);
  EXPECT_FALSE(Handoff(ctx));  // frozen by the failed lifecycle
}

TEST(ExecutionTimingTest, DurationRunsFromTheFirstHandoffToFinishAndStaysFrozen) {
  Recorder rec;
  ManualClock clock;
  auto [ctx, sink] = Observe<Message>(base::Context::Background(), rec.Get(), clock.Get());
  clock.now += milliseconds(300);  // admission and set-up do not count
  ASSERT_TRUE(Handoff(ctx));
  clock.now += milliseconds(50);
  ASSERT_TRUE(Handoff(ctx));  // a later round keeps the first instant
  clock.now += std::chrono::microseconds(1'250'900);
  Finish(ctx);
  clock.now += milliseconds(4000);  // the lifecycle is sent later
  TurnLifecycle original = Lifecycle("completed", 1);
  sink(original);
  Finish(ctx);
  sink(Lifecycle("failed"));
  ASSERT_EQ(rec.got.size(), 2u);
  EXPECT_EQ(Duration(rec.got[0]), 1300);  // 1300.9 ms truncated
  EXPECT_EQ(Duration(rec.got[1]), 1300);
  EXPECT_EQ(original.execution_duration_ms->value, 1);  // the caller's record is a copy
  EXPECT_FALSE(Handoff(ctx));
}

TEST(ExecutionTimingTest, TerminalLifecycleThroughTheSinkFreezesWithoutFinish) {
  Recorder rec;
  ManualClock clock;
  auto [ctx, sink] = Observe<Message>(base::Context::Background(), rec.Get(), clock.Get());
  ASSERT_TRUE(Handoff(ctx));
  clock.now += milliseconds(42);
  sink(Lifecycle("cancelled"));
  clock.now += milliseconds(42);
  Finish(ctx);
  sink(Lifecycle("completed"));
  EXPECT_EQ(Duration(rec.got[0]), 42);
  EXPECT_EQ(Duration(rec.got[1]), 42);
}

void Unwrapped(Message) {}

TEST(ExecutionTimingTest, ObserveTwiceOnOneChainInstallsOneMeasurementAndWrapsOnce) {
  Recorder rec;
  ManualClock clock;
  auto [outer, sink] = Observe<Message>(base::Context::Background(), rec.Get(), clock.Get());
  auto [child, cancel] = base::WithCancel(outer);
  ManualClock other;
  auto [inner, inner_sink] = Observe<Message>(child, Sink(&Unwrapped), other.Get());
  ASSERT_NE(inner_sink.target<void (*)(Message)>(), nullptr);
  EXPECT_EQ(*inner_sink.target<void (*)(Message)>(), &Unwrapped);

  // The inner layer reaches the outer measurement (and its clock).
  ASSERT_TRUE(Handoff(inner));
  clock.now += milliseconds(20);
  other.now += milliseconds(999);
  Finish(inner);
  sink(Lifecycle("completed"));
  EXPECT_EQ(Duration(rec.got[0]), 20);
  EXPECT_FALSE(Handoff(outer));
  cancel();
}

TEST(ExecutionTimingTest, HandoffRefusesFrozenOrEndedContextsAndDoesNotStartOnAnEndedOne) {
  Recorder rec;
  ManualClock clock;
  auto [ctx, sink] = Observe<Message>(base::Context::Background(), rec.Get(), clock.Get());
  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(Handoff(ended));  // refused, and the clock did not start
  clock.now += milliseconds(100);
  ASSERT_TRUE(Handoff(ctx));
  clock.now += milliseconds(5);
  Finish(ctx);
  EXPECT_FALSE(Handoff(ctx));  // live, but frozen
  sink(Lifecycle("completed"));
  EXPECT_EQ(Duration(rec.got[0]), 5);

  // Without a measurement: a plain liveness check, and Finish does nothing.
  EXPECT_TRUE(Handoff(base::Context::Background()));
  auto [plain, plain_cancel] = base::WithCancel(base::Context::Background());
  Finish(plain);
  EXPECT_TRUE(Handoff(plain));
  plain_cancel();
  EXPECT_FALSE(Handoff(plain));
}

// Hand-offs, Finish and terminal lifecycles from several tasks of one turn:
// every lifecycle carries the one frozen value.
TEST(ExecutionTimingTest, ConcurrentHandoffsFinishesAndLifecyclesAgreeOnOneValue) {
  base::Mutex mu;
  std::vector<std::int64_t> seen;
  Sink record = [&](Message m) {
    base::MutexLock lock(mu);
    seen.push_back(*Duration(m));
  };
  auto [ctx, sink] = Observe<Message>(base::Context::Background(), record);
  ASSERT_TRUE(Handoff(ctx));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 200; ++j) {
        Handoff(ctx);
        if (i % 2 == 0) Finish(ctx);
        sink(Lifecycle("completed"));
      }
    });
  }
  for (auto& t : threads) t.join();
  base::MutexLock lock(mu);
  ASSERT_EQ(seen.size(), 1600u);
  for (std::int64_t v : seen) EXPECT_EQ(v, seen.front());
}

}  // namespace
}  // namespace kelvara::turnexecution
