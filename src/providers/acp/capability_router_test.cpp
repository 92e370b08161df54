// The turn-binding router, and the binding, ownership and release of a
// turn on a process that runs no agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "providers/acp/process.h"
#include "providers/acp/turn_binding.h"

namespace kelvara::acp {
namespace {

using ::testing::HasSubstr;

// Answers every call with its own name and counts its clean-ups.
class NamedHandler final : public CapabilityHandler {
 public:
  explicit NamedHandler(std::string name) : name_(std::move(name)) {}
  int cleanups() const { return cleanups_.load(); }

  // Atomic, because some tests clean up on one thread and read the count on another.
  void Cleanup() override { ++cleanups_; }
  base::Result<std::string> HandleCreateTerminal(const base::Context&, const CreateTerminalParams&) override {
    return name_;
  }
  base::Result<PermissionOutcome> HandlePermissionRequest(const base::Context&,
                                                          const RequestPermissionParams&) override {
    return PermissionOutcome{"selected", name_};
  }
  base::Result<std::string> HandleReadFile(const base::Context&, std::string_view, std::string_view path,
                                           std::optional<int64_t>, std::optional<int64_t>) override {
    return name_ + ":" + std::string(path);
  }
  base::Status HandleTerminalKill(const base::Context&, std::string_view, std::string_view) override {
    // A Status has no value to carry the name, so the name travels as the error text.
    return base::Unexpected(name_);
  }
  base::Result<TerminalOutputResult> HandleTerminalOutput(const base::Context&, std::string_view,
                                                          std::string_view) override {
    return TerminalOutputResult{name_, false, std::nullopt};
  }
  base::Status HandleTerminalRelease(const base::Context&, std::string_view, std::string_view) override {
    return base::Unexpected(name_);
  }
  base::Result<TerminalWaitResult> HandleTerminalWait(const base::Context&, std::string_view,
                                                      std::string_view) override {
    // A fixed exit code stands in for the name here, so this call shows that some handler was
    // reached but not which one.
    return TerminalWaitResult{7, ""};
  }
  base::Status HandleWriteFile(const base::Context&, std::string_view, std::string_view,
                               std::string_view) override {
    return base::Unexpected(name_);
  }

