// Steering running turns of the fixture agents: the plain SDK agent, which
// lacks the steering extension, and the steering agent, which answers it
// as told.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/sync.h"
#include "platform/test_util.h"
#include "providers/acp/manager_test_util.h"
#include "runnertool/acpexec/acpexec_testing.h"
#include "runnertool/acpexec/turn_runner.h"
#include "runnertool/acpexec/turn_steering.h"

namespace kelvara::acpexec {
namespace {

namespace rp = runnerproto;
using acp::test_util::kSafety;

// The steering fixture agent with the given flags.
acp::Provider SteeringAgent(std::string name, std::vector<std::string> flags) {
  // The flags follow the script in the argument list, so exchanging the first argument keeps them.
  acp::Provider p = acp::test_util::SDKProvider(std::move(name), std::move(flags));
  (*p.args)[0] = acp::test_util::PeersDir() + "/acp_steering_agent.mjs";
  return p;
}

// One turn run by the runner on a task of its own, with its messages kept.
class RunningTurn {
 public:
  // The thread starts in the constructor's body, when all members are initialised, because its
  // callback uses the mutex, the condition variable and the message list through `this`. That
  // pointer is also why the class can't be copied: the object must stay where it is until the
  // thread is joined.
  RunningTurn(Runner& runner, rp::DispatchTurn dispatch) : dispatch_(std::move(dispatch)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, &runner, ctx] {
      auto st = runner.RunTurnWith(ctx, dispatch_, nullptr, [this](const runner::Message& m) {
        // The runner may call this from its own threads while the test waits, so each message is
        // stored under the mutex and wakes the waiters. Returning Ok lets the turn go on.
        base::MutexLock lock(mu_);
        messages_.push_back(m);
        cv_.SignalAll();
        return base::Ok();
      });
      // Set only after RunTurnWith has come back, so whoever sees `returned_` also sees the
      // messages that were delivered during the call.
      base::MutexLock lock(mu_);
      returned_ = true;
      cv_.SignalAll();
    });
  }
  // Cancelling comes before joining, since a turn whose agent holds its prompt would otherwise
  // keep the join waiting. The join itself is needed because destroying a joinable std::thread
  // terminates the program.
  ~RunningTurn() {
    cancel_();
    thread_.join();
  }
  RunningTurn(const RunningTurn&) = delete;
  RunningTurn& operator=(const RunningTurn&) = delete;

  const rp::DispatchTurn& dispatch() const { return dispatch_; }
  void Cancel() { cancel_(); }

  // Waits until the agent's text so far holds `text`.
  bool WaitText(std::string_view text) {
    base::MutexLock lock(mu_);
    // The text is joined anew at each wake-up, so a phrase split over two tokens, such as "work"
    // and "ing", is still found. False means that kSafety ran out.
    return cv_.WaitFor(mu_, kSafety, [&]() KV_REQUIRES(mu_) { return TextLocked().find(text) != std::string::npos; });
  }
  // Waits until the turn's send is done (its process state was reported).
  bool WaitSent() {
    base::MutexLock lock(mu_);
    // Looks through everything received so far, so a report that came before this call counts as
    // well.
    return cv_.WaitFor(mu_, kSafety, [&]() KV_REQUIRES(mu_) {
      return std::ranges::any_of(messages_, [](const auto& m) { return std::holds_alternative<rp::ACPProcessState>(m); });
    });
  }
  // Waits for RunTurn to return and gives the turn's last lifecycle.
  std::optional<rp::TurnLifecycle> End() {
    base::MutexLock lock(mu_);
    // nullopt stands for two cases: the turn did not return in time, or it returned without any
    // lifecycle message. The search runs from the back, so a later lifecycle wins over an earlier
    // one.
    if (!cv_.WaitFor(mu_, kSafety, [&]() KV_REQUIRES(mu_) { return returned_; })) return std::nullopt;
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
      if (const auto* lc = std::get_if<rp::TurnLifecycle>(&*it)) return *lc;
    }
    return std::nullopt;
  }
  std::string Text() {
    base::MutexLock lock(mu_);
    return TextLocked();
  }

 private:
  // Joins the tokens in order of arrival and passes over other kinds of message. The caller must
  // already hold the mutex.
  std::string TextLocked() KV_REQUIRES(mu_) {
    std::string text;
    for (const auto& m : messages_) {
      if (const auto* ev = std::get_if<rp::TurnEvent>(&m)) text += ev->token;
    }
    return text;
  }

  // Constant after construction, so the turn's thread and the test both read it without the mutex.
  const rp::DispatchTurn dispatch_;
  base::CancelFunc cancel_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<runner::Message> messages_ KV_GUARDED_BY(mu_);
  bool returned_ KV_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Gives each test one Runner, on which it may start several turns. Each chat is its own provider,
