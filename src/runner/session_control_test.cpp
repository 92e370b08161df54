// The session control requests on a Client linked to the engine emulator,
// with a scripted agent turn runner: authorities, stamping, the fresh and
// renewal state reads, the end of a session and the emit functions.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "runner/client.h"
#include "runner/runner_testing.h"
#include "runner/session_control.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;
using Snapshot = rp::ACPSessionStateSnapshot;
using Authority = RunnerSessionPublicationAuthority;
using Engine = EngineEmulator;

// Compared in full with the error text, both for a blank authority id and for a mode change on a
// chat that has no stored authority.
constexpr std::string_view kMissing = "runner client: ACP snapshot authority is missing or stale";

// A snapshot of chat "c"; `state` empty: no process.
Snapshot Snap(bool active, std::string_view state = "running", std::string_view chat = "c") {
  Snapshot s;
  s.chat_id = std::string(chat);
  s.active = active;
  // An empty `state` leaves `process` unset, which is not the same as a process whose state is
  // blank. The other fields are all filled because a fresh state read refuses an active snapshot
  // whose process lacks its session id.
  if (!state.empty()) s.process = rp::ACPSessionProcessStatus{"p-1", "s-1", "claude", std::string(state)};
  return s;
}

// The blanks around the provider are deliberate. The runner must see them unchanged, while the
// stored authority ends in the trimmed "claude".
rp::ConnectACPSessionRequest Connect(std::string_view authority = "a-connect") {
  rp::ConnectACPSessionRequest r;
  r.chat_id = "c";
  r.workspace_id = "ws";
  r.account_id = "acct";
  r.user_id = "user";
  r.snapshot_authority_id = std::string(authority);
  r.provider = " claude ";
  return r;
}

// Filled by position as chat, workspace, account, user and authority id, so a reordering of the
// struct's fields would silently swap these strings.
rp::ACPSessionStateRequest StateGet(std::string_view authority, std::string_view workspace = "ws") {
  return {"c", std::string(workspace), "acct", "user", std::string(authority)};
}

// The authority a connect of Connect() stores.
Authority Connected(std::string_view id = "a-connect") {
  // The stored operation carries the provider after a colon, whereas the answer to the connect
  // itself is stamped with the bare "session/connect". Tests that compare against this value rely
  // on that difference.
  return {std::string(id), "runner-1", "c", "ws", "acct", "user", "session/connect:claude"};
}

// The Client is dialled on the first use of C(), so a test can set up `runner_` beforehand. Both
// share the same runner object, and tests go on swapping its scripted functions between calls on
// one connection.
class SessionControlTest : public EngineEmulatorTest {
 protected:
  void SetUp() override {
    EngineEmulatorTest::SetUp();
    // A skip in the base class's SetUp returns only from that function, so it has to be checked
    // again here before going on.
    if (IsSkipped()) return;
    runner_ = std::make_shared<ScriptedACPSessionRunner>();
  }
  void TearDown() override {
    // A test that never called C() has no client to close, and one that closed it itself sets
    // `closed_` so that it is not closed a second time here.
    if (client_ && !closed_) {
      EXPECT_TRUE(client_->Close());
    }
  }
  // Dials once the test has scripted the runner.
  Client& C() {
    if (!client_) {
      auto dialled = Client::Dial(base::Context::Background(), engine_.URL(), "runner-1", nullptr,
                                  {WithACPTurnRunner(runner_)});
      EXPECT_TRUE(dialled) << dialled.error().Text();
      client_ = *dialled;
      // Waiting for the hello means a test starts with the connection's opening message already
      // received by the engine.
      EXPECT_TRUE(engine_.WaitFor("message", "runner/hello"));
    }
    return *client_;
  }
  // Encodes the request, sends it through CallRow and decodes the answer as a snapshot. A refused
  // call and an undecodable answer both come back as an error, so tests of a refusal also compare
  // the text.
  template <typename Req>
  base::Result<Snapshot> Call(std::string_view method, const Req& req) {
    auto raw = CallRow(C(), method, base::Encode(req).value());
    if (!raw) return base::Unexpected(raw.error());
    return base::Decode<Snapshot>(raw->text, base::DecodeMode::kLenient);
  }
  // Looks at chat "c" alone and goes through C(), so it dials if nothing has done so yet.
  std::optional<Authority> Current() { return C().SnapshotPublicationAuthorityForChat("c"); }
  // Connects chat "c" under Connect()'s authority with an active answer.
  void ConnectChat(std::string_view authority = "a-connect") {
    // Overwrites any connect the test scripted before, so a test that needs its own must assign it
    // after calling ConnectChat.
    runner_->connect = [](const base::Context&, const rp::ConnectACPSessionRequest&, EmitFunc) { return Snap(true); };
    // A failed ASSERT leaves only this helper, and the calling test carries on. Each use in a test
    // passes an id not used before, because a repeated id can be answered from the earlier result
    // without reaching the runner.
    ASSERT_TRUE(Call("session/connect", Connect(authority)));
    ASSERT_EQ(Current(), Connected(authority));
  }
  // The params of the next "session/state" the engine receives.
  base::JsonValue NextState() {
    // When no message comes, the test is marked failed and an empty value is returned, so the null
    // result is not dereferenced.
    auto m = engine_.WaitFor("message", "session/state");
    EXPECT_TRUE(m);
    return m ? *m->Find("msg")->Find("params") : base::JsonValue();
  }