 private:
  std::string name_;
  std::atomic<int> cleanups_{0};
};

// The chat id is the same for each binding; the tests tell bindings apart by turn id, handler and
// token.
TurnBinding Binding(std::string turn, std::shared_ptr<CapabilityHandler> handler) {
  TurnBinding b;
  b.scope.turn_id = std::move(turn);
  b.scope.chat_id = "chat";
  b.handler = std::move(handler);
  return b;
}

const base::Context kBg = base::Context::Background();

// Every method of a router; each gives the text of its answer or error.
std::vector<std::string> CallAll(CapabilityRouter& r) {
  // Turns each kind of result into text, so one list can hold them together. The value type picks
  // the field that NamedHandler fills with its name, and a Status that succeeds gives "ok".
  auto text = [](const auto& result) -> std::string {
    if (!result) return "error " + result.error().Text();
    using V = typename std::decay_t<decltype(result)>::value_type;
    if constexpr (!std::is_void_v<V>) {
      if constexpr (std::is_same_v<V, std::string>) return *result;
      else if constexpr (std::is_same_v<V, PermissionOutcome>) return result->option_id;
      else if constexpr (std::is_same_v<V, TerminalOutputResult>) return result->output;
      else return std::to_string(result->exit_code);
    }
    return "ok";
  };
  // The order matters, since tests compare the list by position: kill, release and write, which
  // return a Status, sit at indexes 3, 5 and 7.
  return {text(r.HandleCreateTerminal(kBg, {})),      text(r.HandlePermissionRequest(kBg, {})),
          text(r.HandleReadFile(kBg, "s", "p", {}, {})), text(r.HandleTerminalKill(kBg, "s", "t")),
          text(r.HandleTerminalOutput(kBg, "s", "t")),   text(r.HandleTerminalRelease(kBg, "s", "t")),
          text(r.HandleTerminalWait(kBg, "s", "t")),     text(r.HandleWriteFile(kBg, "s", "p", "c"))};
}

TEST(CapabilityRouterTest, PassesEveryCallToTheCurrentHandler) {
  CapabilityRouter router;
  // With no binding each of the eight calls must fail with the same error.
  for (const std::string& got : CallAll(router)) {
    EXPECT_EQ(got, "error acp capability router: no active turn binding");
  }
  EXPECT_FALSE(router.Current());
  EXPECT_FALSE(router.CurrentScope());
  EXPECT_EQ(router.CurrentToken(), 0u);
  router.Cleanup();  // nothing bound: nothing to clean

  auto a = std::make_shared<NamedHandler>("a");
  EXPECT_EQ(router.Bind(Binding("turn-a", a)), 1u);
  // "a:p" joins the handler's name and the path. The three "error a" entries are the Status
  // methods, whose name comes back as an error.
  EXPECT_THAT(CallAll(router), ::testing::ElementsAre("a", "a", "a:p", "error a", "a", "error a", "7", "error a"));
  EXPECT_EQ(router.CurrentScope()->turn_id, "turn-a");
  router.Cleanup();  // cleans the handler and keeps the binding
  EXPECT_EQ(a->cleanups(), 1);
  // A clean-up through the router differs from Clear: the handler is still bound afterwards.
  EXPECT_EQ(router.Current()->handler, a);
  // A binding without a handler counts as none.
  router.Bind(Binding("turn-x", nullptr));
  EXPECT_FALSE(router.Current());
  EXPECT_EQ(CallAll(router)[0], "error acp capability router: no active turn binding");
}

// Follows the clean-up counts through a rebinding of the same handler, a replacement, a clear with
// an old token and a repeated clear.
TEST(CapabilityRouterTest, BindAndClearCleanUpTheReplacedHandlerOnce) {
  CapabilityRouter router;
  auto a = std::make_shared<NamedHandler>("a");
  auto b = std::make_shared<NamedHandler>("b");
  const BindingToken t1 = router.Bind(Binding("1", a));
  const BindingToken t2 = router.Bind(Binding("2", a));  // the same handler stays
  EXPECT_EQ(a->cleanups(), 0);
  // This is the first time a leaves the router, so its count goes from 0 to 1 even though it was
  // bound twice.
  const BindingToken t3 = router.Bind(Binding("3", b));
  EXPECT_EQ(a->cleanups(), 1);
  EXPECT_EQ((std::vector<BindingToken>{t1, t2, t3}), (std::vector<BindingToken>{1, 2, 3}));
  router.Clear(t1);  // an older token changes nothing
  EXPECT_EQ(router.CurrentScope()->turn_id, "3");
  EXPECT_EQ(b->cleanups(), 0);
  router.Clear(t3);
  EXPECT_EQ(b->cleanups(), 1);
  EXPECT_FALSE(router.Current());
  // The token is spent: the first clear emptied the binding, so b is not cleaned a second time.
  router.Clear(t3);
  EXPECT_EQ(b->cleanups(), 1);
}

// Two threads make 200 binds each on one router. The shared handler keeps clean-ups out of the
// picture.
TEST(CapabilityRouterTest, ConcurrentBindsHandOutDistinctTokens) {
  CapabilityRouter router;
  auto h = std::make_shared<NamedHandler>("h");
  std::vector<BindingToken> tokens(400);
  // Each thread writes its own half of the vector, so the elements need no lock.
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) tokens[i] = router.Bind(Binding("x", h));
  });
  for (int i = 200; i < 400; ++i) tokens[i] = router.Bind(Binding("y", h));
  other.join();
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(std::unique(tokens.begin(), tokens.end()), tokens.end());
  // 400 distinct tokens, counted from 1, with 400 as the highest, means no number was skipped or
  // given out twice.
  EXPECT_EQ(tokens.back(), 400u);
}

// ---- on a process ----

TEST(TurnBindingTest, BindingInstallsARouterOnceAndCleansTheConfiguredHandler) {
  auto configured = std::make_shared<NamedHandler>("configured");
  ProcessConfig c;
  c.handler = configured;
  auto proc = Process::NewProcess(c);
  EXPECT_FALSE(proc->BoundTurn());
  auto a = std::make_shared<NamedHandler>("a");
  EXPECT_EQ(proc->BindTurnBinding(Binding("turn-a", a)), 1u);
  // The configured handler was not a router, so the first bind replaced it and cleaned it once.
  // The later bind must leave this count at 1.
  EXPECT_EQ(configured->cleanups(), 1);
  EXPECT_EQ(proc->BoundTurn(), "turn-a");
  // Token 2 shows that the router from the first bind is still in place; a new one would start
  // again at 1.
  EXPECT_EQ(proc->BindTurnBinding(Binding("turn-b", std::make_shared<NamedHandler>("b"))), 2u);
  EXPECT_EQ(a->cleanups(), 1);
  EXPECT_EQ(configured->cleanups(), 1);

  // A process made with a bound router knows its turn from the start.
  auto router = std::make_shared<CapabilityRouter>();
  // Bound before the process exists, so the process has to take its turn from the router it is
  // given.
  router->Bind(Binding("turn-r", a));
  ProcessConfig rc;
  rc.handler = router;
  auto bound = Process::NewProcess(rc);
  EXPECT_TRUE(bound->OwnsTurn("turn-r"));
  EXPECT_EQ(bound->BindTurnBinding(Binding("turn-s", a)), 2u);  // the same router
}