// so turns running side by side can have agents with different flags.
class SteeringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = acp::test_util::SDKPeerUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // Without this, writing to the pipe of an agent that has already exited would end the whole
    // test process by a signal instead of giving an error.
    platform::IgnoreSigpipe();
    RunnerOptions o;
    o.logger = log_.Logger();
    o.system_config = config::DefaultSystemConfig();
    o.system_config->acp.idle_timeout = 0;
    o.device_runner = true;
    o.session_state_root = state_.path();
    runner_ = Runner::New(std::move(o));
  }
  // The order is cancel, shut down, then destroy. The emitters hold pointers to the RunningTurn
  // objects, so these must outlive the shutdown, and the early cancel keeps it from waiting for
  // prompts that are still held.
  void TearDown() override {
    // The chats' subscriptions keep a turn's emitter until the shutdown.
    for (auto& turn : turns_) turn->Cancel();
    // TearDown also runs after a skipped SetUp, and then no runner was made.
    if (runner_) {
      EXPECT_TRUE(runner_->ShutdownAndWait());
    }
    turns_.clear();
  }

  // Starts a turn of `chat` on its own provider, served by `agent`.
  RunningTurn& Start(std::string chat, acp::Provider agent) {
    {
      // The manager gets a fresh copy of the table each time. The next Start changes only
      // `providers_`, never a table that the manager may be reading, and the providers of earlier
      // chats are carried over.
      base::MutexLock lock(providers_mu_);
      providers_->providers[chat] = std::move(agent);
      auto table = std::make_shared<acp::ProviderRegistry>(*providers_);
      runner_->GetManager()->ReplaceRegistry(table);
    }
    rp::DispatchTurn d;
    d.turn_id = "turn-" + chat;
    d.dispatch_digest = "digest-" + chat;
    d.chat_id = chat;
    d.root_chat_id = chat;
    d.workspace_id = "ws-1";
    d.account_id = "acct-1";
    // The chat's name is the key under which its provider was registered above.
    d.provider = chat;
    d.working_dir = acp::test_util::PeersDir();
    llm::Message m;
    m.role = "user";
    m.content = "hi";
    d.messages = std::vector<llm::Message>{m};
    // The turn begins running inside this constructor, so the provider must be registered by now.
    // The vector holds pointers, so the returned reference stays valid when later turns make it
    // grow.
    turns_.push_back(std::make_unique<RunningTurn>(*runner_, std::move(d)));
    return *turns_.back();
  }

  // A steering request of the turn; `content` fixes the content digest.
  static rp::TurnSteerRequest Steer(const RunningTurn& turn, std::string attempt, std::string content) {
    // The digest is taken last, over the final content and the still empty attachments. A test
    // that changes either must compute it again, unless it wants the mismatch.
    rp::TurnSteerRequest req;
    req.attempt_id = std::move(attempt);
    req.turn_id = turn.dispatch().turn_id;
    req.dispatch_digest = turn.dispatch().dispatch_digest;
    req.content = std::move(content);
    req.content_digest = *rp::DigestSteeringContent(req.content, req.attachments);
    return req;
  }
  rp::TurnSteerStatusRequest Status(const rp::TurnSteerRequest& req, std::string session = "sess-1") {
    // The fields are filled by position. The defaults name the instance and the session under
    // which the record is expected, so a test overrides only the one it wants to be wrong.
    return {req.attempt_id, req.turn_id, req.dispatch_digest, req.content_digest, std::string(kInstance), std::move(session)};
  }
  // Joins outcome and reason into one comparable string. An empty reason leaves the slash at the
  // end, as in "detached/", and an error becomes "error: " with its text.
  static std::string OutcomeOf(const base::Result<rp::TurnSteerReceipt>& got) {
    return got ? got->outcome + "/" + got->reason : "error: " + got.error().Text();
  }
  // Looks the process up anew on each call. A test that expects the process to be retired keeps
  // the pointer from before, so that it goes on watching the same one.
  std::shared_ptr<acp::Process> Live(std::string_view chat) { return runner_->GetManager()->GetRegistry().Get(chat); }

  static constexpr std::string_view kInstance = "instance-1";
  const base::Context bg_ = base::Context::Background();
  testing::CapturedLog log_;
  platform::TempFolder state_;
  platform::TempFolder cache_;
  platform::ScopedVariable xdg_{"XDG_CACHE_HOME", cache_.path()};
  std::shared_ptr<Runner> runner_;
  base::Mutex providers_mu_;
  std::shared_ptr<acp::ProviderRegistry> providers_ KV_GUARDED_BY(providers_mu_) =
      std::make_shared<acp::ProviderRegistry>();
  std::vector<std::unique_ptr<RunningTurn>> turns_;
};

