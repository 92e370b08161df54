/*
 * Checks the authority table, the stamping, the end-of-session rule and the replay store. Tests
 * that need a SnapshotAuthorities build their own, passing nullptr where no close callback is to
 * be observed. Replay tests count the runs of an operation and often put a number in the
 * snapshot's seq, so a repeated answer can be told from a fresh one. Signals and a condition
 * variable fix the order of concurrent calls where the outcome depends on it.
 */
#include "runner/snapshot_authority.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "runnerproto/session_control.h"

namespace kelvara::runner {
namespace {

using Authority = RunnerSessionPublicationAuthority;
using Snapshot = runnerproto::ACPSessionStateSnapshot;

Authority A(std::string id, std::string chat, std::string user = "u", std::string op = "session/state/get") {
  return Authority{std::move(id), "runner", std::move(chat), "ws", "acct", std::move(user), std::move(op)};
}

// The steps build on one another: c1 goes from a1 to a2, a4, back to a1 and then to nothing, while
// c2 holds a3 until it is forgotten.
TEST(SnapshotAuthoritiesTest, TableOperations) {
  SnapshotAuthorities t(nullptr);
  // Blank ids store nothing.
  EXPECT_FALSE(t.Replace(A(" ", "c1")));
  EXPECT_FALSE(t.Replace(A("a", "  ")));
  EXPECT_FALSE(t.InstallIfAbsent(A("", "c1")));
  EXPECT_FALSE(t.ForChat("c1"));

  // Ids are trimmed; the table key is the trimmed chat.
  EXPECT_FALSE(t.Replace(A(" a1 ", " c1 ")));
  auto stored = t.ForChat("c1 ");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, "a1");
  EXPECT_EQ(stored->chat_id, "c1");
  auto previous = t.Replace(A("a2", "c1"));
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->id, "a1");
  EXPECT_FALSE(t.InstallIfAbsent(A("a3", "c1")));
  EXPECT_TRUE(t.InstallIfAbsent(A(" a3 ", "c2")));

  // Conditional operations compare ids only, never the other fields.
  EXPECT_FALSE(t.ReplaceIfCurrent(A("a1", "c1"), A("a4", "c1")));
  // The expected side matches, yet accepting would put a record for c2 under the key c1.
  EXPECT_FALSE(t.ReplaceIfCurrent(A("a2", "c1"), A("a4", "c2")));  // another chat
  EXPECT_FALSE(t.ReplaceIfCurrent(A("a2", "c1"), A(" ", "c1")));
  // The user differs from the stored "u", which does not matter, and padding is trimmed on both
  // sides.
  EXPECT_TRUE(t.ReplaceIfCurrent(A(" a2 ", "c1", "other-user"), A(" a4 ", " c1 ")));
  EXPECT_EQ(t.ForChat("c1")->id, "a4");

  // A restore only undoes what is still stored.
  t.RestoreIfCurrent(true, A("a2", "c1"), A("a1", "c1"));
  // a4 took the place of a2, so undoing the store of a2 changes nothing.
  EXPECT_EQ(t.ForChat("c1")->id, "a4");
  t.RestoreIfCurrent(true, A("a4", "c1"), A("a1", "c1"));
  EXPECT_EQ(t.ForChat("c1")->id, "a1");
  t.RestoreIfCurrent(false, A("a1", "c1"), Authority{});
  EXPECT_FALSE(t.ForChat("c1"));

  // c2 holds a3, so the wrong id leaves it in place for the next call.
  EXPECT_FALSE(t.ForgetIfCurrent("c2", "a1"));
  EXPECT_TRUE(t.ForgetIfCurrent(" c2 ", " a3 "));
  EXPECT_FALSE(t.ForChat("c2"));
  t.Replace(A("a5", "c3"));
  t.Forget(" c3");
  EXPECT_FALSE(t.ForChat("c3"));
}

