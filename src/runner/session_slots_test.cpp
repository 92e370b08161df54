// How the session requests and "turn/apply" share a chat's execution slot
// with its turns, with requests on threads of their own: a connect naming
// an execution reserves the chat for that turn, changes wait for no turn,
// two applies of one chat take turns, and cancelling the turn ends an
// apply waiting for the chat.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"
#include "runner/client.h"
#include "runner/runner_testing.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;
using Snapshot = rp::ACPSessionStateSnapshot;

// Plays session requests and turns of chat "c" against each other and checks which of them get its
// execution slot. The scripted runner's callbacks block on signals or on their context, which
// holds a request inside the runner while the test sends others through CallRow. Requests that
// block run on threads of their own, and their results are read only after the join. A refused
// request is recognised by this exact text.
constexpr std::string_view kBusy = "The previous execution in this chat has not released its resources.";

// The turn id goes into the JSON unescaped, so it must not contain quotes or backslashes.
std::string DispatchParams(std::string_view turn) {
  return R"({"turn_id":")" + std::string(turn) +
         R"(","dispatch_digest":"d1","chat_id":"c","provider_family":"acp","snapshot_authority_id":"a-turn"})";
}

// Names turn t1 with the digest d1 that the dispatch and the connect's execution also use, so all
// three speak of the same execution.
std::string ApplyParams() {
  return R"({"turn_id":"t1","dispatch_digest":"d1","chat_id":"c","selected_mode_id":"plan"})";
}

Snapshot Active() {
  Snapshot s;
  s.chat_id = "c";
  s.active = true;
  s.process = rp::ACPSessionProcessStatus{"p", "s", "claude", "running"};
  return s;
}

// The answer's error text, or "ok".
std::string Outcome(const base::Result<base::RawJSON>& r) { return r ? "ok" : r.error().Text(); }

class SessionSlotsTest : public EngineEmulatorTest {
 protected:
  void SetUp() override {
    EngineEmulatorTest::SetUp();
    // A skip in the base SetUp only leaves that function, so it has to be checked for here as
    // well.
    if (IsSkipped()) return;
    runner_ = std::make_shared<ScriptedACPSessionRunner>();
    runner_->handled = "claude";
  }
  void TearDown() override {
    // There is no client when the test was skipped or failed before its first C().
    if (client_) (void)client_->Close();
  }
  // Dials on first use, so that a test can set the runner's callbacks before any request can reach
  // them.
  Client& C() {
    if (!client_) {
      auto c = Client::Dial(base::Context::Background(), engine_.URL(), "runner-1", nullptr,
                            {WithACPTurnRunner(runner_)});
      EXPECT_TRUE(c) << c.error().Text();
      client_ = *c;
      EXPECT_TRUE(engine_.WaitFor("message", "runner/hello"));
    }
    return *client_;
  }

  std::shared_ptr<ScriptedACPSessionRunner> runner_;
  std::shared_ptr<Client> client_;
};

TEST_F(SessionSlotsTest, AConnectNamingAnExecutionReservesTheChatForItsTurn) {
  // Two pairs: connecting and running tell the test that a callback has been entered, connect_go
  // and run_go let that callback finish.
  base::Signal connecting, connect_go, running, run_go;
  runner_->connect = [&](const base::Context&, const rp::ConnectACPSessionRequest&, EmitFunc) -> base::Result<Snapshot> {
    connecting.Fire();
    connect_go.Wait();
    return Active();
  };
  // The turn stays running until run_go fires, then reports itself completed; the end of the test
  // waits for that report.
  runner_->run = [&](const base::Context&, const rp::DispatchTurn& d, EmitFunc emit) -> base::Status {
    running.Fire();
    run_go.Wait();
    rp::TurnLifecycle done;
    done.turn_id = d.turn_id;
    done.status = "completed";
    return emit(done);
  };
  Client& c = C();
  // Empty until the thread has its answer; the join below makes it safe to read.
  std::optional<base::Result<base::RawJSON>> connected;
  std::thread connect([&] {
    connected = CallRow(c, "session/connect",
                        R"({"chat_id":"c","workspace_id":"ws","snapshot_authority_id":"a1","provider":"claude",)"
                        R"("execution":{"turn_id":"t1","dispatch_digest":"d1"}})");
  });
  // From here the connect is known to be inside the runner, so the refusals below do not depend on
  // timing.
  connecting.Wait();
  // While the connect holds the chat's set-up nothing else gets it.
  EXPECT_EQ(Outcome(CallRow(c, "turn/dispatch", DispatchParams("t1"))), kBusy);
  // Both turns are refused, even t1, which the connect names: its reservation is of use only after
  // the connect has finished.
  EXPECT_EQ(Outcome(CallRow(c, "turn/dispatch", DispatchParams("t2"))), kBusy);
  EXPECT_EQ(Outcome(CallRow(c, "session/mode/set", R"({"chat_id":"c","mode_id":"m","snapshot_authority_id":"a2"})")),
            kBusy);
  connect_go.Fire();
  connect.join();
  ASSERT_TRUE(connected && *connected) << Outcome(*connected);

  // The slot stays reserved for t1: another turn is busy, t1 is admitted.
  EXPECT_EQ(Outcome(CallRow(c, "turn/dispatch", DispatchParams("t2"))), kBusy);
  // The turn id and digest are those of the connect's execution, which is what lets this dispatch
  // through where t2 was refused.
  auto admitted = CallRow(c, "turn/dispatch", DispatchParams("t1"));
  ASSERT_TRUE(admitted) << admitted.error().Text();
  EXPECT_NE(admitted->text.find(R"("state":"accepted")"), std::string::npos) << admitted->text;
  // Makes sure that the turn has entered the runner, so that the next requests meet a running turn
  // and not just an accepted one.
  running.Wait();
  EXPECT_EQ(Outcome(CallRow(c, "session/mode/set", R"({"chat_id":"c","mode_id":"m","snapshot_authority_id":"a3"})")),
            kBusy);
  EXPECT_EQ(Outcome(CallRow(c, "session/config/set",
                            R"({"chat_id":"c","config_id":"x","value":"y","snapshot_authority_id":"a4"})")),
            kBusy);
  // Being for the running turn itself does not help: the apply is refused like the other changes.
  EXPECT_EQ(Outcome(CallRow(c, "turn/apply", ApplyParams())), kBusy);
  run_go.Fire();
  // The report is sent after run has passed its wait on run_go, a local of this test that must not
  // go away before then.
  ASSERT_TRUE(engine_.WaitFor("message", "turn/lifecycle"));
}