TEST_F(SteeringTest, AnInjectedMessageReachesTheRunningPromptOnce) {
  platform::TempFolder logs;
  const std::string log = logs / "steering.jsonl";
  RunningTurn& turn = Start("chat-1", SteeringAgent("chat-1", {"--log", log}));
  ASSERT_TRUE(turn.WaitText("working"));

  // Requests that name no record, or another one, change nothing.
  auto req = Steer(turn, "a1", "also check the tests");
  // Each copy is wrong in one field. A turn id without a record is unavailable, while a known turn
  // with another digest is an identity conflict. The last copy keeps the old content digest, so
  // its content no longer matches.
  auto unknown_turn = req;
  unknown_turn.turn_id = "turn-other";
  auto other_digest = req;
  other_digest.dispatch_digest = "digest-other";
  auto bad_content = req;
  bad_content.content = "something else";
  EXPECT_TRUE(base::Is(runner_->SteerTurn(bg_, unknown_turn).error(), ErrSteeringReceiptUnavailable()));
  EXPECT_TRUE(base::Is(runner_->SteerTurn(bg_, other_digest).error(), rp::ErrSteeringIdentityConflict()));
  EXPECT_TRUE(base::Is(runner_->SteerTurn(bg_, bad_content).error(), rp::ErrSteeringIdentityConflict()));
  // The mismatched request above also used the id "a1", and yet nothing is recorded for it. The id
  // is therefore still free for the real attempt below.
  EXPECT_EQ(runner_->SteeringStatus(Status(req), kInstance)->state, "missing");
  // Before the turn's end its acknowledgement is refused.
  EXPECT_TRUE(base::Is(runner_->ValidateSteeringAcknowledgement(req.turn_id, req.dispatch_digest).error(),
                       ErrSteeringReceiptUnavailable()));

  auto first = runner_->SteerTurn(bg_, req);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, (rp::TurnSteerReceipt{"a1", "turn-chat-1", "digest-chat-1", req.content_digest, "injected", ""}));
  // The repeat gets the stored receipt. That the agent was not asked again is shown by the log
  // further down.
  auto again = runner_->SteerTurn(bg_, req);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // An attempt id is bound to its first content. This request is consistent in itself, but its
  // digest differs from the one recorded for "a1".
  auto moved = Steer(turn, "a1", "another message");
  EXPECT_TRUE(base::Is(runner_->SteerTurn(bg_, moved).error(), rp::ErrSteeringIdentityConflict()));

  auto settled = runner_->SteeringStatus(Status(req), kInstance);
  ASSERT_TRUE(settled) << settled.error().Text();
  EXPECT_EQ(settled->state, "settled");
  EXPECT_EQ(settled->receipt, (rp::SteeringOutcome{"injected", ""}));
  EXPECT_EQ(settled->request.runner_process_instance_id, kInstance);
  // Another runner instance or another provider session means that the question concerns a
  // different execution, which is told apart from an attempt that this one never saw ("missing").
  EXPECT_EQ(runner_->SteeringStatus(Status(req), "instance-2")->state, "execution_replaced");
  EXPECT_EQ(runner_->SteeringStatus(Status(req, "sess-9"), kInstance)->state, "execution_replaced");
  EXPECT_EQ(runner_->SteeringStatus(Status(Steer(turn, "a9", "never sent")), kInstance)->state, "missing");

  // The agent ended its prompt with the steered text.
  auto end = turn.End();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, "completed") << end->error;
  EXPECT_EQ(turn.Text(), "working steered: also check the tests");
  // The agent logs each steering request that reaches it. "a1" was steered twice with the same
  // content and once with other content, so a single line proves that neither the repeat nor the
  // conflict was sent.
  std::ifstream sent(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(sent, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("prompt":[{"type":"text","text":"also check the tests"}])"), std::string::npos)
      << lines[0];

  // After the end: refused locally; acknowledged once the release is confirmed.
  EXPECT_EQ(OutcomeOf(runner_->SteerTurn(bg_, Steer(turn, "a2", "late"))), "not_consumed/local_refusal");
  // A late cancel of the ended turn leaves the chat's process alone.
  runner_->CancelSteeringTurn(req.turn_id);
  EXPECT_EQ(Live("chat-1")->State(), "ready");
  // The end of the turn is not enough for this: the acknowledgement is refused until the release
  // has been awaited, which happens below.
  EXPECT_FALSE(runner_->AcknowledgeSteering(req.turn_id, req.dispatch_digest));
  EXPECT_TRUE(base::Is(runner_->AwaitTurnRelease(bg_, req.turn_id, "digest-other").error(),
                       rp::ErrSteeringIdentityConflict()));
  ASSERT_TRUE(runner_->AwaitTurnRelease(bg_, req.turn_id, req.dispatch_digest));
  EXPECT_TRUE(base::Is(runner_->AcknowledgeSteering(req.turn_id, "digest-other").error(),
                       rp::ErrSteeringIdentityConflict()));
  // Validating changes nothing, so the acknowledgement that follows still finds the record.
  ASSERT_TRUE(runner_->ValidateSteeringAcknowledgement(req.turn_id, req.dispatch_digest));
  ASSERT_TRUE(runner_->AcknowledgeSteering(req.turn_id, req.dispatch_digest));
  // Before the acknowledgement this same request would have returned its stored receipt.
  EXPECT_TRUE(base::Is(runner_->SteerTurn(bg_, req).error(), ErrSteeringReceiptUnavailable()));
  // A forgotten turn has nothing left to acknowledge or release.
  EXPECT_TRUE(runner_->AcknowledgeSteering(req.turn_id, req.dispatch_digest));
  EXPECT_TRUE(runner_->AwaitTurnRelease(bg_, req.turn_id, req.dispatch_digest));
  EXPECT_EQ(Live("chat-1")->State(), "ready");
}

// Two files steer the agent from outside: its log shows that the request has arrived, and the
// release file lets it answer. Between the two the attempt is reliably in flight.
TEST_F(SteeringTest, ARepeatWhileTheAgentHoldsItsAnswerSendsOnce) {
  platform::TempFolder files;
  const std::string log = files / "steering.jsonl";
  const std::string release = files / "release";
  RunningTurn& turn = Start("chat-1", SteeringAgent("chat-1", {"--log", log, "--release", release}));
  ASSERT_TRUE(turn.WaitText("working"));
  auto req = Steer(turn, "a1", "more");
  // Starts as an error, so a call that never ran can't pass for a receipt. The sender writes it
  // from its own thread, and it is read only after the join.
  base::Result<rp::TurnSteerReceipt> first = base::Unexpected("not run");
  std::thread sender([&] { first = runner_->SteerTurn(bg_, req); });
  // The agent holds the request once it arrived.
  const auto until = std::chrono::steady_clock::now() + kSafety;
  // The agent is another process, so the appearance of its log file is the signal. The deadline
  // turns an agent that never gets the request into a failure instead of an endless loop.
  while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(log));

  EXPECT_EQ(runner_->SteeringStatus(Status(req), kInstance)->state, "in_flight");
  // While one attempt is in flight, a different one is refused by the runner without reaching the
  // agent.
  EXPECT_EQ(OutcomeOf(runner_->SteerTurn(bg_, Steer(turn, "a2", "other"))), "not_consumed/local_refusal");
  // The identity check doesn't wait for the answer: changed content under "a1" conflicts at once.
  EXPECT_TRUE(base::Is(runner_->SteerTurn(bg_, Steer(turn, "a1", "changed")).error(), rp::ErrSteeringIdentityConflict()));
  // A repeat whose own context ends first gets that context's error.
  auto [ended, cancel] = base::WithCancel(bg_);
  // Cancelled before the call, so the repeat returns although the agent still holds its answer.
  // Only this caller gives up, and the attempt itself goes on.
  cancel();
  EXPECT_EQ(runner_->SteerTurn(ended, req).error().Text(), "context canceled");
  base::Result<rp::TurnSteerReceipt> second = base::Unexpected("not run");
  // The thread may enter SteerTurn before or after the answer arrives. Either way it gets the same
  // receipt, so the test needs no further timing here.
  std::thread repeat([&] { second = runner_->SteerTurn(bg_, req); });

  // Creates the file that the agent waits for; the temporary stream is closed at the end of the
  // statement.
  std::ofstream(release).put('\n');
  sender.join();
  repeat.join();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(first->outcome, "injected");
  EXPECT_EQ(*second, *first);
  auto end = turn.End();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, "completed") << end->error;
  std::ifstream sent(log);
  int lines = 0;
  for (std::string line; std::getline(sent, line);) ++lines;
  // Three calls carried "a1" with the same content: the sender, the cancelled repeat and the
  // waiting repeat. The refused "a2" and the changed "a1" must not show up either.
  EXPECT_EQ(lines, 1);
}