TEST(SnapshotAuthoritiesTest, StampingOverwritesTheIdentityOnly) {
  Snapshot s;
  s.chat_id = "c";
  s.workspace_id = "other-ws";
  s.runner_id = "other-runner";
  s.user_id = "other-user";
  s.seq = runnerproto::WireInt64(7);
  s.active = true;
  s.process = runnerproto::ACPSessionProcessStatus{"p", "s", "claude", "running"};
  s.config_cache_provenance = runnerproto::ACPConfigCacheProvenance{};
  s.config_cache_provenance->environment_kind = "sandbox";

  // The padding tests trimming and the empty account tests overwriting with nothing. The operation
  // "ignored" must not appear, since the stamp uses the one passed as argument.
  Authority a{" id ", " runner ", " c ", " ws ", "", " user ", "ignored"};
  Snapshot stamped = StampSnapshotResponseAuthority(" session/mode/set ", s, a);
  EXPECT_EQ(stamped.snapshot_authority_id, "id");
  EXPECT_EQ(stamped.snapshot_authority_operation, "session/mode/set");
  EXPECT_EQ(stamped.runner_id, "runner");
  EXPECT_EQ(stamped.chat_id, "c");
  EXPECT_EQ(stamped.workspace_id, "ws");
  EXPECT_EQ(stamped.account_id, "");  // overwritten by the empty value too
  EXPECT_EQ(stamped.user_id, "user");
  EXPECT_EQ(stamped.config_cache_provenance->user_id, "user");
  EXPECT_EQ(stamped.config_cache_provenance->environment_kind, "sandbox");
  // The original takes over just the fields that stamping may change; equal encodings then show
  // that the rest, such as seq and process, stayed the same. Provenance is copied whole, which is
  // why its environment_kind is checked separately above.
  Snapshot expected_rest = s;
  expected_rest.runner_id = stamped.runner_id;
  expected_rest.chat_id = stamped.chat_id;
  expected_rest.workspace_id = stamped.workspace_id;
  expected_rest.account_id = stamped.account_id;
  expected_rest.user_id = stamped.user_id;
  expected_rest.snapshot_authority_id = stamped.snapshot_authority_id;
  expected_rest.snapshot_authority_operation = stamped.snapshot_authority_operation;
  expected_rest.config_cache_provenance = stamped.config_cache_provenance;
  EXPECT_EQ(base::Encode(stamped).value(), base::Encode(expected_rest).value());

  // A provenance user already set stays.
  s.config_cache_provenance->user_id = "kept";
  EXPECT_EQ(StampSnapshotResponseAuthority("op", s, a).config_cache_provenance->user_id, "kept");

  // The current stamp uses the chat's own operation; other chats and other
  // messages pass unchanged.
  SnapshotAuthorities t(nullptr);
  t.Replace(A("a1", "c", "u", "turn/dispatch:t1"));
  Message m = t.StampCurrent(Message(s));
  EXPECT_EQ(std::get<Snapshot>(m).snapshot_authority_operation, "turn/dispatch:t1");
  Snapshot elsewhere = s;
  elsewhere.chat_id = "d";
  EXPECT_EQ(std::get<Snapshot>(t.StampCurrent(Message(elsewhere))).snapshot_authority_id, "");
  // Chat c has an authority, but this message is of another type and keeps its empty runner id.
  runnerproto::ACPProcessState p;
  p.chat_id = "c";
  EXPECT_EQ(std::get<runnerproto::ACPProcessState>(t.StampCurrent(Message(p))).runner_id, "");
}

// The rows cover the five ending states, some with padding or capitals, two states that do not end
// a session, and active snapshots, which stay open even when the process failed.
TEST(SnapshotAuthoritiesTest, EndOfSession) {
  struct Case {
    bool active;
    std::optional<std::string> state;  // nullopt: no process
    bool ends;
  } cases[] = {
      {false, std::nullopt, true},  {false, "DEACTIVATED", true}, {false, "Stopped ", true},
      {false, " crashed", true},    {false, "deleted", true},     {false, "failed", true},
      {false, "running", false},    {false, "", false},           {true, "failed", false},
      {true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.value_or("<no process>") + (c.active ? " active" : " inactive"));
    Snapshot s;
    s.active = c.active;
    if (c.state) s.process = runnerproto::ACPSessionProcessStatus{"p", "s", "claude", *c.state};
    EXPECT_EQ(RunnerSnapshotEndsSession(s), c.ends);
  }
}