  std::shared_ptr<ScriptedACPSessionRunner> runner_;
  std::shared_ptr<Client> client_;
  bool closed_ = false;
};

// No runner function is scripted, and the call count must stay at zero, which shows that the
// refusal happens before the runner is reached.
TEST_F(SessionControlTest, ABlankAuthorityIdCallsNothing) {
  struct Case {
    std::string_view method;
    std::string params;
  };
  // The last two rows are written as raw JSON. The \t there is a JSON escape, so the id arrives as
  // a tab and checks that blank means more than spaces.
  const std::vector<Case> cases = {
      {"session/connect", base::Encode(Connect(" ")).value()},
      {"session/state/get", base::Encode(StateGet("  ")).value()},
      {"session/mode/set", R"({"chat_id":"c","mode_id":"plan","snapshot_authority_id":" "})"},
      {"session/config/set", R"({"chat_id":"c","config_id":"model","value":"m","snapshot_authority_id":"\t"})"},
  };
  for (const Case& c : cases) {
    auto got = CallRow(C(), c.method, c.params);
    ASSERT_FALSE(got) << c.method;
    EXPECT_EQ(got.error().Text(), kMissing) << c.method;
  }
  EXPECT_EQ(runner_->calls.load(), 0);
  EXPECT_FALSE(Current());
}

TEST_F(SessionControlTest, AConnectIsStampedAndItsEmitterStampsLaterSnapshotsWithTheStoredOperation) {
  // Declared outside the callback because the emitter is meant to outlive the connect call that
  // handed it over.
  EmitFunc kept;
  rp::ConnectACPSessionRequest seen;
  runner_->connect = [&](const base::Context&, const rp::ConnectACPSessionRequest& req, EmitFunc emit) {
    seen = req;
    kept = std::move(emit);
    Snapshot s = Snap(true);
    // A workspace that contradicts the request. The answer must say "ws", so the stamp overwrites
    // what the runner filled in.
    s.workspace_id = "other-ws";
    return s;
  };
  auto answer = Call("session/connect", Connect());
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->snapshot_authority_operation, "session/connect");
  EXPECT_EQ(answer->snapshot_authority_id, "a-connect");
  EXPECT_EQ(answer->workspace_id, "ws");
  EXPECT_EQ(answer->runner_id, "runner-1");
  EXPECT_EQ(seen.provider, " claude ");  // the request as received
  EXPECT_EQ(Current(), Connected());

  // Long after the answer: stamped with the chat's authority of the moment.
  ASSERT_TRUE(kept(Snap(true)));
  base::JsonValue later = NextState();
  EXPECT_EQ(Engine::Str(later, "snapshot_authority_operation"), "session/connect:claude");
  EXPECT_EQ(Engine::Str(later, "snapshot_authority_id"), "a-connect");

  // The same emitter is used again after the authority changed. It must stamp "turn/dispatch:t1",
  // which shows that it looks the authority up at each emit and does not keep the one from its
  // connect.
  C().ReplaceSnapshotAuthority({"a-turn", "runner-1", "c", "ws", "acct", "user", "turn/dispatch:t1"});
  ASSERT_TRUE(kept(Snap(true)));
  EXPECT_EQ(Engine::Str(NextState(), "snapshot_authority_operation"), "turn/dispatch:t1");

  // After Close the emitter finds nothing to publish and fails no one.
  ASSERT_TRUE(C().Close());
  closed_ = true;
  EXPECT_TRUE(kept(Snap(true)));
  EXPECT_TRUE(kept(rp::ACPDebugEvent{}));
}