TEST_F(SteeringTest, AnAgentWithoutTheExtensionRefusesAndTheTurnGoesOn) {
  // This agent is held in its prompt, so the test waits for the process state message rather than
  // for any text.
  RunningTurn& turn = Start("chat-1", acp::test_util::SDKProvider("chat-1", {"--hold-prompt"}));
  ASSERT_TRUE(turn.WaitSent());
  EXPECT_EQ(OutcomeOf(runner_->SteerTurn(bg_, Steer(turn, "a1", "more"))), "not_consumed/local_refusal");
  // Nothing was fenced: the next attempt is sent too.
  EXPECT_EQ(OutcomeOf(runner_->SteerTurn(bg_, Steer(turn, "a2", "more"))), "not_consumed/local_refusal");
  // Not retired: the prompt may still be on its way, but nothing stops.
  const std::string state = Live("chat-1")->State();
  // The state is read once into a variable, so that both comparisons judge the same moment.
  EXPECT_TRUE(state == "ready" || state == "prompting") << state;
  turn.Cancel();
  auto end = turn.End();
  ASSERT_TRUE(end);
  // After the cancel only "failed" is ruled out; the refused attempts must leave no steering error
  // on the turn.
  EXPECT_NE(end->status, "failed") << end->error;
  EXPECT_FALSE(end->wire_error.has_value());
}

