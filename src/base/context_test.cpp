/*
 * Checks the context tree from the outside: how an end and its cause spread downwards, how
 * deadlines combine, how values are found, and how callbacks and waits react to an end. Some tests
 * also read the listener and pending timer counts to show that ended contexts leave nothing
 * registered. The timer count is shared by the whole process, so it is compared with one taken at
 * the start of the test. Where threads must meet at a certain point, a Signal orders them.
 */
#include "base/context.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"

namespace kelvara::base {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Safety net only: every wait below ends long before this unless broken.
constexpr auto kPatience = 30s;

// A live context gives nullopt, which counts as a mismatch.
bool IsError(const std::optional<Error>& err, const Error& want) {
  return err.has_value() && err->SameAs(want);
}

TEST(ContextTest, BackgroundNeverEnds) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Cause().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.CanEnd());
  // There is no state to be signalled, so this sleeps out the full millisecond and returns false.
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_EQ(bg.RegisteredForTesting(), 0u);
  EXPECT_FALSE(Context().Done());
}

TEST(ContextTest, CancelCauses) {
  const Error first("first cause");
  const Error second("second cause");
  struct Case {
    const char* name;
    std::vector<std::optional<Error>> cancels;  // nullopt: plain cancel()
    Error want_cause;
  };
  const std::vector<Case> cases = {
      {"plain", {std::nullopt}, ErrContextCanceled()},
      {"plain twice", {std::nullopt, std::nullopt}, ErrContextCanceled()},
      {"with cause", {first}, first},
      {"first cause wins", {first, second}, first},
      {"plain then cause", {std::nullopt, first}, ErrContextCanceled()},
      {"cause then plain", {first, std::nullopt}, first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(ctx.Err().has_value());
    // Each call reaches EndTree, but MarkDone stores error and cause only on the first. A plain
    // cancel() passes ErrContextCanceled() as its cause, so in "plain then cause" the later cause
    // finds the state already ended.
    for (const auto& cause : c.cancels) {
      if (cause) {
        cancel(*cause);
      } else {
        cancel();
      }
    }
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(IsError(ctx.Err(), ErrContextCanceled()));
    EXPECT_TRUE(IsError(ctx.Cause(), c.want_cause));
    EXPECT_TRUE(ctx.WaitFor(0ns));
  }
}

// A default CancelFunc has a null state, and both overloads end up at the check for it.
TEST(ContextTest, DefaultCancelFuncDoesNothing) {
  CancelFunc cancel;
  cancel();
  cancel(Error("x"));
}

TEST(ContextTest, ParentEndsDescendantsWithItsCause) {
  static const ContextKey<int> kKey;
  const Error cause("shutting down");
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  const Context valued = WithValue(child, kKey, 7);
  // The value node shares the state of child, so grandchild registers with child and is reached
  // from parent in two steps.
  auto [grandchild, cancel_grandchild] = WithTimeout(valued, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  // Ending goes downwards only: sibling removes itself from the parent's listeners and leaves
  // parent and child live.
  cancel_sibling();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  cancel_parent(cause);
  for (const Context& ctx : {parent, child, valued, grandchild}) {
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(IsError(ctx.Err(), ErrContextCanceled()));
    EXPECT_TRUE(IsError(ctx.Cause(), cause));
  }
  // The sibling ended first, with its own cause.
  EXPECT_TRUE(IsError(sibling.Cause(), ErrContextCanceled()));
  // Sibling left when it was cancelled, and child's entry was taken out when parent was marked
  // done.
  EXPECT_EQ(parent.RegisteredForTesting(), 0u);
}

TEST(ContextTest, ChildOfEndedParentEndsAtOnce) {
  const Error cause("gone");
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel(cause);
  // The ended parent refuses the new listener and hands back its error and cause, with which the
  // child is ended before WithCancel returns.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(IsError(child.Err(), ErrContextCanceled()));
  EXPECT_TRUE(IsError(child.Cause(), cause));
  // The parent's end wins over a deadline that has passed as well.
  auto [late, cancel_late] = WithDeadline(parent, steady_clock::now() - 1s);
  // NewCancelContext registers with the parent before it looks at the deadline. The state is
  // already done by then, so the deadline step is skipped.
  EXPECT_TRUE(IsError(late.Err(), ErrContextCanceled()));
  EXPECT_TRUE(IsError(late.Cause(), cause));
  EXPECT_EQ(parent.RegisteredForTesting(), 0u);
}

TEST(ContextTest, DeadlineEndsContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  auto [child, cancel_child] = WithCancel(ctx);
  // Waits on the child because the parent is marked done first: once child is done, ctx is too.
  // Waiting on ctx could return before child had been ended.
  ASSERT_TRUE(child.WaitFor(kPatience));
  for (const Context& c : {ctx, child}) {
    EXPECT_TRUE(IsError(c.Err(), ErrContextDeadlineExceeded()));
    EXPECT_TRUE(IsError(c.Cause(), ErrContextDeadlineExceeded()));
  }
  cancel();  // after the deadline: changes nothing
  EXPECT_TRUE(IsError(ctx.Err(), ErrContextDeadlineExceeded()));
}

TEST(ContextTest, PassedDeadlineEndsAtOnce) {
  // A deadline equal to the current time counts as passed, so 0ns ends the context inside the
  // call, like the negative timeouts, without using the timer thread.
  for (auto timeout : {0ns, -5ns, std::chrono::nanoseconds(-1h)}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    EXPECT_TRUE(IsError(ctx.Err(), ErrContextDeadlineExceeded()));
  }
}

TEST(ContextTest, DeadlineIsTheEarliest) {
  const auto now = steady_clock::now();
  const auto soon = now + 1h;
  const auto later = now + 2h;
  auto [outer, cancel_outer] = WithDeadline(Context::Background(), soon);
  // Asking for 2h under a 1h parent keeps the 1h and takes no timer of its own. The 30min below is
  // earlier, so that context does get one.
  auto [keeps, cancel_keeps] = WithDeadline(outer, later);
  auto [shortens, cancel_shortens] = WithDeadline(keeps, now + 30min);
  auto [plain, cancel_plain] = WithCancel(outer);
  EXPECT_EQ(outer.Deadline(), soon);
  EXPECT_EQ(keeps.Deadline(), soon);
  EXPECT_EQ(shortens.Deadline(), now + 30min);
  EXPECT_EQ(plain.Deadline(), soon);
  // WithoutCancel builds a node with no state, and the deadline is kept in the state.
  EXPECT_EQ(WithoutCancel(outer).Deadline(), std::nullopt);
  cancel_outer();
  // The end travels from outer through keeps, and brings outer's error rather than a deadline
  // error.
  EXPECT_TRUE(IsError(shortens.Err(), ErrContextCanceled()));
}

TEST(ContextTest, CancelBeforeDeadlineReleasesTimer) {
  const std::size_t before = context_internal::PendingTimersForTesting();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  // One timer each for ctx and child; the plain parent has no deadline and adds none.
  EXPECT_EQ(context_internal::PendingTimersForTesting(), before + 2);
  cancel();
  EXPECT_TRUE(IsError(ctx.Err(), ErrContextCanceled()));
  cancel_parent();  // ends child through its parent
  EXPECT_TRUE(child.Done());
  // An ended state removes its timer before the cancel call returns, so the count can be read
  // without waiting.
  EXPECT_EQ(context_internal::PendingTimersForTesting(), before);
}

TEST(ContextTest, ManyShortLivedChildrenLeaveNothingBehind) {
  constexpr int kChildren = 100000;
  const std::size_t timers_before = context_internal::PendingTimersForTesting();
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1h);
  for (int i = 0; i < kChildren; ++i) {
    if (i % 2 == 0) {
      auto [child, cancel] = WithCancel(parent);
      cancel();
    } else {
      // This hour starts after the parent's, so the parent's deadline stays in force and the child
      // needs no timer.
      auto [child, cancel] = WithTimeout(parent, 1h);
      auto stop = AfterFunc(child, [] {});
      // Stopping while the child is live takes the callback off the child's listeners, so the
      // cancel below has nothing to run.
      EXPECT_TRUE(stop());
      cancel();
    }
  }
  EXPECT_EQ(parent.RegisteredForTesting(), 0u);
  // The one extra timer is the parent's own, still pending.
  EXPECT_EQ(context_internal::PendingTimersForTesting(), timers_before + 1);
  cancel_parent();
}

TEST(ContextTest, ConcurrentCreateAndCancel) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  std::atomic<int> ended{0};
  {
    TaskGroup group;
    for (int t = 0; t < 8; ++t) {
      // The init captures give each task its own copies of the handles, so tasks share only the
      // counter and the underlying state.
      group.Go([&ended, t, parent = parent, cancel_parent = cancel_parent] {
        for (int i = 0; i < 2000; ++i) {
          auto [child, cancel] = WithCancel(parent);
          // About a third of the children end themselves; the others wait for the parent. With t =
          // 0, i = 0 cancels itself and i = 1 blocks until the parent ends, so when i reaches 1000
          // the cancel_parent() below is a repeat that changes nothing.
          if ((i + t) % 3 == 0) cancel(Error("mine"));
          if (i == 1000 && t == 0) cancel_parent();
          child.Wait();  // ended by itself, or surely by the parent later
          if (child.Done()) ended.fetch_add(1);
          if ((i + t) % 3 != 0) cancel();
        }
      });
      // Ends the parent after five of the eight Go calls, so the end can meet children being
      // created. Children made later are ended as they are created.
      if (t == 4) cancel_parent(Error("stop"));
    }
    // Children still live are waiting on the parent, which has ended.
  }
  // One count for each turn of each task: 8 * 2000 = 16000.
  EXPECT_EQ(ended.load(), 8 * 2000);
  EXPECT_EQ(parent.RegisteredForTesting(), 0u);
}

