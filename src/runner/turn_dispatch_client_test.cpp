// Turn dispatch on a Client linked to the engine emulator: admission,
// status, revocation and acknowledgement through the method table, the
// turn's run and settlement with scripted executors, and the chat slots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/test_util.h"
#include "runner/client.h"
#include "runner/request_routing.h"
#include "runner/runner_testing.h"
#include "runner/turn_dispatcher.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

// The refusal shared by a dispatch into a held chat, an acknowledgement that comes before
// settlement and a chat setup that finds its chat taken. The tests compare the whole sentence, so
// a change of wording in the runner must be made here too.
constexpr std::string_view kBusy = "The previous execution in this chat has not released its resources.";

// Builds the JSON by joining text, with no escaping, so the arguments must not hold quotes or
// backslashes. `extra` is raw members without a leading comma: "t", "d", "chat" and
// "provider_family":"acp" give
// {"turn_id":"t","dispatch_digest":"d","chat_id":"chat","provider_family":"acp"}. This also lets a
// test pass members that the typed params would not allow.
std::string DispatchParams(std::string_view turn, std::string_view digest, std::string_view chat,
                           std::string_view extra = "") {
  std::string p = R"({"turn_id":")" + std::string(turn) + R"(","dispatch_digest":")" + std::string(digest) +
                  R"(","chat_id":")" + std::string(chat) + R"(")";
  if (!extra.empty()) p += "," + std::string(extra);
  return p + "}";
}

// Params for both status and acknowledgement. Without `revoke` the revoke_if_absent member is left
// out altogether rather than sent as false.
std::string IdParams(std::string_view turn, std::string_view digest, bool revoke = false) {
  return R"({"turn_id":")" + std::string(turn) + R"(","dispatch_digest":")" + std::string(digest) + R"(")" +
         (revoke ? R"(,"revoke_if_absent":true})" : "}");
}

// The terminal lifecycle that a scripted run emits as its last act; it sets no error, so a test
// that reads "error" from it expects the empty string.
rp::TurnLifecycle Completed(std::string_view turn) {
  rp::TurnLifecycle done;
  done.turn_id = std::string(turn);
  done.status = "completed";
  return done;
}

// A receipt journal over memory whose updates fail while `failures` lasts.
class FlakyReceiptJournal final : public TurnDispatchReceiptJournal {
 public:
  explicit FlakyReceiptJournal(int failures) : failures_(failures) {}
  base::Status Acknowledge(std::string_view t, std::string_view d) override { return inner_.Acknowledge(t, d); }
  TurnDispatchReceiptAnswer Admit(std::string_view t, std::string_view d, std::string_view at) override {
    return inner_.Admit(t, d, at);
  }
  base::Result<std::optional<rp::TurnDispatchReceipt>> Read(std::string_view t) override { return inner_.Read(t); }
  TurnDispatchReceiptAnswer Revoke(std::string_view t, std::string_view d, std::string_view at) override {
    return inner_.Revoke(t, d, at);
  }
  TurnDispatchReceiptAnswer Update(std::string_view t, std::string_view state, std::string_view e,
                                   std::string_view k, std::optional<rp::WireInt64> ms) override {
    // Only updates to a state other than "running" fail, so a turn still starts normally and the
    // fault hits its settlement. A failed update never reaches inner_, which keeps the earlier
    // state. With failures_ at 3, three terminal updates fail and the fourth goes through.
    if (state != "running" && failures_ > 0) {
      --failures_;
      return {{}, false, base::Unexpected("disk full")};
    }
    return inner_.Update(t, state, e, k, ms);
  }
  base::Result<std::int64_t> WorkInFlight() override { return inner_.WorkInFlight(); }

 private:
  MemoryTurnDispatchReceiptJournal inner_;
  int failures_;
};