// Each answer of the agent on a turn of its own: the receipt, and how the
// turn then ends ("" when it goes on and is cancelled).
TEST_F(SteeringTest, TheAgentsAnswerDecidesTheOutcomeAndWhetherTheTurnFails) {
  // `want` has the form that OutcomeOf gives. `failure` serves three checks: the error's name, its
  // issue kind, and, when empty, that the process is left running.
  struct Case {
    std::string answer;
    std::string want;
    std::string failure;  // the wire error's name, or "" for none
  };
  // A plain refusal leaves the turn alone. An error answer leaves open whether the message was
  // taken, so it counts as uncertain. A turn started by the agent itself is detached and has no
  // reason, hence the bare slash.
  const Case cases[] = {
      {"noRunningTurn", "not_consumed/noRunningTurn", ""},
      {"failed", "uncertain/rpc_error", "acp_steering_delivery_uncertain"},
      {"startedNewTurn", "detached/", "acp_steering_detached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // A chat of its own gives each case a fresh turn and process, so a fenced one can't affect the
    // next.
    const std::string chat = "chat-" + c.answer;
    RunningTurn& turn = Start(chat, SteeringAgent(chat, {"--answer", c.answer}));
    ASSERT_TRUE(turn.WaitText("working"));
    // Fetched before steering, because the checks below concern this process even after it has
    // been retired.
    auto process = Live(chat);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(OutcomeOf(runner_->SteerTurn(bg_, Steer(turn, "a1", "more"))), c.want);
    if (c.failure.empty()) {
      // The prompt is still running here, so the turn has to be cancelled before End can return.
      EXPECT_EQ(process->State(), "prompting");
      turn.Cancel();
    } else {
      // Retired and stopped before the receipt came back.
      EXPECT_EQ(process->State(), "stopped");
      // The fence outlasts the attempt that caused it: the next one is refused by the runner
      // itself.
      EXPECT_EQ(OutcomeOf(runner_->SteerTurn(bg_, Steer(turn, "a2", "more"))), "not_consumed/local_refusal");
    }
    auto end = turn.End();
    ASSERT_TRUE(end);
    if (c.failure.empty()) {
      EXPECT_FALSE(end->wire_error.has_value()) << end->error;
      continue;
    }
    EXPECT_EQ(end->status, "failed");
    ASSERT_TRUE(end->wire_error.has_value());
    EXPECT_EQ(end->wire_error->normalized.name, c.failure);
    EXPECT_EQ(end->wire_error->normalized.issue_kind, c.failure);
    EXPECT_EQ(end->wire_error->normalized.stage, "steering");
    EXPECT_EQ(end->wire_error->recovery.kind, "none");
    EXPECT_TRUE(end->wire_error->recovery.user_actionable);
    EXPECT_EQ(end->error, end->wire_error->message);
    // Compares two truth values: the message opens with this phrase exactly when delivery is
    // uncertain, so the detached case must be worded differently.
    EXPECT_EQ(end->error.find("kelvara couldn't confirm") == 0, c.failure == "acp_steering_delivery_uncertain");
  }
}

// The agent ends its prompt and never answers the steering request. The call must still return,
// and the turn must not pass for completed, since nobody knows whether the message was taken.
TEST_F(SteeringTest, AnAnswerLostWithThePromptsEndFailsTheTurn) {
  RunningTurn& turn = Start("chat-1", SteeringAgent("chat-1", {"--answer", "silent-end"}));
  ASSERT_TRUE(turn.WaitText("working"));
  auto process = Live("chat-1");
  const auto before = std::chrono::steady_clock::now();
  auto got = runner_->SteerTurn(bg_, Steer(turn, "a1", "more"));
  // The turn's end and the request's own grace both give up after 5 s.
  const std::string outcome = OutcomeOf(got);
  EXPECT_TRUE(outcome == "uncertain/transport_lost" || outcome == "uncertain/receipt_lost") << outcome;
  // The limit is 10 s: 5 s of grace and another 5 s for everything around it, such as stopping the
  // process.
  EXPECT_LT(std::chrono::steady_clock::now() - before, kSteeringGrace + std::chrono::seconds(5));
  auto end = turn.End();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, "failed");
  ASSERT_TRUE(end->wire_error.has_value());
  EXPECT_EQ(end->wire_error->normalized.name, "acp_steering_delivery_uncertain");
  EXPECT_EQ(process->State(), "stopped");
}

