/*
 * Checks the admission's counting, its block and allow states, its scope binding and the creation
 * of its slot. Small helpers take Mu() around each Locked call, so a test may use them just when
 * it does not hold the lock itself. Each admission is local to its test, so no count or block
 * carries over, and release functions are called while that admission is still alive.
 */
#include "runner/runtime_work_admission.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kelvara::runner {
namespace {

// Pins which methods are counted and refused while blocked; giving a method another work class in
// its table row has to be matched here.
TEST(StartsRuntimeWorkTest, FixedTableByExactName) {
  const std::vector<std::string> work = {
      "fs/list", "fs/read", "fs/stat", "fs/write", "fs/search", "fs/raw/read", "git/status",
      "git/diffs", "git/history", "git/branches", "git/commit-files", "git/stage", "git/commit",
      "git/switch", "git/restore", "git/apply-hunk", "git/fetch", "git/push", "git/sync",
      "git/publish", "command/run", "project/probe", "project/materialize",
      "project/materialization/status", "skill/list", "skill/resolve", "skill/install",
      "watch/start", "terminal/open", "turn/apply", "session/connect", "session/state/get",
      "session/mode/set", "session/config/set", "session/debug/set",
      "session/runtime-config/set", "environment/capabilities",
      "runtime/git-identity/configure"};
  ASSERT_EQ(work.size(), 38u);
  for (const std::string& m : work) EXPECT_TRUE(StartsRuntimeWork(m)) << m;
  // The last entries probe exact matching: other case, a trailing space and an empty name all miss
  // the table, and a miss counts as no runtime work.
  const std::vector<std::string> control = {
      "turn/dispatch", "turn/dispatch/status", "turn/dispatch/acknowledge", "turn/attach",
      "turn/steer", "turn/steer/status", "terminal/close", "watch/stop", "preview/ports.list",
      "session/process/stop", "sandbox/processes/list", "sandbox/resources/configure",
      "runtime/block_new_work", "runtime/allow_new_work", "runtime/retirement/status",
      "turn/cancel", "terminal/input", "terminal/resize", "unknown/method", "FS/READ",
      "fs/read ", ""};
  for (const std::string& m : control) EXPECT_FALSE(StartsRuntimeWork(m)) << m;
}

// A method with nothing in flight has no entry in the map, so a missing key reads as 0.
std::int64_t Count(RuntimeWorkAdmission& a, const std::string& method) {
  base::MutexLock lock(a.Mu());
  auto it = a.ControlsLocked().find(method);
  return it == a.ControlsLocked().end() ? 0 : it->second;
}

std::int64_t Callbacks(RuntimeWorkAdmission& a) {
  base::MutexLock lock(a.Mu());
  return a.CallbacksLocked();
}

// Holds the lock for the one step and drops it on return, as BlockLocked requires its caller to
// hold mu_.
base::Status Block(RuntimeWorkAdmission& a, std::string_view id) {
  base::MutexLock lock(a.Mu());
  return a.BlockLocked(id);
}

base::Status Allow(RuntimeWorkAdmission& a, std::string_view id) {
  base::MutexLock lock(a.Mu());
  return a.AllowLocked(id);
}

TEST(RuntimeWorkAdmissionTest, CountsWorkUntilReleasedOnce) {
  RuntimeWorkAdmission a;
  base::Result<ReleaseFunc> first = a.BeginRuntimeWork("fs/read");
  base::Result<ReleaseFunc> second = a.BeginRuntimeWork("fs/read");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Count(a, "fs/read"), 2);
  // The copy is taken before the first call, yet shares its flag: three calls through two handles
  // take the count from 2 to 1, not below.
  ReleaseFunc copy = *first;
  (*first)();
  (*first)();
  copy();
  EXPECT_EQ(Count(a, "fs/read"), 1);
  (*second)();
  EXPECT_EQ(Count(a, "fs/read"), 0);

  base::Result<ReleaseFunc> control = a.BeginRuntimeWork("turn/attach");
  ASSERT_TRUE(control);
  (*control)();
  // Calling the release of an uncounted method must leave no entry behind, not even one with a
  // count of zero.
  base::MutexLock lock(a.Mu());
  EXPECT_TRUE(a.ControlsLocked().empty());
}