// Fixture that dials Clients to the emulated engine and calls their methods as the engine would.
// The state folder belongs to the test, not to the Client: Clients dialled one after another in
// the same test share it, so tests that loop over cases give each case its own turn id.
class TurnDispatchClientTest : public EngineEmulatorTest {
 protected:
  // Returns once the engine has the runner's hello, so a test can dispatch at once. A failed dial
  // is recorded and gives nullptr, which callers must check with ASSERT_TRUE before they use the
  // Client.
  std::shared_ptr<Client> Dial(std::vector<DialOption> options = {}, AdapterFactory adapters = nullptr) {
    options.insert(options.begin(), WithTurnDispatchStateRoot(state_.path()));
    auto client = Client::Dial(base::Context::Background(), engine_.URL(), "runner-1", std::move(adapters),
                               std::move(options));
    EXPECT_TRUE(client) << client.error().Text();
    if (!client) return nullptr;
    EXPECT_TRUE(engine_.WaitFor("message", "runner/hello"));
    return *client;
  }

  // Keeps a refusal as an error instead of failing the test, because many cases expect one and
  // compare its text. Dispatch and Status both decode their receipts here.
  static base::Result<rp::TurnDispatchReceipt> Row(Client& c, std::string_view method, std::string params) {
    auto raw = CallRow(c, method, std::move(params));
    if (!raw) return base::Unexpected(raw.error());
    return base::Decode<rp::TurnDispatchReceipt>(raw->text, base::DecodeMode::kLenient);
  }
  static base::Result<rp::TurnDispatchReceipt> Dispatch(Client& c, std::string_view turn, std::string_view digest,
                                                        std::string_view chat, std::string_view extra = "") {
    return Row(c, "turn/dispatch", DispatchParams(turn, digest, chat, extra));
  }
  // A status call is expected to succeed even for unknown or conflicting turns, since it reports
  // those inside the receipt. If it does fail, the blank receipt lets the caller's comparisons
  // fail in turn without reading an absent value.
  static rp::TurnDispatchReceipt Status(Client& c, std::string_view turn, std::string_view digest,
                                        bool revoke = false) {
    auto r = Row(c, "turn/dispatch/status", IdParams(turn, digest, revoke));
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(rp::TurnDispatchReceipt{});
  }
  // Returns a refusal to the caller, but a successful answer must also say "acknowledged":true, so
  // an empty or different answer cannot pass for an acknowledgement.
  static base::Status Ack(Client& c, std::string_view turn, std::string_view digest) {
    auto raw = CallRow(c, "turn/dispatch/acknowledge", IdParams(turn, digest));
    if (!raw) return base::Unexpected(raw.error());
    EXPECT_NE(raw->text.find(R"("acknowledged":true)"), std::string::npos) << raw->text;
    return base::Ok();
  }
  // The params of the next "turn/lifecycle" the engine receives.
  base::JsonValue NextLifecycle() {
    auto m = engine_.WaitFor("message", "turn/lifecycle");
    EXPECT_TRUE(m);
    if (!m) return base::JsonValue();
    // Find points into `m`, which ends with this function, so the params are returned by value.
    return *m->Find("msg")->Find("params");
  }

  platform::TempFolder state_;
};

TEST_F(TurnDispatchClientTest, ATurnLivesThroughTheStateTable) {
  auto runner = std::make_shared<ScriptedACPTurnRunner>();
  base::Signal release_asked;
  base::Signal release_given;
  // Holds the turn between the end of its run and its settlement. release_asked tells the test
  // that the window is open, and release_given closes it; until then the checks below see a
  // finished run whose receipt isn't terminal yet.
  runner->release = [&](const base::Context&, std::string_view) {
    release_asked.Fire();
    release_given.Wait();
    return base::Ok();
  };
  auto client = Dial({WithACPTurnRunner(runner)});
  ASSERT_TRUE(client);

  // The ids are padded on purpose: the receipt names "t1", and the later calls find the turn by
  // the trimmed "t1" and "d1".
  auto first = Dispatch(*client, " t1 ", " d1 ", "chat", R"("provider_family":"acp")");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->state, "accepted");
  EXPECT_EQ(first->turn_id, "t1");
  release_asked.Wait();
  // Outcome known, release awaited: the receipt still says running.
  EXPECT_EQ(Status(*client, "t1", "d1").state, "running");
  auto early = Ack(*client, "t1", "d1");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), kBusy);
  // Dispatching the same turn and digest again is a query, not a second start: it answers with the
  // receipt as it stands, "running" here, and the run count below stays at 1.
  auto again = Dispatch(*client, "t1", "d1", "chat");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, "running");
  release_given.Fire();

  base::JsonValue lifecycle = NextLifecycle();
  EXPECT_EQ(EngineEmulator::Str(lifecycle, "status"), "completed");
  // The lifecycle left only after the receipt held the same outcome.
  EXPECT_EQ(Status(*client, "t1", "d1").state, "completed");
  EXPECT_EQ(runner->runs.load(), 1);

  // Settlement alone does not free the chat. t1 is completed but not acknowledged, so t2 is
  // refused; once the acknowledgement has removed t1's receipt, the very same dispatch is
  // accepted.
  auto other = Dispatch(*client, "t2", "d2", "chat", R"("provider_family":"acp")");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), kBusy);
  ASSERT_TRUE(Ack(*client, "t1", "d1"));
  EXPECT_EQ(Status(*client, "t1", "d1").state, "not_found");
  ASSERT_TRUE(Ack(*client, "t1", "d1"));  // nothing left: still acknowledged
  auto next = Dispatch(*client, "t2", "d2", "chat", R"("provider_family":"acp")");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->state, "accepted");
  EXPECT_TRUE(client->Close());
}