// A connect stores its own authority before calling the runner, so a failure has to undo that. The
// undo may only happen while the entry is still the connect's own, otherwise it would wipe out a
// newer one.
TEST_F(SessionControlTest, AFailedConnectPutsThePreviousAuthorityBackUnlessAnotherReplacedIt) {
  struct Case {
    std::string_view name;
    bool had_previous;
    bool replaced_meanwhile;
  };
  const Authority previous{"a-old", "runner-1", "c", "ws", "acct", "user", "session/state/get"};
  const Authority intruder{"a-new", "runner-1", "c", "ws", "acct", "user", "turn/dispatch:t9"};
  const Case cases[] = {
      {"previous comes back", true, false},
      {"no previous: entry removed", false, false},
      {"replaced meanwhile: the replacement stays", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Clears what the preceding case left behind, so that the case without a previous authority
    // really starts with none.
    C().ForgetSnapshotAuthority("c");
    if (c.had_previous) C().ReplaceSnapshotAuthority(previous);
    // Gives a-0, a-1 and a-2. Distinct ids are needed because a failure is also replayed under its
    // id, as the end of this test checks with a-0.
    const std::string id = "a-" + std::to_string(n++);
    runner_->connect = [&](const base::Context&, const rp::ConnectACPSessionRequest&, EmitFunc) -> base::Result<Snapshot> {
      EXPECT_EQ(Current()->id, id);  // stored before the call
      // Replaces the entry while the connect is still running. The failure that follows must then
      // leave `intruder` in place and not bring `previous` back.
      if (c.replaced_meanwhile) C().ReplaceSnapshotAuthority(intruder);
      return base::Unexpected("agent failed to start");
    };
    auto got = Call("session/connect", Connect(id));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), "agent failed to start") << c.name;
    std::optional<Authority> now = Current();
    if (c.replaced_meanwhile) {
      EXPECT_EQ(now, intruder) << c.name;
    } else if (c.had_previous) {
      EXPECT_EQ(now, previous) << c.name;
    } else {
      EXPECT_FALSE(now) << c.name;
    }
  }
  // The failure is answered again under its id without a new call.
  int calls = runner_->calls.load();
  auto again = Call("session/connect", Connect("a-0"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "agent failed to start");
  EXPECT_EQ(runner_->calls.load(), calls);
}