TEST(ContextTest, DeepChainsKeepTheStackFlat) {
  constexpr int kDepth = 100000;
  static const ContextKey<int> kKey;
  {
    auto [root, cancel_root] = WithCancel(Context::Background());
    Context leaf = root;
    std::vector<CancelFunc> cancels;
    for (int i = 0; i < kDepth; ++i) {
      // Even turns put a value node between two cancellable ones, so the chain mixes both kinds.
      auto [next, cancel] = WithCancel(i % 2 == 0 ? WithValue(leaf, kKey, i) : leaf);
      leaf = std::move(next);
      cancels.push_back(std::move(cancel));
    }
    // The last turn, i = 99999, is odd and adds no value, so the nearest one comes from i = 99998.
    EXPECT_EQ(*leaf.Value(kKey), kDepth - 2);
    // Ends 100,001 nested states from a work list; recursion would need a stack frame for each
    // level.
    cancel_root();
    EXPECT_TRUE(leaf.Done());
  }
  {
    // Never cancelled, then dropped.
    auto [root, cancel_root] = WithCancel(Context::Background());
    Context leaf = root;
    // The CancelFunc is dropped each time. When leaf goes, its nodes go with it and each child
    // state is held only by its parent's listeners, so the last handle of root frees the whole
    // chain. The destructors do this in loops.
    for (int i = 0; i < kDepth; ++i) leaf = WithCancel(leaf).first;
  }
}