TEST_F(TurnDispatchClientTest, TurnsThatCannotRunFailBeforeRunning) {
  struct Case {
    const char* name;
    std::string extra;
    bool acp_runner;
    bool tool_factory;
    std::string error;
    std::string failure_kind;
  };
  const std::vector<Case> cases = {
      {"acp family without a runner", R"("provider_family":"acp")", false, false,
       "runner client: ACP runner is not configured", ""},
      {"no adapter", R"("provider_family":"llm")", true, false, "no adapter for you", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case makes the id, "t0" then "t1". Both cases use digest "d" and the same
    // state folder, so a repeated id would be answered from the earlier receipt and no lifecycle
    // would follow.
    const std::string turn = "t" + std::to_string(&c - cases.data());
    std::vector<DialOption> options;
    if (c.acp_runner) options.push_back(WithACPTurnRunner(std::make_shared<ScriptedACPTurnRunner>()));
    auto client = Dial(std::move(options), [](const rp::DispatchTurn&) -> base::Result<std::shared_ptr<LLMAdapter>> {
      return base::Unexpected("no adapter for you");
    });
    ASSERT_TRUE(client);
    // The dispatch itself is accepted; that the turn cannot run shows only afterwards, in its
    // lifecycle and receipt.
    ASSERT_TRUE(Dispatch(*client, turn, "d", "chat", c.extra));
    base::JsonValue lifecycle = NextLifecycle();
    EXPECT_EQ(EngineEmulator::Str(lifecycle, "status"), "failed");
    EXPECT_EQ(EngineEmulator::Str(lifecycle, "error"), c.error);
    // The turn never began executing, so its duration is zero. The value is a 64-bit integer,
    // which the wire carries as a JSON string, hence the quotes.
    EXPECT_EQ(EngineEmulator::JSON(lifecycle.Find("execution_duration_ms")), "\"0\"");
    auto log = engine_.WaitFor("message", "runner/log");
    ASSERT_TRUE(log);
    rp::TurnDispatchReceipt r = Status(*client, turn, "d");
    EXPECT_EQ(r.state, "failed");
    // The receipt keeps a fixed text while the lifecycle carries the specific cause. Code that
    // needs the reason must take it from the lifecycle, not from a later status call.
    EXPECT_EQ(r.error, "turn execution failed");
    EXPECT_EQ(r.failure_kind, c.failure_kind);
    EXPECT_TRUE(client->Close());
  }
}

TEST_F(TurnDispatchClientTest, DirectTurnsChooseTheirToolsBeforeRunning) {
  struct Case {
    const char* name;
    std::string extra;
    bool factory;
    std::string error;  // of the lifecycle; empty: the executor ran
  };
  // Offering remote tools needs both a factory and a working directory, and the first two cases
  // lack one each. The third shows that a configured factory demands no folder when the turn
  // offers no tools. The fourth is refused because a factory agent depends on tools that the
  // dispatch does not offer.
  const std::vector<Case> cases = {
      {"kelvara tools without a factory", R"("kelvara_tools":{"state":"available"})", false,
       "runner client: the turn's remote tools require a tool executor factory, and none is configured"},
      {"kelvara tools without a folder", R"("kelvara_tools":{"state":"available"})", true,
       "runner client: the turn's remote tools require an explicit working directory"},
      {"no tools, no folder", "", true, ""},
      {"factory agent without tools", R"("factory_agent":{"name":"a","instructions":"i"})", false,
       "A factory step needs kelvara's tools, and they aren't available to this agent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string turn = "t" + std::to_string(&c - cases.data());
    std::vector<DialOption> options;
    if (c.factory) {
      options.push_back(WithToolExecutorFactory([](const ToolExecutorRequest&) -> base::Result<std::shared_ptr<ToolExecutor>> {
        return std::shared_ptr<ToolExecutor>(std::make_shared<EmptyToolExecutor>());
      }));
    }
    auto client = Dial(std::move(options), [](const rp::DispatchTurn&) -> base::Result<std::shared_ptr<LLMAdapter>> {
      return std::shared_ptr<LLMAdapter>();
    });
    ASSERT_TRUE(client);
    std::atomic<int> ran{0};
    // Replaces the direct-model executor before the dispatch, so the turn cannot start with the
    // built-in one. The adapter factory above returns a null adapter without an error, which is no
    // reason to stop the turn: the choice of tools alone decides whether this runs.
    client->Turns().SetDirectTurnExecutor([&](const base::Context&, const std::shared_ptr<LLMAdapter>&,
                                              const std::shared_ptr<ToolExecutor>&, const std::string&,
                                              const EmitFunc& emit, const rp::DispatchTurn& p) -> base::Status {
      ++ran;
      return emit(Completed(p.turn_id));
    });
    ASSERT_TRUE(Dispatch(*client, turn, "d", "chat", c.extra));
    base::JsonValue lifecycle = NextLifecycle();
    EXPECT_EQ(EngineEmulator::Str(lifecycle, "error"), c.error);
    // Tells a turn stopped before its executor from one whose executor ran and failed: the refused
    // cases must leave the count at 0, and the accepted one must run exactly once.
    EXPECT_EQ(ran.load(), c.error.empty() ? 1 : 0);
    EXPECT_EQ(Status(*client, turn, "d").state, c.error.empty() ? "completed" : "failed");
    EXPECT_TRUE(client->Close());
  }
}

TEST_F(TurnDispatchClientTest, TheDirectExecutorRunsTurnsWithoutAnAgent) {
  // A factory that hands out no adapter: the direct-model executor itself
  // ends the turn with its one terminal lifecycle.
  auto client = Dial({}, [](const rp::DispatchTurn&) -> base::Result<std::shared_ptr<LLMAdapter>> {
    return std::shared_ptr<LLMAdapter>();
  });
  ASSERT_TRUE(client);
  ASSERT_TRUE(Dispatch(*client, "t", "d", "chat"));
  base::JsonValue lifecycle = NextLifecycle();
  EXPECT_EQ(EngineEmulator::Str(lifecycle, "status"), "failed");
  EXPECT_EQ(EngineEmulator::Str(lifecycle, "error"), "runner client: direct-model adapters are not configured");
  EXPECT_EQ(Status(*client, "t", "d").state, "failed");
  EXPECT_TRUE(client->Close());
}

TEST_F(TurnDispatchClientTest, RevocationAndConflicts) {
  auto client = Dial({WithACPTurnRunner(std::make_shared<ScriptedACPTurnRunner>())});
  ASSERT_TRUE(client);
  rp::TurnDispatchReceipt unknown = Status(*client, "t", "d1");
  EXPECT_EQ(unknown.state, "not_found");
  EXPECT_EQ(unknown.dispatch_digest, "d1");
  // Revoking a turn that was never admitted leaves a terminal receipt in its place. That receipt
  // then answers repeated revocations, plain status calls and a late dispatch of the same digest,
  // so a dispatch that arrives after its revocation does not run.
  rp::TurnDispatchReceipt revoked = Status(*client, "t", "d1", true);
  EXPECT_EQ(revoked.state, "failed");
  EXPECT_EQ(revoked.failure_kind, "dispatch_revoked");
  EXPECT_EQ(revoked.error, "turn dispatch revoked before admission");
  EXPECT_EQ(Status(*client, "t", "d1", true), revoked);
  EXPECT_EQ(Status(*client, "t", "d1"), revoked);
  // The revocation covers only digest d1. For d2 the turn is still unknown, not in conflict, which
  // is why the dispatch of d2 below is admitted as new.
  EXPECT_EQ(Status(*client, "t", "d2").state, "not_found");
  auto same = Dispatch(*client, "t", "d1", "chat", R"("provider_family":"acp")");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, revoked);

  auto fresh = Dispatch(*client, "t", "d2", "chat", R"("provider_family":"acp")");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->state, "accepted");
  NextLifecycle();
  // Now that d2 has been admitted, another digest for the same turn is a conflict, even after d2
  // has settled. Dispatch and acknowledgement fail with an error, while status answers with a
  // "failed" receipt that carries the digest actually held, d2.
  auto conflict = Dispatch(*client, "t", "d3", "chat");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Text(), "runner turn dispatch digest conflict");
  rp::TurnDispatchReceipt answer = Status(*client, "t", "d3");
  EXPECT_EQ(answer.state, "failed");
  EXPECT_EQ(answer.error, "runner turn dispatch digest conflict");
  EXPECT_EQ(answer.dispatch_digest, "d2");
  // Asking to revoke d3 must not replace the receipt held for d2: a turn with a receipt is not
  // absent, whatever digest the caller names.
  EXPECT_EQ(Status(*client, "t", "d3", true).dispatch_digest, "d2");
  auto ack = Ack(*client, "t", "d3");
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error().Text(), "runner turn dispatch digest conflict");
  EXPECT_TRUE(client->Close());
}