// The id inside the record is fixed at "auth" even where a test passes Replay another one. The
// store is keyed by the argument; this field is just part of the encoded request.
runnerproto::ACPSessionStateRequest StateRequest(std::string chat) {
  runnerproto::ACPSessionStateRequest r;
  r.chat_id = std::move(chat);
  r.workspace_id = "ws";
  r.snapshot_authority_id = "auth";
  return r;
}

Snapshot Answer(std::int64_t seq) {
  Snapshot s;
  s.seq = runnerproto::WireInt64(seq);
  return s;
}

TEST(SnapshotReplayTest, IdenticalRequestsRunOnceAndShareTheAnswer) {
  SnapshotAuthorities t(nullptr);
  std::atomic<int> runs = 0;
  // entered shows that op is running and release keeps it there, so the other calls meet an
  // unfinished entry.
  base::Signal entered;
  base::Signal release;
  auto op = [&]() -> base::Result<Snapshot> {
    ++runs;
    entered.Fire();
    release.Wait();
    return Answer(5);
  };
  base::Result<Snapshot> first = base::Unexpected("unset");
  base::Result<Snapshot> second = base::Unexpected("unset");
  base::TaskGroup g;
  g.Go([&] { first = t.Replay(base::Context::Background(), "session/state/get", " auth ", StateRequest("c"), op); });
  // Once op has started, the entry for "auth" exists and the first caller owns it, so later calls
  // can only wait.
  entered.Wait();
  // The second caller waits for the run; a caller whose context ends gives up.
  g.Go([&] { second = t.Replay(base::Context::Background(), "session/state/get", "auth", StateRequest("c"), op); });
  auto [short_ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
  // release has not fired yet, so this wait can end only by its 20 ms deadline. That leaves the
  // shared run untouched.
  auto impatient = t.Replay(short_ctx, "session/state/get", "auth", StateRequest("c"), op);
  cancel();
  ASSERT_FALSE(impatient);
  EXPECT_EQ(impatient.error().Text(), "context deadline exceeded");
  release.Fire();
  g.Wait();
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->seq.value, 5);
  EXPECT_EQ(second->seq.value, 5);

  // A failure is answered again; only a new id runs again.
  auto failing = [&]() -> base::Result<Snapshot> {
    ++runs;
    return base::Unexpected("agent gone");
  };
  for (int i = 0; i < 2; ++i) {
    auto r = t.Replay(base::Context::Background(), "session/mode/set", "auth-2", StateRequest("c"), failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "agent gone");
  }
  // One run for "auth" plus one for "auth-2"; the second pass of the loop got the stored error.
  EXPECT_EQ(runs, 2);
}

TEST(SnapshotReplayTest, FingerprintIgnoresMemberOrderAndUnknownMembers) {
  SnapshotAuthorities t(nullptr);
  int runs = 0;
  auto op = [&]() -> base::Result<Snapshot> { return Answer(++runs); };
  // Three spellings of one request: plain, reordered with an unknown member, and with an explicit
  // empty account. Replay encodes the decoded record, not this text, so all three hash alike.
  const char* texts[] = {
      R"({"chat_id":"c","workspace_id":"ws","snapshot_authority_id":"auth"})",
      R"({"snapshot_authority_id":"auth","workspace_id":"ws","chat_id":"c","later_field":1})",
      R"({"chat_id":"c","workspace_id":"ws","account_id":"","snapshot_authority_id":"auth"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto req = base::Decode<runnerproto::ACPSessionStateRequest>(text, base::DecodeMode::kLenient);
    ASSERT_TRUE(req);
    auto r = t.Replay(base::Context::Background(), "session/state/get", "auth", *req, op);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->seq.value, 1);
  }
}