// Turn ids are compared exactly: surrounding spaces make a different id, and an empty id matches
// nothing, even before the first bind.
TEST(TurnBindingTest, OwnsTurnAndValidateBeforeRelease) {
  auto proc = Process::NewProcess({});
  EXPECT_FALSE(proc->OwnsTurn(""));
  proc->BindTurnBinding(Binding("turn-a", std::make_shared<NamedHandler>("a")));
  struct Case {
    std::string id;
    bool owns;
  } cases[] = {{"turn-a", true}, {"", false}, {"turn-a ", false}, {" turn-a", false}, {"turn-b", false}};
  for (const Case& c : cases) EXPECT_EQ(proc->OwnsTurn(c.id), c.owns) << "[" << c.id << "]";
  // The owned turn has no finished release yet, which is a different error from asking about a
  // turn the process does not own.
  EXPECT_TRUE(proc->ValidateTurnRelease("turn-a").error().SameAs(ErrTurnReleaseUnfinished()));
  EXPECT_TRUE(proc->ValidateTurnRelease("turn-b").error().SameAs(ErrTurnReleaseOwnerMismatch()));
  EXPECT_TRUE(proc->ValidateTurnRelease("turn-a ").error().SameAs(ErrTurnReleaseOwnerMismatch()));
  // A mismatch is answered without starting a release, so turn-a stays bound.
  for (std::string id : {"", "turn-a ", "turn-b"}) {
    EXPECT_TRUE(proc->ReleaseTurn(kBg, id).error().SameAs(ErrTurnReleaseOwnerMismatch())) << id;
  }
}

// Goes through one release from start to end: a caller that gives up early, a second caller that
// joins it, and the state left behind.
TEST(TurnBindingTest, ReleaseWaitsForThePromptThenCleansTheHandler) {
  auto proc = Process::NewProcess({});
  auto a = std::make_shared<NamedHandler>("a");
  proc->BindTurnBinding(Binding("turn-a", a));
  proc->ResetPromptDone();  // a prompt is running

  auto [ctx, cancel] = base::WithCancel(kBg);
  // Cancelled before the call, so ReleaseTurn gives up waiting at once while the prompt is still
  // running.
  cancel();
  base::Status early = proc->ReleaseTurn(ctx, "turn-a");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "ACP turn release remains unconfirmed: context canceled");
  EXPECT_TRUE(proc->ValidateTurnRelease("turn-a").error().SameAs(ErrTurnReleaseUnfinished()));
  // The handler must stay usable while the prompt runs, so the abandoned wait has not cleaned it.
  EXPECT_EQ(a->cleanups(), 0);

  base::Status joined;
  // The waiter may start before or after the prompt is signalled done; the release has to succeed
  // in either order.
  std::thread waiter([&] { joined = proc->ReleaseTurn(kBg, "turn-a"); });
  proc->SignalPromptDone();
  waiter.join();
  EXPECT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(a->cleanups(), 1);
  // The binding is gone but the ownership stays, so the release can still be validated for this
  // turn.
  EXPECT_FALSE(proc->BoundTurn());
  EXPECT_TRUE(proc->OwnsTurn("turn-a"));  // the process still belongs to it
  EXPECT_TRUE(proc->ValidateTurnRelease("turn-a"));
  // A finished release answers at once, and a request now is refused.
  EXPECT_TRUE(proc->ReleaseTurn(ctx, "turn-a"));
  EXPECT_EQ(a->cleanups(), 1);
  EXPECT_FALSE(proc->BeginCapabilityRequest());
}