TEST(ContextTest, ValuesWalkUpTheParents) {
  static const ContextKey<std::string> kName;
  static const ContextKey<std::string> kOther;
  static const ContextKey<int> kNumber;
  const Context base = WithValue(Context::Background(), kName, std::string("outer"));
  const Context numbered = WithValue(base, kNumber, 42);
  auto [cancellable, cancel] = WithCancel(numbered);
  // A lookup stops at the first node with a matching key, so "inner" hides "outer" from here down
  // while kNumber is still found further up.
  const Context shadowed = WithValue(cancellable, kName, std::string("inner"));
  // Keeps the link to the parent node, which lookups follow, but not the state.
  const Context detached = WithoutCancel(shadowed);

  struct Case {
    const char* name;
    Context ctx;
    const char* want_name;  // nullptr: absent
    std::optional<int> want_number;
  };
  const std::vector<Case> cases = {
      {"background", Context::Background(), nullptr, std::nullopt},
      {"own value", base, "outer", std::nullopt},
      {"from parent", numbered, "outer", 42},
      {"through cancel", cancellable, "outer", 42},
      {"shadowed", shadowed, "inner", 42},
      {"without cancel", detached, "inner", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string* name = c.ctx.Value(kName);
    if (c.want_name == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(*name, c.want_name);
    }
    const int* number = c.ctx.Value(kNumber);
    EXPECT_EQ(number != nullptr, c.want_number.has_value());
    if (number != nullptr && c.want_number) {
      EXPECT_EQ(*number, *c.want_number);
    }
    // Same value type as kName but a different object: keys match by address, so it is absent
    // everywhere.
    EXPECT_EQ(c.ctx.Value(kOther), nullptr);
  }
  cancel();
  EXPECT_TRUE(shadowed.Done());  // a value node ends with its parent
}

TEST(ContextTest, WithoutCancelNeverEnds) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1h);
  const Context detached = WithoutCancel(parent);
  // With no state above it, the child registers nowhere, yet it has its own state and can still be
  // cancelled below.
  auto [child, cancel_child] = WithCancel(detached);
  EXPECT_EQ(parent.RegisteredForTesting(), 0u);  // nothing to register with
  cancel_parent();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.CanEnd());
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Deadline().has_value());
  cancel_child();
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, WaitReturnsWhenCancelledElsewhere) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_FALSE(ctx.WaitUntil(steady_clock::now()));
  std::thread canceller([cancel = cancel] { cancel(); });
  // Correct whether the cancel runs before or during the wait, since done is set under the lock
  // that the waiter checks it with.
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  canceller.join();
}