TEST_F(TurnDispatchClientTest, BadParamsAreRefusedWithoutAReceipt) {
  auto client = Dial();
  ASSERT_TRUE(client);
  struct Case {
    std::string method;
    std::string params;
    std::string error;
  };
  // A blank turn_id counts as missing, and turn/dispatch also refuses a member it does not know.
  // The second case has usable ids, "t" and "d", so the status check at the end would find a
  // receipt if the refusal came after admission.
  const std::vector<Case> cases = {
      {"turn/dispatch", R"({"turn_id":" ","dispatch_digest":"d"})", "runner client: invalid turn/dispatch params"},
      {"turn/dispatch", R"({"turn_id":"t","dispatch_digest":"d","surprise":1})",
       "runner client: invalid turn/dispatch params"},
      {"turn/dispatch/status", R"({"turn_id":"t","dispatch_digest":""})",
       "turn dispatch status requires turn_id and dispatch_digest"},
      {"turn/dispatch/acknowledge", R"({"turn_id":"","dispatch_digest":"d"})",
       "turn dispatch acknowledgement requires turn_id and dispatch_digest"},
  };
  for (const auto& c : cases) {
    auto r = CallRow(*client, c.method, c.params);
    ASSERT_FALSE(r) << c.method;
    base::RPCErrorObject rpc = ErrorToRPC(r.error());
    EXPECT_EQ(rpc.message, c.error);
    // -32602 is JSON-RPC's code for invalid params and -32603 its code for an internal error. Only
    // turn/dispatch reports bad ids as invalid params; the other two methods answer with the
    // internal code.
    EXPECT_EQ(rpc.code, c.method == "turn/dispatch" ? -32602 : -32603);
  }
  auto undecodable = CallRow(*client, "turn/dispatch/status", R"({"turn_id":5})");
  ASSERT_FALSE(undecodable);
  // rfind from position 0 tests for a prefix, so the decoder's own wording after it may change
  // freely.
  EXPECT_EQ(undecodable.error().Text().rfind("runner client: decode turn/dispatch/status: ", 0), 0u);
  EXPECT_EQ(Status(*client, "t", "d").state, "not_found");
  EXPECT_TRUE(client->Close());
}