// Checks the other thing a release waits for: a capability call that was admitted and has not yet
// been answered.
TEST(TurnBindingTest, ReleaseWaitsForAdmittedCalls) {
  auto proc = Process::NewProcess({});
  proc->BindTurnBinding(Binding("turn-a", std::make_shared<NamedHandler>("a")));
  auto call = proc->BeginCapabilityRequest();  // before any prompt: admitted
  ASSERT_TRUE(call);
  base::Status released;
  base::DoneSignal finished;
  std::thread waiter([&] {
    released = proc->ReleaseTurn(kBg, "turn-a");
    finished.Fire();
  });
  // The release closes the window, which ends the call's context, and then
  // waits for the call's answer.
  call->ctx.Wait();
  // The call is still open here, so the release cannot have finished, whatever the timing of the
  // threads.
  EXPECT_FALSE(finished.Fired());
  call->done();
  waiter.join();
  EXPECT_TRUE(released);
}

// A release that is still waiting must not report success for a turn that has since been replaced.
TEST(TurnBindingTest, BindingAnotherTurnDuringTheReleaseFailsIt) {
  auto proc = Process::NewProcess({});
  auto a = std::make_shared<NamedHandler>("a");
  proc->BindTurnBinding(Binding("turn-a", a));
  proc->ResetPromptDone();
  auto [ctx, cancel] = base::WithCancel(kBg);
  // The cancelled context starts the release without blocking this thread on the running prompt.
  cancel();
  ASSERT_FALSE(proc->ReleaseTurn(ctx, "turn-a"));  // started, waits for the prompt
  // A waiter joins that release, or comes after the new binding: either
  // way the mismatch.
  base::Status joined;
  std::thread waiter([&] { joined = proc->ReleaseTurn(kBg, "turn-a"); });
  auto b = std::make_shared<NamedHandler>("b");
  proc->BindTurnBinding(Binding("turn-b", b));
  EXPECT_EQ(a->cleanups(), 1);  // the new binding cleaned the old handler
  EXPECT_FALSE(proc->OwnsTurn("turn-a"));
  // A new request to release the old turn fails at once, although the prompt has not ended yet.
  EXPECT_TRUE(proc->ReleaseTurn(kBg, "turn-a").error().SameAs(ErrTurnReleaseOwnerMismatch()));
  // Ends the prompt so that a waiter who joined the old release can wake up and see its outcome.
  proc->SignalPromptDone();
  waiter.join();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().SameAs(ErrTurnReleaseOwnerMismatch())) << joined.error().Text();
  // Turn b starts a release of its own; the old one's outcome is gone with it.
  EXPECT_TRUE(proc->ReleaseTurn(kBg, "turn-b"));
  // b is cleaned by its own release, which shows that the failed release of turn-a left nothing
  // that blocks this one.
  EXPECT_EQ(b->cleanups(), 1);
  EXPECT_EQ(proc->BoundTurn(), std::nullopt);
}

// Retiring a process after a finished release sets a further condition: the process must also have
// stopped.
TEST(TurnBindingTest, ReleaseOfARetiredProcessWaitsForItsStop) {
  auto proc = Process::NewProcess({});
  auto a = std::make_shared<NamedHandler>("a");
  proc->BindTurnBinding(Binding("turn-a", a));
  EXPECT_TRUE(proc->ReleaseTurn(kBg, "turn-a"));
  proc->Quarantine();
  // Retired, stop not started: the clean release no longer stands.
  EXPECT_TRUE(proc->ValidateTurnRelease("turn-a").error().SameAs(ErrTurnReleaseUnfinished()));
  // Asking again takes the retired process through its stop, so the state is already stopped when
  // the call returns.
  base::Status again = proc->ReleaseTurn(kBg, "turn-a");
  EXPECT_TRUE(again) << again.error().Text();
  EXPECT_EQ(proc->State(), kStateStopped);
  EXPECT_TRUE(proc->ValidateTurnRelease("turn-a"));
}

// The process has no agent and no session, so each call must fail on a check made before sending.
TEST(SteeringTest, RefusedBeforeAnythingIsSent) {
  auto proc = Process::NewProcess({});
  const std::vector<base::RawJSON> blocks = {base::RawJSON(R"({"type":"text","text":"x"})")};
  auto [ended, cancel] = base::WithCancel(kBg);
  cancel();
  // The session is missing here as well, so this text shows that the ended context is checked
  // first.
  EXPECT_EQ(proc->SendSteering(ended, blocks).error().Text(), "context canceled");
  EXPECT_EQ(proc->SendSteering(kBg, blocks).error().Text(), "ACP steering requires a connected session");
  proc->Quarantine();
  // There is still no session, so this answer shows that retirement is checked before the
  // connection.
  EXPECT_EQ(proc->SendSteering(kBg, blocks).error().Text(), "ACP process is retired");
}

}  // namespace
}  // namespace kelvara::acp