TEST(RuntimeWorkAdmissionTest, ABlockRefusesNewWorkButNotControlsOrCallbacks) {
  RuntimeWorkAdmission a;
  base::Result<ReleaseFunc> before = a.BeginRuntimeWork("fs/read");
  ASSERT_TRUE(before);
  // Blocking does not wait for work in flight or cancel it: the earlier fs/read keeps its count
  // and can still be released later.
  ASSERT_TRUE(Block(a, "prep-1"));

  for (std::string_view m : {"fs/read", "turn/apply", "session/connect"}) {
    base::Result<ReleaseFunc> r = a.BeginRuntimeWork(m);
    ASSERT_FALSE(r) << m;
    EXPECT_TRUE(base::Is(r.error(), ErrRuntimeNewWorkBlocked()));
    EXPECT_EQ(r.error().Text(), "runtime_new_work_blocked");
  }
  EXPECT_EQ(Count(a, "fs/read"), 1) << "the request that started before is still counted";
  for (std::string_view m : {"turn/dispatch/status", "turn/attach", "terminal/close",
                             "watch/stop", "runtime/retirement/status", "turn/cancel",
                             "terminal/input", "terminal/resize"}) {
    // These results are dropped without being released, which leaves no count behind because
    // control methods are not counted.
    EXPECT_TRUE(a.BeginRuntimeWork(m)) << m;
  }
  ReleaseFunc callback = a.BeginRuntimeCallback();
  EXPECT_EQ(Callbacks(a), 1);
  callback();
  callback();
  EXPECT_EQ(Callbacks(a), 0);

  ASSERT_TRUE(Allow(a, "prep-1"));
  // Allowing the preparation lifts the refusal at once, even though the request from before the
  // block is still in flight.
  EXPECT_TRUE(a.BeginRuntimeWork("fs/read"));
  (*before)();
}

// Walks one admission through a sequence in which each step depends on the state left by those
// before it, so the order of the rows matters.
TEST(RuntimeWorkAdmissionTest, BlockAndAllowStates) {
  struct Step {
    std::string op;  // "block" or "allow"
    std::string id;
    bool ok;
    std::string blocked_by;  // the preparation in effect afterwards
  };
  // An allow for an id that was never blocked is stale. While p1 blocks, repeating it succeeds,
  // but p2 can neither block nor allow. Once p1 is allowed, allowing it again succeeds and
  // blocking it again is stale. With p2 in effect, even the released p1 gets a stale allow,
  // because the block in effect is compared before the released set.
  const std::vector<Step> steps = {
      {"allow", "never", false, ""},   {"block", "p1", true, "p1"},
      {"block", "p1", true, "p1"},     {"block", "p2", false, "p1"},
      {"allow", "p2", false, "p1"},    {"allow", "p1", true, ""},
      {"allow", "p1", true, ""},       {"block", "p1", false, ""},
      {"block", "p2", true, "p2"},     {"allow", "p1", false, "p2"},
  };
  RuntimeWorkAdmission a;
  for (const Step& s : steps) {
    base::Status st = s.op == "block" ? Block(a, s.id) : Allow(a, s.id);
    EXPECT_EQ(st.has_value(), s.ok) << s.op << " " << s.id;
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), ErrRuntimePreparationStale()));
    }
    // Taken after Block or Allow has returned, since those lock the same mutex, and dropped at the
    // end of each pass before the next step.
    base::MutexLock lock(a.Mu());
    EXPECT_EQ(a.PreparationIDLocked(), s.blocked_by) << s.op << " " << s.id;
  }
}

TEST(RuntimeWorkAdmissionTest, BindsOneScope) {
  runnerproto::RuntimeWorkScope scope{"runner-1", "adm-1", "gen-1", "instance"};
  RuntimeWorkAdmission a;
  ASSERT_TRUE(a.Bind(scope));
  ASSERT_TRUE(a.Bind(scope));
  runnerproto::RuntimeWorkScope other = scope;
  // A difference in one field is enough to make the scope another one; the failed bind must leave
  // the first scope in place.
  other.generation_id = "gen-2";
  base::Status st = a.Bind(other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "runtime_preparation_stale");
  base::MutexLock lock(a.Mu());
  EXPECT_EQ(*a.ScopeLocked(), scope);
}

// The second call must return the same object, or Clients sharing the slot would count and block
// separately.
TEST(RuntimeWorkAdmissionTest, MadeOnFirstUse) {
  std::shared_ptr<RuntimeWorkAdmission> slot;
  std::shared_ptr<RuntimeWorkAdmission> made = RuntimeAdmissionLocked(slot);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(RuntimeAdmissionLocked(slot), made);
}

}  // namespace
}  // namespace kelvara::runner