TEST_F(TurnDispatchClientTest, CancelStopsATurnBeforeAndWhileItRuns) {
  auto runner = std::make_shared<ScriptedACPTurnRunner>();
  base::Signal running;
  // Blocks until the turn's context ends and returns the cause, so the turn can finish only
  // through the cancellation. The cause is what the lifecycle below shows as "turn_stopped".
  runner->run = [&](const base::Context& ctx, const rp::DispatchTurn&, EmitFunc) -> base::Status {
    running.Fire();
    ctx.Wait();
    return base::Unexpected(*ctx.Cause());
  };
  auto client = Dial({WithACPTurnRunner(runner)});
  ASSERT_TRUE(client);
  // Cancelling a turn that the runner doesn't know succeeds, so the engine may send a cancel
  // without first checking that the turn is still there.
  ASSERT_TRUE(CallRow(*client, "turn/cancel", R"({"turn_id":"nobody"})"));

  ASSERT_TRUE(Dispatch(*client, "t1", "d1", "chat", R"("provider_family":"acp")"));
  running.Wait();
  ASSERT_TRUE(CallRow(*client, "turn/cancel", R"({"turn_id":"t1"})"));
  base::JsonValue lifecycle = NextLifecycle();
  EXPECT_EQ(EngineEmulator::Str(lifecycle, "status"), "cancelled");
  EXPECT_EQ(EngineEmulator::Str(lifecycle, "error"), "turn_stopped");
  rp::TurnDispatchReceipt r = Status(*client, "t1", "d1");
  // The two records differ on purpose: the lifecycle says "cancelled", while the receipt says
  // "failed" and tells a stop from other failures by its failure_kind.
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.failure_kind, "turn_stopped");
  EXPECT_EQ(runner->steering_cancels.load(), 2);
  EXPECT_TRUE(client->Close());
}

