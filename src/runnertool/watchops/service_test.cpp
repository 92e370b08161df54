/*
 * Runs the watch service against temporary directory trees polled every 20 ms, and checks the
 * batch-to-message conversion on its own with hand-built batches. The collector's callback appends
 * messages as the watches report them, while the test thread waits on a condition variable or
 * copies what has arrived. Tests with polled watches finish with Shutdown, so that no callback
 * runs into a collector that is already gone. A further back-end, whose handles wait until the
 * caller's context ends, reaches the failing stop paths without sitting out the time budget.
 */
#include "runnertool/watchops/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fswatch/polling.h"
#include "fswatch/tree_testing.h"

namespace kelvara::watchops {
namespace {

using namespace std::chrono_literals;
using fswatch::Change;
using fswatch::testing::TempTree;
using runnerproto::WorkspaceChanged;

runnerproto::ExecutionScope Scope(std::string chat) {
  runnerproto::ExecutionScope s;
  s.runner_id = "runner-1";
  s.chat_id = std::move(chat);
  return s;
}

// Collects the messages an emit function is given.
class Emitted {
 public:
  // The callback captures this, so the collector must outlive the watches it is given to. The
  // tests declare the service first, which destroys the collector before the service; the watches
  // must therefore have ended by then.
  runnerservices::EmitFunc Emit() {
    return [this](const runnerservices::Message& m) -> base::Status {
      base::MutexLock lock(mu_);
      msgs_.push_back(std::get<WorkspaceChanged>(m));
      cv_.SignalAll();
      return base::Ok();
    };
  }
  // The first message that lists `path`, waited for generously.
  std::optional<WorkspaceChanged> WaitPath(const std::string& path) {
    base::MutexLock lock(mu_);
    std::optional<WorkspaceChanged> found;
    // The predicate goes through the whole list, so a message that arrived before the call counts
    // too. A timeout leaves the result empty, which the callers assert against.
    cv_.WaitFor(mu_, 20s, [&]() KV_REQUIRES(mu_) {
      for (const auto& m : msgs_) {
        for (const auto& c : m.changes) {
          if (c.path == path) found = m;
        }
      }
      return found.has_value();
    });
    return found;
  }
  // Returns a copy made under the lock, so the caller can read it while a watch goes on appending.
  std::vector<WorkspaceChanged> All() {
    base::MutexLock lock(mu_);
    return msgs_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<WorkspaceChanged> msgs_ KV_GUARDED_BY(mu_);
};

std::shared_ptr<Service> FastService() {
  return New({WithBackend(fswatch::NewPollingBackend({.interval = 20ms}))});
}

runnerproto::WatchStartRequest StartReq(std::string id, std::string path, std::string chat = "chat-1") {
  return {std::move(id), std::move(path), Scope(std::move(chat))};
}

// Pads to three digits so that byte order equals numeric order: 7 gives "f007" and 99 gives
// "f099", which sorts before "f100". Keep i below 1000, since with four digits 3 - n.size() wraps
// round to a huge length.
std::string Numbered(int i) {
  std::string n = std::to_string(i);
  return "f" + std::string(3 - n.size(), '0') + n;
}

TEST(WorkspaceChangedEvent, MergesSortsCountsAndTruncates) {
  struct Case {
    std::string name;
    std::vector<Change> batch;
    std::size_t listed;
    std::int64_t count;
    bool truncated;
  };
  std::vector<Change> many, hundred;
  // Filled from f149 down to f000, so the result is in order only if the conversion sorts it.
  for (int i = 149; i >= 0; --i) many.push_back({Numbered(i), "added"});
  // Exactly at the limit of 100, where nothing is cut and truncated must stay false.
  for (int i = 0; i < 100; ++i) hundred.push_back({Numbered(i), "updated"});
  const std::vector<Case> cases = {
      {"150 paths", many, 100, 150, true},
      {"100 paths", hundred, 100, 100, false},
      {"one path twice, blanks", {{" a ", "added"}, {"  ", "added"}, {"a", "deleted"}}, 1, 1, false},
  };
  for (const Case& c : cases) {
    const WorkspaceChanged m = WorkspaceChangedEvent("w-1", c.batch, Scope("chat-1"));
    EXPECT_EQ(m.watch_id, "w-1");
    EXPECT_EQ(m.scope.chat_id, "chat-1");
    EXPECT_EQ(m.changes.size(), c.listed) << c.name;
    // The count is of distinct paths, not of batch entries: the last case has three entries, of
    // which one is blank and two name "a", and counts 1.
    EXPECT_EQ(m.changed_path_count, c.count) << c.name;
    EXPECT_EQ(m.truncated, c.truncated) << c.name;
    EXPECT_TRUE(std::is_sorted(m.changes.begin(), m.changes.end(),
                               [](const auto& a, const auto& b) { return a.path < b.path; }))
        << c.name;
  }
  // Shows that sorting comes before cutting. The batch starts at f149, so cutting it to 100 first
  // would leave f050 to f149 and end in "f149".
  EXPECT_EQ(WorkspaceChangedEvent("w", many, {}).changes.back().path, "f099");
  // " a " and "a" are one path after trimming, and added followed by deleted merges to "deleted".
  // The index relies on this case staying third in the table.
  EXPECT_EQ(WorkspaceChangedEvent("w", cases[2].batch, {}).changes,
            (std::vector<runnerproto::WorkspaceChange>{{"a", "deleted"}}));
}

TEST(Service, StartRefusals) {
  TempTree t;
  t.Write("file", "1");
  auto s = FastService();
  Emitted out;
  const struct {
    runnerproto::WatchStartRequest req;
    bool emit;
    std::string error;
  } cases[] = {
      {StartReq(" ", t.path()), true, "watch_id and path are required"},
      {StartReq("w", " \t"), true, "watch_id and path are required"},
      {StartReq("w", t.path()), false, "emit callback is required"},
      {StartReq("w", t / "missing"), true, "stat " + (t / "missing") + ": no such file or directory"},
      {StartReq("w", t / "file"), true, "invalid argument"},
  };
  for (const auto& c : cases) {
    auto got = s->Start(base::Context::Background(), c.req, c.emit ? out.Emit() : nullptr);
    // A refusal is an ordinary answer with started false and an error text, not a failed Result.
    ASSERT_TRUE(got) << c.error;
    EXPECT_FALSE(got->started);
    EXPECT_EQ(got->error, c.error);
  }
  // No refused start may leave an entry under "w". Stop for an id without a watch answers stopped
  // false and is no error.
  auto stop = s->Stop(base::Context::Background(), {"w"});
  ASSERT_TRUE(stop);
  EXPECT_FALSE(stop->stopped);
  EXPECT_TRUE(s->Shutdown(base::Context::Background()));
}

TEST(Service, RestartUnderAnIdMovesTheWatch) {
  TempTree first, second;
  auto s = FastService();
  Emitted old_out, new_out;
  // The padded id is the same id as the "w" used below, so the second Start replaces this watch
  // and does not add another.
  auto a = s->Start(base::Context::Background(), StartReq(" w ", first.path(), "chat-1"), old_out.Emit());
  ASSERT_TRUE(a && a->started) << (a ? a->error : a.error().Text());
  first.Write("before", "1");
  // Proves that the old watch was live; without this, its later silence would show nothing.
  ASSERT_TRUE(old_out.WaitPath("before"));
  auto b = s->Start(base::Context::Background(), StartReq("w", second.path(), "chat-2"), new_out.Emit());
  ASSERT_TRUE(b && b->started);
  // The old watch has ended when Start answers: nothing more reaches it.
  const std::size_t old_count = old_out.All().size();
  // Written before "moved", so an old watch that was still running would have had time to report
  // it by the time the new one reports.
  first.Write("after", "1");
  second.Write("moved", "1");
  auto m = new_out.WaitPath("moved");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->watch_id, "w");
  EXPECT_EQ(m->scope.chat_id, "chat-2");
  EXPECT_EQ(old_out.All().size(), old_count);
  auto stop = s->Stop(base::Context::Background(), {" w"});
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->stopped);
  EXPECT_TRUE(s->Shutdown(base::Context::Background()));
}

// Shutdown ends the context the watches run under. A later Start that reused it would get a watch
// that is cancelled from the outset, so the test waits for a real change after the second Start.
TEST(Service, StartAfterShutdownRunsUnderAFreshContext) {
  TempTree t;
  auto s = FastService();
  Emitted out;
  ASSERT_TRUE(s->Start(base::Context::Background(), StartReq("w", t.path()), out.Emit())->started);
  ASSERT_TRUE(s->Shutdown(base::Context::Background()));
  auto stop = s->Stop(base::Context::Background(), {"w"});
  ASSERT_TRUE(stop);
  EXPECT_FALSE(stop->stopped);  // shut down means gone
  ASSERT_TRUE(s->Start(base::Context::Background(), StartReq("w", t.path()), out.Emit())->started);
  t.Write("again", "1");
  EXPECT_TRUE(out.WaitPath("again"));
  EXPECT_TRUE(s->Shutdown(base::Context::Background()));
}

// A back-end whose watches never end, to see the 5 s budget give up.
class StuckBackend final : public fswatch::Backend {
 public:
  class Handle final : public fswatch::WatchHandle {
   public:
    void Stop() override {}
    // Blocks until the caller's context ends and then returns that context's error, which is where
    // the "context canceled" in the expected texts comes from.
    base::Status Wait(const base::Context& ctx) override {
      ctx.Wait();
      return base::Unexpected(*ctx.Err());
    }
  };
  base::Result<std::shared_ptr<fswatch::WatchHandle>> Start(const base::Context&, std::string_view,
                                                            fswatch::ChangeHandler) override {
    // Path, context and handler are ignored: the start succeeds and no change is ever reported.
    return std::shared_ptr<fswatch::WatchHandle>(std::make_shared<Handle>());
  }
};

TEST(Service, WatchesThatDoNotEndAreReportedAndKept) {
  auto s = New({WithBackend(std::make_shared<StuckBackend>())});
  Emitted out;
  ASSERT_TRUE(s->Start(base::Context::Background(), StartReq("a", "/x"), out.Emit())->started);
  ASSERT_TRUE(s->Start(base::Context::Background(), StartReq("b", "/x"), out.Emit())->started);
  // A cancelled caller's context ends every wait at once.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto st = s->Shutdown(ctx);
  ASSERT_FALSE(st);
  // One line for each of the two watches, so the first failure does not keep the second from being
  // tried and reported.
  EXPECT_EQ(st.error().Text(),
            "watch_shutdown_incomplete: context canceled\nwatch_shutdown_incomplete: context canceled");
  // "a" was kept by the failed Shutdown, so its old watch has to end before a new one may start.
  // That wait fails, and here the failure is an error Result, unlike the refusals above.
  auto restart = s->Start(ctx, StartReq("a", "/x"), out.Emit());
  ASSERT_FALSE(restart);
  EXPECT_TRUE(base::Is(restart.error(), base::ErrContextCanceled()));
  auto stop = s->Stop(ctx, {"b"});
  // An id without a watch would give a value with stopped false; the error shows that "b" was
  // still held.
  ASSERT_FALSE(stop);
}

}  // namespace
}  // namespace kelvara::watchops