TEST(ContextTest, AfterFuncRunsOnItsOwnThreadAfterEnd) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal ran;
  std::thread::id ran_on;
  bool saw_done = false;
  auto stop = AfterFunc(ctx, [&, ctx = ctx] {
    ran_on = std::this_thread::get_id();
    saw_done = ctx.Done();
    // Not under any lock: context calls are fine here.
    auto [child, cancel_child] = WithCancel(ctx);
    saw_done = saw_done && child.Done();
    // Fired last, so ran_on and saw_done are written before the waiting test thread reads them.
    ran.Fire();
  });
  EXPECT_FALSE(ran.Fired());
  cancel();
  ASSERT_TRUE(ran.WaitFor(kPatience));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(saw_done);
  EXPECT_FALSE(stop());
}

TEST(ContextTest, AfterFuncStop) {
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto stop = AfterFunc(ctx, [] { ADD_FAILURE() << "ran after stop"; });
    EXPECT_EQ(ctx.RegisteredForTesting(), 1u);
    EXPECT_TRUE(stop());
    EXPECT_EQ(ctx.RegisteredForTesting(), 0u);
    // The first stop moved the registration out of pending, and only a pending one can be
    // prevented.
    EXPECT_FALSE(stop());
    cancel();
  }
  {
    // Already done: starts at once; stop is too late.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    Signal ran;
    auto stop = AfterFunc(ctx, [&ran] { ran.Fire(); });
    // The callback uses ran, so the scope must not end before it has fired.
    EXPECT_TRUE(ran.WaitFor(kPatience));
    EXPECT_FALSE(stop());
  }
  {
    // A context that never ends: the run is prevented once.
    auto stop = AfterFunc(Context::Background(), [] { ADD_FAILURE(); });
    // There is no state to unregister from; the registration alone remembers that it was stopped.
    EXPECT_TRUE(stop());
    EXPECT_FALSE(stop());
  }
}

TEST(ContextTest, AfterFuncMayStopItself) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal ran;
  std::function<bool()> stop;
  Signal stop_set;
  bool stop_result = true;
  stop = AfterFunc(ctx, [&] {
    // The callback reads stop by reference, so it waits until the assignment is known to be
    // complete.
    stop_set.Wait();
    // This does not wait for itself: the registered callback only hands the function to the pool
    // and can finish while it runs. With OnDone, the same call would wait for its own return.
    stop_result = stop();
    ran.Fire();
  });
  stop_set.Fire();
  cancel();
  ASSERT_TRUE(ran.WaitFor(kPatience));
  EXPECT_FALSE(stop_result);
}