TEST_F(TurnDispatchClientTest, ASettlementWriteIsRetriedUntilItSticks) {
  auto client = Dial({WithACPTurnRunner(std::make_shared<ScriptedACPTurnRunner>())});
  ASSERT_TRUE(client);
  {
    base::MutexLock lock(client->TurnMu());
    // Swapped under the turn lock and before the dispatch, so the turn's admission, its start and
    // its settlement all go through the same journal.
    client->ReceiptJournalLocked() = std::make_shared<FlakyReceiptJournal>(3);
  }
  std::vector<std::int64_t> waits;  // written by the turn task only
  // Takes the place of the real sleep between write attempts, so the test records the waits
  // without spending them.
  client->Turns().SetPersistenceSleep([&](std::chrono::milliseconds w) { waits.push_back(w.count()); });
  ASSERT_TRUE(Dispatch(*client, "t", "d", "chat", R"("provider_family":"acp")"));
  NextLifecycle();
  // Read after the turn lock that the last write took: the waits came first.
  EXPECT_EQ(Status(*client, "t", "d").state, "completed");
  // One wait follows each failed write, and each is double the last: 25, 50 and 100 ms for the
  // three failures. The fourth write succeeds and needs no wait.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{25, 50, 100}));
  EXPECT_TRUE(client->Close());
}

TEST_F(TurnDispatchClientTest, AnUnconfirmedReleaseKeepsTheTurnAdmitted) {
  auto runner = std::make_shared<ScriptedACPTurnRunner>();
  base::Signal refused;
  runner->release = [&](const base::Context&, std::string_view) -> base::Status {
    refused.Fire();
    return base::Unexpected("agent still holds the turn");
  };
  auto client = Dial({WithACPTurnRunner(runner)});
  ASSERT_TRUE(client);
  ASSERT_TRUE(Dispatch(*client, "t", "d", "chat", R"("provider_family":"acp")"));
  refused.Wait();
  // The chat is held before the refusal and stays held after it, so this check does not depend on
  // how far the turn's task has got since release was called.
  auto busy = Dispatch(*client, "t2", "d2", "chat");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), kBusy);
  auto closed = client->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "runner shutdown has unresolved execution settlement");
  // Close reports the open turn instead of settling it. The receipt must keep saying "running",
  // because a terminal state would claim that the agent had let go of the turn.
  EXPECT_EQ(Status(*client, "t", "d").state, "running");
}