// Two turns run side by side and both are cancelled, but only one was steered before. The quiet
// one is the control: its prompt must survive to the end of the test.
TEST_F(SteeringTest, CancellingRetiresOnlyASteeredTurnsProcess) {
  RunningTurn& quiet = Start("chat-quiet", SteeringAgent("chat-quiet", {}));
  RunningTurn& steered = Start("chat-steered", SteeringAgent("chat-steered", {"--answer", "noRunningTurn"}));
  ASSERT_TRUE(quiet.WaitText("working"));
  ASSERT_TRUE(steered.WaitText("working"));
  // Neither call may have an effect: the first turn has no attempts, and the second id has no
  // record.
  runner_->CancelSteeringTurn(quiet.dispatch().turn_id);
  runner_->CancelSteeringTurn("turn-unknown");
  EXPECT_EQ(Live("chat-quiet")->State(), "prompting");

  auto process = Live("chat-steered");
  // The agent did not take this message, yet the attempt is enough for the cancel below to retire
  // the process.
  EXPECT_EQ(OutcomeOf(runner_->SteerTurn(bg_, Steer(steered, "a1", "more"))), "not_consumed/noRunningTurn");
  runner_->CancelSteeringTurn(steered.dispatch().turn_id);
  // Retiring and stopping are separate steps, so right after the cancel it is only certain that
  // the process no longer counts as prompting. The final state is awaited below.
  EXPECT_NE(process->State(), "prompting");
  EXPECT_EQ(OutcomeOf(runner_->SteerTurn(bg_, Steer(steered, "a2", "more"))), "not_consumed/local_refusal");
  steered.Cancel();
  ASSERT_TRUE(steered.End());
  // The stopper ends the retired process once its prompt is over.
  const auto until = std::chrono::steady_clock::now() + kSafety;
  while (process->State() != "stopped" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(process->State(), "stopped");
  EXPECT_EQ(Live("chat-quiet")->State(), "prompting");
}

// The request itself is consistent, and the fault lies in its attachment. This separates a refusal
// at delivery, which leaves a settled attempt, from an identity conflict, which leaves none.
TEST_F(SteeringTest, AttachmentsThatCannotBeWrittenAreRefusedLocally) {
  RunningTurn& turn = Start("chat-1", SteeringAgent("chat-1", {}));
  ASSERT_TRUE(turn.WaitText("working"));
  auto req = Steer(turn, "a1", "see the file");
  rp::AttachmentPayload a;
  a.kind = std::string(rp::kAttachmentKindContent);
  a.name = "notes.txt";
  a.mime_type = "text/plain";
  a.data = {'h', 'i'};
  // The declared size disagrees with the two bytes in `data`, which is what makes the delivery
  // fail.
  a.size_bytes = 3;  // the data has two
  a.sha256 = "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4";
  req.attachments = {a};
  // Computed again because the attachments belong to the digest. With the old one the request
  // would end as an identity conflict and never get as far as its attachments.
  req.content_digest = *rp::DigestSteeringContent(req.content, req.attachments);
  EXPECT_EQ(OutcomeOf(runner_->SteerTurn(bg_, req)), "not_consumed/local_refusal");
  // The comparison is with the full list, so the refusal must be logged exactly once, under this
  // attempt.
  EXPECT_EQ(log_.Values("steering message refused: its attachments could not be delivered", "attempt_id"),
            std::vector<std::string>{"a1"});
  // Nothing reached the agent: its prompt still runs.
  EXPECT_EQ(Live("chat-1")->State(), "prompting");
  // The local refusal is remembered like any other outcome, so a later status request can learn of
  // it.
  EXPECT_EQ(runner_->SteeringStatus(Status(req), kInstance)->state, "settled");
}

}  // namespace
}  // namespace kelvara::acpexec