TEST_F(SessionSlotsTest, TwoAppliesOfOneChatRunOneAfterTheOther) {
  // The number of applies inside the runner now, and the highest number seen at once.
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  base::Signal first_in, first_go;
  std::atomic<int> entered{0};
  runner_->apply = [&](const base::Context&, const rp::TurnSelectionApplyRequest&,
                       TurnSelectionApplyProgress& progress) -> base::Result<Snapshot> {
    int now = active.fetch_add(1) + 1;
    int seen = most.load();
    // Raises the maximum to now unless it is already as high; a failed exchange reloads seen and
    // tries again. Had two applies overlapped, the second would have now = 2 against seen = 1 and
    // would store 2, failing the check below.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Only the first call gets 0 here and waits; the second gets 1 and goes straight on.
    if (entered.fetch_add(1) == 0) {
      first_in.Fire();
      first_go.Wait();
    }
    if (progress.ShouldApply(0)) {
      if (auto st = progress.Before(0); !st) return base::Unexpected(st.error());
      if (auto st = progress.After(0); !st) return base::Unexpected(st.error());
    }
    // Lowered before the return, so an apply that enters as soon as this one has left is not
    // counted as overlapping.
    active.fetch_sub(1);
    return Active();
  };
  Client& c = C();
  std::optional<base::Result<base::RawJSON>> a, b;
  std::thread first([&] { a = CallRow(c, "turn/apply", ApplyParams()); });
  first_in.Wait();
  std::thread second([&] { b = CallRow(c, "turn/apply", ApplyParams()); });
  // The second apply may be waiting for the chat by now or may not have got that far; in both
  // cases the two must not overlap.
  first_go.Fire();
  first.join();
  second.join();
  EXPECT_EQ(Outcome(*a), "ok");
  EXPECT_EQ(Outcome(*b), "ok");
  EXPECT_EQ(most.load(), 1);
  // Both applies reached the runner, so a maximum of 1 means that they took turns and not that one
  // was left out.
  EXPECT_EQ(entered.load(), 2);
}

TEST_F(SessionSlotsTest, CancellingTheTurnEndsTheApplyAndOneWaitingForTheChat) {
  base::Signal first_in;
  runner_->apply = [&](const base::Context& ctx, const rp::TurnSelectionApplyRequest&,
                       TurnSelectionApplyProgress&) -> base::Result<Snapshot> {
    first_in.Fire();
    // Blocks until the cancel reaches this context, then answers with its cause, or with the plain
    // cancellation error when it has none.
    ctx.Wait();
    return base::Unexpected(ctx.Cause().value_or(base::ErrContextCanceled()));
  };
  Client& c = C();
  std::optional<base::Result<base::RawJSON>> a, b;
  std::thread first([&] { a = CallRow(c, "turn/apply", ApplyParams()); });
  // The first apply has the chat before the second one starts, so the second can never be the one
  // that runs.
  first_in.Wait();
  std::thread second([&] { b = CallRow(c, "turn/apply", ApplyParams()); });
  // Names only the turn; the applies are reached because they carry the same turn id.
  ASSERT_TRUE(CallRow(c, "turn/cancel", R"({"turn_id":"t1"})"));
  first.join();
  second.join();
  // The running apply's set-up ended with the chat's slot.
  EXPECT_EQ(Outcome(*a), "context canceled");
  // Waiting when the turn stopped, or arriving after: either way it ends.
  EXPECT_TRUE(Outcome(*b) == "turn_stopped" || Outcome(*b) == kBusy) << Outcome(*b);
  // The one call is the first apply's: the second ended without entering the runner.
  EXPECT_EQ(runner_->calls.load(), 1);
}

}  // namespace
}  // namespace kelvara::runner