TEST(ContextTest, AfterFuncKeepsDroppedContextAlive) {
  Signal ran;
  // The handles are temporaries, so after this statement the timer service keeps the state alive,
  // and the state keeps the callback.
  AfterFunc(WithTimeout(Context::Background(), 5ms).first, [&ran] { ran.Fire(); });
  EXPECT_TRUE(ran.WaitFor(kPatience));

  Signal ran_child;
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  // Here the parent's listeners hold the dropped child in the same way.
  AfterFunc(WithCancel(parent).first, [&ran_child] { ran_child.Fire(); });
  cancel_parent();
  EXPECT_TRUE(ran_child.WaitFor(kPatience));
}

TEST(ContextTest, OnDoneRunsOnTheEndingThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread::id ran_on;
  auto stop = OnDone(ctx, [&ran_on] { ran_on = std::this_thread::get_id(); });
  cancel();
  // The callback ran inside cancel() on this thread, so ran_on can be read without a Signal.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(stop());

  bool ran_now = false;
  auto stop_now = OnDone(ctx, [&ran_now] { ran_now = true; });
  EXPECT_TRUE(ran_now);
  EXPECT_FALSE(stop_now());
}

TEST(ContextTest, OnDoneStopWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal started, release;
  std::atomic<bool> stop_returned{false};
  // Starts as true, so the final check fails unless the callback stores false.
  bool returned_early = true;
  auto stop = OnDone(ctx, [&] {
    started.Fire();
    release.Wait();
    // Still inside the callback: true here would mean that stop() had returned without waiting for
    // it.
    returned_early = stop_returned.load();
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  ASSERT_TRUE(started.WaitFor(kPatience));
  Signal stopping;
  bool stop_result = true;
  std::thread stopper([&] {
    stopping.Fire();
    stop_result = stop();
    stop_returned = true;
  });
  // Shows only that the stopper is about to call stop(). Whether it is inside by the time of the
  // release or arrives later, stop() returns false.
  stopping.Wait();
  release.Fire();
  stopper.join();
  canceller.join();
  EXPECT_FALSE(returned_early);
  EXPECT_FALSE(stop_result);
}

TEST(ContextTest, WaitCondition) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  {
    // Condition met from another thread.
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread setter([&] {
      MutexLock lock(mu);
      ready = true;
      cv.SignalAll();
    });
    {
      // The inner scope releases mu before the join; joining with it held would block a setter
      // that has not yet locked it.
      MutexLock lock(mu);
      EXPECT_TRUE(WaitCondition(ctx, mu, cv, [&] { return ready; }));
    }
    setter.join();
  }
  {
    // Context ends first.
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] { cancel(); });
    {
      MutexLock lock(mu);
      EXPECT_FALSE(WaitCondition(ctx, mu, cv, [] { return false; }));
    }
    canceller.join();
    // Neither the end nor the wait leaves a wake-up request registered.
    EXPECT_EQ(ctx.RegisteredForTesting(), 0u);
  }
  {
    // Ended by a thread that holds mu (and signals nothing itself).
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      MutexLock lock(mu);
      // WaitCondition has its wake-up sent from a pool thread, which can wait for mu. Sent from
      // this thread, it would lock mu a second time.
      cancel();
    });
    {
      MutexLock lock(mu);
      EXPECT_FALSE(WaitCondition(ctx, mu, cv, [] { return false; }));
    }
    canceller.join();
  }
  {
    // A context that never ends waits for the condition only.
    ready = false;
    std::thread setter([&] {
      MutexLock lock(mu);
      ready = true;
      cv.SignalAll();
    });
    {
      MutexLock lock(mu);
      // As this context cannot end, the call becomes a plain wait on cv with no wake-up
      // registered.
      EXPECT_TRUE(WaitCondition(Context::Background(), mu, cv, [&] { return ready; }));
    }
    setter.join();
  }
}

}  // namespace
}  // namespace kelvara::base