TEST_F(TurnDispatchClientTest, ChatSetupsWaitForEachOtherAndFreeTheirSlot) {
  auto client = Dial();
  ASSERT_TRUE(client);
  TurnDispatcher& turns = client->Turns();
  // A mode change on an idle chat holds a temporary slot.
  auto mode = turns.BeginChatSetup(base::Context::Background(), "c", "", "");
  ASSERT_TRUE(mode);
  auto busy = Dispatch(*client, "t", "d", "c");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), kBusy);
  // Releasing twice must count once; the check below that no chat is held shows that the second
  // call changes nothing.
  mode->release();
  mode->release();
  {
    base::MutexLock lock(turns.Mu());
    EXPECT_EQ(turns.HeldChatsLocked(), 0);
  }
  // Unlike a dispatch, whose turn id and digest are trimmed, a chat setup refuses a padded chat id
  // outright.
  EXPECT_EQ(turns.BeginChatSetup(base::Context::Background(), " c", "", "").error().Text(),
            "runner chat execution identity is invalid");

  auto first = turns.BeginChatSetup(base::Context::Background(), "c", "t", "d");
  ASSERT_TRUE(first);
  base::Signal second_done;
  std::optional<base::Result<ChatSetup>> second;
  std::thread waiter([&] {
    second = turns.BeginChatSetup(base::Context::Background(), "c", "t", "d");
    second_done.Fire();
  });
  // A second setup for the same chat, turn and digest waits for the first instead of failing as
  // busy, and only the release below lets it through. `second` is read after the join, when the
  // other thread has finished writing it.
  EXPECT_FALSE(second_done.WaitFor(std::chrono::milliseconds(50)));
  first->release();
  second_done.Wait();
  waiter.join();
  ASSERT_TRUE(*second);
  (*second)->release();
  {
    base::MutexLock lock(turns.Mu());
    EXPECT_EQ(turns.HeldChatsLocked(), 1);  // kept for the dispatch that follows
  }
  // The slot stays reserved for turn "t" after both of its setups are released, so a dispatch of
  // any other turn into this chat is refused.
  auto other = Dispatch(*client, "t9", "d9", "c");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), kBusy);

  // A waiter whose slot is cancelled fails with the cancellation's cause
  // (or, when it came after the cancellation, as busy).
  auto holder = turns.BeginChatSetup(base::Context::Background(), "c", "t", "d");
  ASSERT_TRUE(holder);
  std::optional<base::Result<ChatSetup>> cancelled;
  std::thread waiter2([&] { cancelled = turns.BeginChatSetup(base::Context::Background(), "c", "t", "d"); });
  // The holder has not released its setup, so the waiter cannot be let through by a release: the
  // join below relies on the cancellation to end the wait. The same call ends the context handed
  // to the holder.
  turns.CancelTurn("t");
  waiter2.join();
  ASSERT_FALSE(*cancelled);
  EXPECT_THAT(cancelled->error().Text(), ::testing::AnyOf("turn_stopped", std::string(kBusy)));
  EXPECT_TRUE(holder->ctx.Done());
  holder->release();
  EXPECT_TRUE(client->Close());
}

// Leaves the sequence number unset, since the client numbers events as they are emitted.
rp::TurnEvent Token(std::string_view turn, std::string_view text) {
  rp::TurnEvent e;
  e.turn_id = std::string(turn);
  e.type = rp::EventType("token");
  e.token = std::string(text);
  return e;
}