TEST(SnapshotReplayTest, MisuseOfAnIdIsRefused) {
  int violations = 0;
  SnapshotAuthorities t([&] { ++violations; });
  int runs = 0;
  auto op = [&]() -> base::Result<Snapshot> { return Answer(++runs); };
  ASSERT_TRUE(t.Replay(base::Context::Background(), "session/state/get", "auth", StateRequest("c"), op));

  struct Case {
    const char* name;
    std::string method;
    std::string id;
    std::string chat;
    std::string error;
    // The running total after the row: the two mismatches close the connection once each, and the
    // blank id is refused without closing it.
    int violations;
  } cases[] = {
      {"another method", "session/mode/set", "auth", "c", "runner client: snapshot authority operation fingerprint mismatch", 1},
      {"another chat", "session/state/get", "auth", "d", "runner client: snapshot authority operation fingerprint mismatch", 2},
      {"blank id", "session/state/get", " \t", "c", "runner client: ACP snapshot authority is missing or stale", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = t.Replay(base::Context::Background(), c.method, c.id, StateRequest(c.chat), op);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(violations, c.violations);
  }
  // The first answer stays stored.
  auto again = t.Replay(base::Context::Background(), "session/state/get", "auth", StateRequest("c"), op);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seq.value, 1);
  EXPECT_EQ(runs, 1);

  // A record the codec cannot write.
  struct Broken {
    // This text is not valid JSON, so encoding fails before the store is looked at.
    base::RawJSON raw{"{not json"};
    static constexpr auto JsonFields() { return base::JsonRecord("Broken", base::JsonField("raw", &Broken::raw)); }
  };
  auto broken = t.Replay(base::Context::Background(), "session/state/get", "auth-x", Broken{}, op);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("runner client: encode snapshot response fingerprint: "))
      << broken.error().Text();
}

TEST(SnapshotReplayTest, CapacityAndPruning) {
  SnapshotAuthorities t(nullptr);
  base::Signal release;
  std::atomic<int> started = 0;
  base::Mutex mu;
  base::CondVar cv;
  // Counts its start under mu so that the loop below can wait for it, then blocks and keeps its
  // entry unfinished.
  auto blocking = [&]() -> base::Result<Snapshot> {
    {
      base::MutexLock lock(mu);
      ++started;
      cv.SignalAll();
    }
    release.Wait();
    return Answer(0);
  };
  base::TaskGroup g;
  for (int i = 0; i < 256; ++i) {
    g.Go([&, i] {
      (void)t.Replay(base::Context::Background(), "session/state/get", "id-" + std::to_string(i), StateRequest("c"),
                     blocking);
    });
    // Entries join the order list in this order.
    base::MutexLock lock(mu);
    // The operation starts after its entry was queued, so waiting for start i + 1 makes id-0 the
    // oldest and id-255 the newest.
    cv.Wait(mu, [&] { return started == i + 1; });
  }
  int runs = 0;
  auto counting = [&]() -> base::Result<Snapshot> { return Answer(++runs); };
  // All 256 entries are running, so none can be dropped and the 257th id is refused before its
  // operation runs.
  auto refused = t.Replay(base::Context::Background(), "session/state/get", "new", StateRequest("c"), counting);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "runner client: snapshot response replay capacity exhausted");
  EXPECT_EQ(runs, 0);

  release.Fire();
  g.Wait();
  // 255 answers stay: the oldest gave way, the next one replays.
  EXPECT_TRUE(t.Replay(base::Context::Background(), "session/state/get", "id-1", StateRequest("c"), counting));
  EXPECT_EQ(runs, 0);
  // id-0 was dropped when it finished, so it runs again. Its insert brings the store to 256 and
  // pushes out id-1, back to 255.
  EXPECT_TRUE(t.Replay(base::Context::Background(), "session/state/get", "id-0", StateRequest("c"), counting));
  EXPECT_EQ(runs, 1);
  // The earlier refusal left no entry behind, so this id now runs for the first time.
  EXPECT_TRUE(t.Replay(base::Context::Background(), "session/state/get", "new", StateRequest("c"), counting));
  EXPECT_EQ(runs, 2);

  // Close empties everything: a repeat runs again.
  t.Replace(A("a", "c"));
  t.Clear();
  EXPECT_FALSE(t.ForChat("c"));
  EXPECT_TRUE(t.Replay(base::Context::Background(), "session/state/get", "new", StateRequest("c"), counting));
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace kelvara::runner