// The session counts as ended when the answer is inactive and its process is absent or in a final
// state. " STOPPED " and "Deactivated" show that blanks and letter case do not matter, and the
// active snapshot marked "failed" shows that the state alone does not end it.
TEST_F(SessionControlTest, AnAnswerThatEndsTheSessionRemovesTheAuthority) {
  struct Case {
    std::string_view method;
    Snapshot answer;
    bool ends;
  };
  const Case cases[] = {
      {"session/connect", Snap(false, " STOPPED "), true},
      {"session/connect", Snap(false, "idle"), false},
      {"session/mode/set", Snap(false, ""), true},  // no process
      {"session/mode/set", Snap(true, "failed"), false},
      {"session/config/set", Snap(false, "Deactivated"), true},
      {"session/config/set", Snap(false, "starting"), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    ConnectChat("a-start-" + std::to_string(n));
    // Taking any arguments lets one lambda stand in for three runner functions with different
    // parameter lists.
    auto answer = [&c](auto&&...) -> base::Result<Snapshot> { return c.answer; };
    // Must come after ConnectChat, which sets its own connect function and needs an active answer
    // to leave an authority in place.
    runner_->connect = answer;
    runner_->mode = answer;
    runner_->config = answer;
    std::string id = "a-end-" + std::to_string(n++);
    // A Result needs a value to start with. Every branch below replaces it, and "unset" would
    // appear in the failure text if one did not.
    base::Result<Snapshot> got = base::Unexpected("unset");
    if (c.method == "session/connect") {
      got = Call(c.method, Connect(id));
    } else if (c.method == "session/mode/set") {
      got = Call(c.method, rp::SetACPSessionModeRequest{"c", "", "", "", "plan", id});
    } else {
      got = Call(c.method, rp::SetACPSessionConfigOptionRequest{"c", "", "", "", "model", "m", id});
    }
    ASSERT_TRUE(got) << c.method << " " << got.error().Text();
    EXPECT_EQ(got->snapshot_authority_operation, c.method);
    // For the connect that does not end the session, what remains is the new request's authority.
    // The number printed is one above the case's index, since `n` was raised when the id was
    // built.
    EXPECT_EQ(Current().has_value(), !c.ends) << c.method << " " << n;
  }
}

// Chat "c" has no authority here, so the read takes the fresh path. An inactive answer is still
// stamped from the request but installs nothing, and repeating the id gives the same encoded
// answer with the call count still at 1.
TEST_F(SessionControlTest, AFreshStateReadOfAnInactiveSnapshotStoresNothingAndIsReplayed) {
  runner_->state = [](const base::Context&, std::string_view chat) { return Snap(false, "idle", chat); };
  auto first = Call("session/state/get", StateGet("a-read"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->snapshot_authority_operation, "session/state/get");
  EXPECT_EQ(first->user_id, "user");
  EXPECT_FALSE(Current());
  auto second = Call("session/state/get", StateGet("a-read"));
  ASSERT_TRUE(second);
  EXPECT_EQ(base::Encode(*second).value(), base::Encode(*first).value());
  EXPECT_EQ(runner_->calls.load(), 1);

  // Active with the exact process: installed with the read's operation.
  runner_->state = [](const base::Context&, std::string_view chat) { return Snap(true, "running", chat); };
  // Because nothing was stored above, this is a fresh read again. The id is sent with blanks and
  // must be stored as "a-live".
  ASSERT_TRUE(Call("session/state/get", StateGet(" a-live ")));
  EXPECT_EQ(Current(), (Authority{"a-live", "runner-1", "c", "ws", "acct", "user", "session/state/get"}));
}

TEST_F(SessionControlTest, AFreshStateReadIsRefusedInItsOrder) {
  // Starts from an active snapshot that would be accepted and applies one edit, so each refusal
  // comes from the edited fields alone.
  auto observed = [](auto edit) {
    Snapshot s = Snap(true);
    edit(s);
    return s;
  };
  struct Case {
    std::string_view name;
    rp::ACPSessionStateRequest req;
    Snapshot answer;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"no user", {"c", "ws", "acct", " ", "a-1"}, Snap(true),
       "runner client: fresh ACP state authority requires exact chat, workspace, account, user, and authority"},
      {"other chat", StateGet("a-2"), Snap(true, "running", "c2"),
       "runner client: ACP state observation chat authority mismatch"},
      {"runner before workspace", StateGet("a-3"), observed([](Snapshot& s) {
         // Two fields are wrong at once. Expecting the runner's message pins that the runner is
         // compared before the workspace.
         s.runner_id = "runner-2";
         s.workspace_id = "ws-2";
       }),
       "runner client: ACP state observation runner authority mismatch"},
      {"workspace", StateGet("a-4"), observed([](Snapshot& s) { s.workspace_id = "ws-2"; }),
       "runner client: ACP state observation workspace authority mismatch"},
      {"account", StateGet("a-5"), observed([](Snapshot& s) { s.account_id = " acct-2 "; }),
       "runner client: ACP state observation account authority mismatch"},
      {"user", StateGet("a-6"), observed([](Snapshot& s) { s.user_id = "user-2"; }),
       "runner client: ACP state observation user authority mismatch"},
      {"config user", StateGet("a-7"),
       observed([](Snapshot& s) {
         // The provenance is optional and has to be created first. The snapshot's own user is left
         // blank, so only the user inside the provenance can cause the refusal.
         s.config_cache_provenance.emplace();
         s.config_cache_provenance->user_id = "user-2";
       }),
       "runner client: ACP state observation config user authority mismatch"},
      {"no session id", StateGet("a-8"), observed([](Snapshot& s) { s.process->session_id = " "; }),
       "runner client: active ACP snapshot lacks exact process identity"},
  };
  // Every refusal must also store nothing. A leftover authority would send the next case down the
  // renewal path, whose messages differ from the ones expected here.
  for (const Case& c : cases) {
    runner_->state = [&c](const base::Context&, std::string_view) { return c.answer; };
    auto got = Call("session/state/get", c.req);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  EXPECT_FALSE(Current());

  // Set values on the snapshot that match, blanks around them, pass.
  runner_->state = [&](const base::Context&, std::string_view) {
    return observed([](Snapshot& s) {
      s.runner_id = " runner-1";
      s.workspace_id = "ws ";
    });
  };
  // This success installs a-9 as the chat's authority, which is why it is forgotten before the
  // race below. Otherwise that read would be a renewal and not a fresh one.
  EXPECT_TRUE(Call("session/state/get", StateGet("a-9")));

  // Another authority appearing during the read wins.
  C().ForgetSnapshotAuthority("c");
  const Authority other{"a-other", "runner-1", "c", "ws", "acct", "user", "turn/dispatch:t"};
  runner_->state = [&](const base::Context&, std::string_view) {
    // Runs inside the read, after the request was accepted and before its answer is installed,
    // which is the window the superseded error covers.
    C().ReplaceSnapshotAuthority(other);
    return Snap(true);
  };
  auto raced = Call("session/state/get", StateGet("a-10"));
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().Text(), "runner client: fresh ACP state authority was superseded");
  EXPECT_EQ(Current(), other);
}

TEST_F(SessionControlTest, AStateReadOfAChatWithAnAuthorityRenewsIt) {
  ConnectChat();
  runner_->state = [](const base::Context&, std::string_view) { return Snap(true); };
  struct Case {
    std::string_view workspace;
    std::string_view want;  // empty: renewed
  };
  // Blanks around the workspace are trimmed, and an empty one skips the comparison and is filled
  // from the stored authority, so the first two rows both answer with "ws".
  const Case cases[] = {
      {" ws ", ""},
      {"", ""},
      {"ws-2", "runner client: ACP state request workspace authority mismatch"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "a-renew-" + std::to_string(n++);
    auto got = Call("session/state/get", StateGet(id, c.workspace));
    if (!c.want.empty()) {
      ASSERT_FALSE(got) << c.workspace;
      EXPECT_EQ(got.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->snapshot_authority_operation, "session/state/get");
    EXPECT_EQ(got->workspace_id, "ws");
    // Renewed under the read's id, keeping the connect's operation.
    EXPECT_EQ(Current(), Connected(id));
  }

  // An account mismatch is named after the workspace check passed.
  auto account = Call("session/state/get", rp::ACPSessionStateRequest{"c", "ws", "acct-2", "", "a-acct"});
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().Text(), "runner client: ACP state request account authority mismatch");

  // A renewal that lost a race is superseded; the winner stays.
  const Authority other{"a-other", "runner-1", "c", "ws", "acct", "user", "turn/dispatch:t"};
  runner_->state = [&](const base::Context&, std::string_view) {
    // Swaps the authority between the start of the renewal and its answer. The renewal must notice
    // that the entry is no longer the one it began with.
    C().ReplaceSnapshotAuthority(other);
    return Snap(true);
  };
  auto raced = Call("session/state/get", StateGet("a-race"));
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().Text(), "runner client: ACP state authority renewal was superseded");
  EXPECT_EQ(Current(), other);

  // An inactive answer that does not end the session changes nothing.
  runner_->state = [](const base::Context&, std::string_view) { return Snap(false, "idle"); };
  ASSERT_TRUE(Call("session/state/get", StateGet("a-idle")));
  EXPECT_EQ(Current(), other);
  runner_->state = [](const base::Context&, std::string_view) { return Snap(false, "crashed"); };
  // "crashed" is a final state, so this inactive answer removes the entry even though a turn
  // dispatch, not a state read, had put it there.
  ASSERT_TRUE(Call("session/state/get", StateGet("a-crash")));
  EXPECT_FALSE(Current());
}

TEST_F(SessionControlTest, ModeAndOptionChangesStampWithTheRequestAndNeverStore) {
  runner_->mode = [](const base::Context&, std::string_view, std::string_view) { return Snap(true); };
  // The id is not blank here. The refusal comes from the chat having no stored authority, and it
  // happens before the runner is called.
  auto refused = Call("session/mode/set", rp::SetACPSessionModeRequest{"c", "", "", "", "plan", "a-m0"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kMissing);
  EXPECT_EQ(runner_->calls.load(), 0);

  ConnectChat();
  std::string mode_seen;
  runner_->mode = [&](const base::Context&, std::string_view, std::string_view mode) {
    mode_seen = mode;
    return Snap(true);
  };
  // The request's workspace wins over the stored one after trimming, while the empty account is
  // taken from the stored authority. That mix goes into the answer's stamp only, and the stored
  // entry still equals Connected().
  auto got = Call("session/mode/set", rp::SetACPSessionModeRequest{"c", " ws-other ", "", "", "plan", "a-m1"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(mode_seen, "plan");
  EXPECT_EQ(got->workspace_id, "ws-other");
  EXPECT_EQ(got->account_id, "acct");
  EXPECT_EQ(got->snapshot_authority_id, "a-m1");
  EXPECT_EQ(got->snapshot_authority_operation, "session/mode/set");
  EXPECT_EQ(Current(), Connected());

  runner_->config = [](const base::Context&, std::string_view, std::string_view id, std::string_view value) {
    // Both arms of the conditional must have the same type, so the snapshot and the error are each
    // wrapped in a Result.
    return id == "model" && value == "big" ? base::Result<Snapshot>(Snap(true))
                                           : base::Result<Snapshot>(base::Unexpected("option refused"));
  };
  auto option = Call("session/config/set", rp::SetACPSessionConfigOptionRequest{"c", "", "", "", "model", "big", "a-o1"});
  ASSERT_TRUE(option) << option.error().Text();
  EXPECT_EQ(option->snapshot_authority_operation, "session/config/set");
  auto bad = Call("session/config/set", rp::SetACPSessionConfigOptionRequest{"c", "", "", "", "model", "x", "a-o2"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "option refused");
  EXPECT_EQ(Current(), Connected());
}

// The case that does not stop runs first and leaves its authority behind, which the next
// ConnectChat replaces. The successful stop then removes that one.
TEST_F(SessionControlTest, AStopRemovesTheAuthorityOnlyWhenItStopped) {
  for (bool stopped : {false, true}) {
    ConnectChat(stopped ? "a-stop-1" : "a-stop-0");
    // `stopped` is captured by value because the runner keeps this function after the loop
    // variable is gone.
    runner_->stop = [stopped](const base::Context&, const rp::StopACPProcessRequest& req) {
      rp::StopACPProcessResponse r;
      r.stopped = stopped;
      r.chat_id = req.chat_id;
      if (!stopped) r.skipped_reason = "provider_mismatch";
      return r;
    };
    auto raw = CallRow(C(), "session/process/stop", R"({"chat_id":"c","expected_provider":"codex"})");
    ASSERT_TRUE(raw) << raw.error().Text();
    EXPECT_NE(raw->text.find(stopped ? R"("stopped":true)" : R"("skipped_reason":"provider_mismatch")"),
              std::string::npos);
    EXPECT_EQ(Current().has_value(), !stopped);
  }
  runner_->stop = [](const base::Context&, const rp::StopACPProcessRequest&) -> base::Result<rp::StopACPProcessResponse> {
    return base::Unexpected("stop failed");
  };
  // The loop ended with a successful stop, so a new authority is needed to show that a failing
  // stop keeps it.
  ConnectChat("a-stop-2");
  EXPECT_FALSE(CallRow(C(), "session/process/stop", R"({"chat_id":"c"})"));
  EXPECT_TRUE(Current());
}

TEST_F(SessionControlTest, DebugCaptureDeliversUnstampedSnapshotsTheConnectEmitterDrops) {
  EmitFunc kept;
  runner_->connect = [&](const base::Context&, const rp::ConnectACPSessionRequest&, EmitFunc emit) {
    kept = std::move(emit);
    return Snap(true);
  };
  ASSERT_TRUE(Call("session/connect", Connect()));
  // Leaves the connect's emitter alive but without an authority to stamp with, which is the
  // condition for it to drop its snapshots.
  C().ForgetSnapshotAuthority("c");
  std::optional<bool> enabled;
  runner_->debug = [&](const base::Context&, bool on, EmitFunc emit) {
    enabled = on;
    Snapshot marked = Snap(true);
    // The number marks the snapshot sent through the debug emitter. The loop below keeps the first
    // "session/state" it sees and expects this number, so an earlier snapshot that slipped through
    // would be noticed. On the wire it is the string "7".
    marked.seq = rp::WireInt64(7);
    EXPECT_TRUE(kept(Snap(true)));  // dropped: no authority
    EXPECT_TRUE(emit(marked));
    rp::ACPDebugEvent event;
    event.chat_id = "c";
    event.data = "{}";
    event.timestamp = base::Time::Now();
    EXPECT_TRUE(emit(event));
    return base::Ok();
  };
  auto raw = CallRow(C(), "session/debug/set", R"({"enabled":true})");
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(raw->text, "");
  EXPECT_EQ(enabled, true);
  // The event goes out directly, the snapshot through the delivery: in
  // either order.
  std::optional<base::JsonValue> delivered;
  bool event_seen = false;
  // Reads until both messages were seen, skipping others. When the wait brings nothing, the ASSERT
  // ends the loop.
  while (!delivered || !event_seen) {
    auto m = engine_.WaitFor("message");
    ASSERT_TRUE(m);
    std::string method = Engine::Str(*m->Find("msg"), "method");
    if (method == "session/state" && !delivered) delivered = *m->Find("msg")->Find("params");
    event_seen = event_seen || method == "session/debug/event";
  }
  EXPECT_EQ(Engine::JSON(delivered->Find("seq")), R"("7")");
  EXPECT_EQ(Engine::Str(*delivered, "snapshot_authority_id"), "");

  // With an authority the control emitter stamps with its operation.
  C().ReplaceSnapshotAuthority(Connected());
  // Starts as false so that finding it unset afterwards proves the callback ran and that a missing
  // `debug_enabled` arrives as unset, not as false.
  std::optional<bool> flag = false;
  runner_->runtime_config = [&](const base::Context&, const rp::SetACPRuntimeConfigRequest& req, EmitFunc emit) {
    flag = req.debug_enabled;
    return emit(Snap(true));
  };
  ASSERT_TRUE(CallRow(C(), "session/runtime-config/set", "{}"));
  EXPECT_EQ(flag, std::nullopt);
  EXPECT_EQ(Engine::Str(NextState(), "snapshot_authority_operation"), "session/connect:claude");
}

}  // namespace
}  // namespace kelvara::runner