TEST_F(TurnDispatchClientTest, EventsAreNumberedAndReplayedAfterAReconnect) {
  auto runner = std::make_shared<ScriptedACPTurnRunner>();
  runner->run = [](const base::Context&, const rp::DispatchTurn& p, EmitFunc emit) -> base::Status {
    (void)emit(Token(p.turn_id, "one"));
    // The raw tool input is not valid JSON, so the event fails when it is encoded, after the
    // executor has already handed it over.
    rp::TurnEvent broken = Token(p.turn_id, "broken");
    broken.tool_input = base::RawJSON("{not json");
    broken.tool_input_set = true;
    (void)emit(broken);  // cannot be encoded: dropped, the rest goes on
    (void)emit(Token(p.turn_id, "two"));
    return emit(Completed(p.turn_id));
  };
  auto client = Dial({WithACPTurnRunner(runner)});
  ASSERT_TRUE(client);
  ASSERT_TRUE(Dispatch(*client, "t", "d", "chat", R"("provider_family":"acp")"));
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    auto update = engine_.WaitFor("message", "turn/update");
    ASSERT_TRUE(update);
    const base::JsonValue* params = update->Find("msg")->Find("params");
    tokens.push_back(EngineEmulator::Str(*params, "token") + "@" + EngineEmulator::JSON(params->Find("seq")));
  }
  // The dropped event uses up no number: "two" gets 2, not 3, so the engine sees no gap that would
  // look like a lost event. The numbers are quoted because 64-bit integers travel as strings.
  EXPECT_EQ(tokens, (std::vector<std::string>{"one@\"1\"", "two@\"2\""}));
  NextLifecycle();

  // Taken before the drop and waited on before the redial, so the client has noticed the end of
  // the old link before it makes a new one.
  auto done = client->Done();
  engine_.Cmd(R"({"cmd":"drop"})");
  done->Wait();
  ASSERT_TRUE(client->Redial(base::Context::Background()));
  ASSERT_TRUE(engine_.WaitFor("message", "runner/hello"));
  // after_seq names the last event the engine has, so 1 skips "one" and replay starts at "two".
  // The lifecycle is sent again as well, although it was delivered before the drop: a settled turn
  // that isn't acknowledged can still be replayed.
  auto attached = CallRow(*client, "turn/attach", R"({"turn_id":"t","dispatch_digest":"d","after_seq":"1"})");
  ASSERT_TRUE(attached) << attached.error().Text();
  EXPECT_NE(attached->text.find(R"("attached":true)"), std::string::npos) << attached->text;
  auto replayed = engine_.WaitFor("message", "turn/update");
  ASSERT_TRUE(replayed);
  EXPECT_EQ(EngineEmulator::Str(*replayed->Find("msg")->Find("params"), "token"), "two");
  EXPECT_EQ(EngineEmulator::Str(NextLifecycle(), "status"), "completed");
  EXPECT_TRUE(client->Close());
}

TEST_F(TurnDispatchClientTest, SnapshotsAreStampedWithTheTurnsAuthorityOrDropped) {
  auto runner = std::make_shared<ScriptedACPTurnRunner>();
  runner->run = [](const base::Context&, const rp::DispatchTurn& p, EmitFunc emit) -> base::Status {
    // Sets only the chat; the authority id, operation and workspace checked below must therefore
    // be stamped on by the client from the dispatch.
    rp::ACPSessionStateSnapshot snapshot;
    snapshot.chat_id = p.chat_id;
    (void)emit(snapshot);
    return emit(Completed(p.turn_id));
  };
  auto client = Dial({WithACPTurnRunner(runner)});
  ASSERT_TRUE(client);
  // Without an authority id the snapshot has no authority to go out under.
  ASSERT_TRUE(Dispatch(*client, "t1", "d1", "bare", R"("provider_family":"acp")"));
  NextLifecycle();
  // Uses another chat because t1 is never acknowledged and still holds "bare". If t1's snapshot
  // had been sent, it would reach the engine first and the chat_id check below would read "bare".
  ASSERT_TRUE(Dispatch(*client, "t2", "d2", "chat",
                       R"("provider_family":"acp","snapshot_authority_id":" auth-1 ","workspace_id":"ws")"));
  auto state = engine_.WaitFor("message", "session/state");
  ASSERT_TRUE(state);
  const base::JsonValue* params = state->Find("msg")->Find("params");
  EXPECT_EQ(EngineEmulator::Str(*params, "chat_id"), "chat");
  EXPECT_EQ(EngineEmulator::Str(*params, "snapshot_authority_id"), "auth-1");
  // The operation is "turn/dispatch:" followed by the turn id, so it ties the snapshot to the
  // dispatch that allowed it; the authority id arrives trimmed, " auth-1 " as "auth-1".
  EXPECT_EQ(EngineEmulator::Str(*params, "snapshot_authority_operation"), "turn/dispatch:t2");
  EXPECT_EQ(EngineEmulator::Str(*params, "workspace_id"), "ws");
  EXPECT_FALSE(client->SnapshotPublicationAuthorityForChat("bare"));
  EXPECT_TRUE(client->Close());
}

}  // namespace
}  // namespace kelvara::runner
