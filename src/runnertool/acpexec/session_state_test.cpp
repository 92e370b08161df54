/*
 * Checks how a chat's snapshots are numbered, filled and published. Processes are built directly
 * and given a state by hand, so that a state change raises the event that the runner's
 * subscription turns into messages. Those messages end up either in a recording emit function or
 * in a recording capture factory, and the tests compare their order and numbers. Other tests read
 * the state without any process, and confirm that failed control calls take no number.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sync.h"
#include "runnertool/acpexec/acpexec_testing.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {
namespace {

using testing::CapturedLog;

// Keeps every message emitted to it, in order.
struct Emitted {
  base::Mutex mu;
  std::vector<runner::Message> messages KV_GUARDED_BY(mu);

  runner::EmitFunc Func() {
    return [this](const runner::Message& m) {
      base::MutexLock lock(mu);
      messages.push_back(m);
      return base::Ok();
    };
  }
  // Returns a copy made under the lock, so that a test can inspect it while events may still
  // arrive.
  std::vector<runner::Message> All() {
    base::MutexLock lock(mu);
    return messages;
  }
};

// A capture factory that hands out no slot for "silent" chats.
struct Captures {
  struct Slot final : runner::ACPSessionEventCapture {
    Captures* owner;
    explicit Slot(Captures* o) : owner(o) {}
    void Discard() override {}
    // Each call adds one batch, so the size of published counts events, not messages.
    base::Status Publish(std::vector<runner::Message> messages) override {
      base::MutexLock lock(owner->mu);
      owner->published.push_back(std::move(messages));
      return base::Ok();
    }
  };
  base::Mutex mu;
  std::vector<std::vector<runner::Message>> published KV_GUARDED_BY(mu);
  runner::ACPSessionEventCaptureFactory Factory() {
    return [this](std::string_view chat) -> std::shared_ptr<runner::ACPSessionEventCapture> {
      // No slot makes the runner drop the event, although a factory is set.
      if (chat == "silent") return nullptr;
      return std::make_shared<Slot>(this);
    };
  }
};

class SessionStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunnerOptions o;
    o.logger = log_.Logger();
    o.system_config = config::SystemConfig{};
    o.device_runner = true;
    runner_ = Runner::New(std::move(o));
  }
  void TearDown() override {
    // These processes were put into the registry by hand, so they are taken out again before the
    // runner shuts down.
    for (auto& p : processes_) (void)runner_->GetManager()->GetRegistry().UnregisterIfCurrent(p->ChatID(), p->ID(), p);
    EXPECT_TRUE(runner_->ShutdownAndWait());
  }
  // Pass false for registered when a test needs two processes for one chat; a subscription needs
  // only the process object, not its registry entry.
  std::shared_ptr<acp::Process> Process(std::string chat, std::string id, bool registered = true) {
    acp::ProcessConfig config;
    config.id = std::move(id);
    config.chat_id = std::move(chat);
    config.provider_name = "codex";
    auto p = acp::Process::NewProcess(config);
    // Set before any subscription exists, so reaching the ready state publishes nothing and the
    // first event a test sees is its own.
    p->SetStateForTesting(acp::kStateReady);
    if (registered) {
      EXPECT_TRUE(runner_->GetManager()->GetRegistry().Register(p));
      processes_.push_back(p);
    }
    return p;
  }

  CapturedLog log_;
  std::shared_ptr<Runner> runner_;
  std::vector<std::shared_ptr<acp::Process>> processes_;
};

TEST_F(SessionStateTest, ReadOfAChatWithoutProcessOrSnapshot) {
  auto blank = runner_->GetSessionState(base::Context::Background(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "acpexec: chat id is required");

  runnerproto::ACPConfigCacheProvenance provenance;
  provenance.environment_kind = "  sandbox ";
  // The record has no user id, so the padded one from the call is trimmed and fills it.
  runner_->RememberConfigCacheProvenance("chat-1", " user-1 ", provenance);
  auto got = runner_->GetSessionState(base::Context::Background(), " chat-1 ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->chat_id, "chat-1");
  EXPECT_FALSE(got->active);
  EXPECT_FALSE(got->process);
  EXPECT_FALSE(got->agent_info);
  EXPECT_FALSE(got->modes);
  ASSERT_TRUE(got->config_cache_provenance);
  EXPECT_EQ(got->config_cache_provenance->environment_kind, "sandbox");
  EXPECT_EQ(got->config_cache_provenance->user_id, "user-1");
  auto json = base::Encode(*got);
  ASSERT_TRUE(json);
  // The number is still 0 and is left out of the JSON, while the absent lists below are written as
  // null.
  EXPECT_EQ(json->find("\"seq\""), std::string::npos) << *json;
  EXPECT_NE(json->find("\"commands\":null"), std::string::npos) << *json;
  EXPECT_NE(json->find("\"config_options\":null"), std::string::npos) << *json;
  // A plain read takes no number; a report does.
  EXPECT_EQ(runner_->NextSessionStateSnapshot("chat-1", "ws").seq, 1);
  EXPECT_EQ(runner_->GetSessionState(base::Context::Background(), "chat-1")->seq, 1);
}

// Follows three calls. The first has a blank user and only a revision, so nothing is stored. The
// second stores "user". The third is as empty as the first and must leave that record alone, which
// is why the revision is still blank at the end.
TEST_F(SessionStateTest, ProvenanceThatSaysNothingIsNotStored) {
  runnerproto::ACPConfigCacheProvenance only_revision;
  only_revision.observation_revision = "rev-3";
  runner_->RememberConfigCacheProvenance("chat-1", "  ", only_revision);
  EXPECT_FALSE(runner_->ConfigCacheProvenanceForChat("chat-1"));
  runner_->RememberConfigCacheProvenance("chat-1", "user", std::nullopt);
  runner_->RememberConfigCacheProvenance("chat-1", "", only_revision);
  auto kept = runner_->ConfigCacheProvenanceForChat("chat-1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->user_id, "user");
  EXPECT_EQ(kept->observation_revision, "");
}

// The generation counts processes, not calls: p1 gives 1, p1 again stays at 1, p2 gives 2, and
// ending the subscription with a null process keeps 2.
TEST_F(SessionStateTest, GenerationFollowsTheChatsProcess) {
  auto first = Process("chat-1", "p1", false);
  auto second = Process("chat-1", "p2", false);
  Emitted out;
  runner_->EnsureSessionStateSubscription("chat-1", "ws", first, out.Func());
  EXPECT_EQ(runner_->CurrentSessionStateGeneration("chat-1"), 1u);
  runner_->EnsureSessionStateSubscription("chat-1", "ws", first, out.Func());
  EXPECT_EQ(runner_->CurrentSessionStateGeneration("chat-1"), 1u);
  runner_->EnsureSessionStateSubscription("chat-1", "ws", second, out.Func());
  EXPECT_EQ(runner_->CurrentSessionStateGeneration("chat-1"), 2u);
  // The old process no longer publishes.
  first->SetStateForTesting(acp::kStatePrompting);
  EXPECT_TRUE(out.All().empty());
  runner_->EnsureSessionStateSubscription("chat-1", "ws", nullptr, out.Func());
  EXPECT_EQ(runner_->CurrentSessionStateGeneration("chat-1"), 2u);
  // The null process ended the subscription to p2, so its state change reaches no one.
  second->SetStateForTesting(acp::kStatePrompting);
  EXPECT_TRUE(out.All().empty());
}

TEST_F(SessionStateTest, ProcessStateEventPublishesStateThenSnapshot) {
  auto p = Process("chat-1", "p1");
  // The remembered workspace differs from the one given to the subscription on purpose. The
  // message must carry "ws" from the subscription but "acct" from the remembered scope.
  runner_->RememberTurnScopeForTesting("chat-1", "ws-old", "acct");
  Emitted out;
  runner_->EnsureSessionStateSubscription("chat-1", "ws", p, out.Func());
  p->SetStateForTesting(acp::kStatePrompting);
  auto all = out.All();
  ASSERT_EQ(all.size(), 2u);
  const auto* state = std::get_if<runnerproto::ACPProcessState>(&all[0]);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->state, "prompting");
  EXPECT_EQ(state->workspace_id, "ws");
  EXPECT_EQ(state->account_id, "acct");
  const auto* snapshot = std::get_if<runnerproto::ACPSessionStateSnapshot>(&all[1]);
  ASSERT_NE(snapshot, nullptr);
  // The first event takes number 1, and the first subscribed process gives generation 1.
  EXPECT_EQ(snapshot->seq, 1);
  EXPECT_EQ(snapshot->process_generation, 1u);
  // A chat whose process is prompting still counts as active, because active follows the chat's
  // runtime phase and not the process state.
  EXPECT_TRUE(snapshot->active);
  ASSERT_TRUE(snapshot->process);
  EXPECT_EQ(snapshot->process->process_id, "p1");
}

TEST_F(SessionStateTest, CaptureWithoutSlotConsumesANumber) {
  auto silent = Process("silent", "p1");
  auto loud = Process("loud", "p2");
  Captures captures;
  Emitted out;
  runner_->SetSessionEventCaptureFactory(captures.Factory());
  runner_->EnsureSessionStateSubscription("silent", "ws", silent, out.Func());
  runner_->EnsureSessionStateSubscription("loud", "ws", loud, out.Func());
  silent->SetStateForTesting(acp::kStatePrompting);
  loud->SetStateForTesting(acp::kStatePrompting);
  // Once a factory is set, nothing goes to emit, whether or not the factory gave a slot.
  EXPECT_TRUE(out.All().empty());
  {
    base::MutexLock lock(captures.mu);
    // Only "loud" had a slot. Its single batch holds the process state and the snapshot.
    ASSERT_EQ(captures.published.size(), 1u);
    EXPECT_EQ(captures.published[0].size(), 2u);
  }
  // The silent event was dropped after taking number 1. A read still shows 1, and the next report
  // takes 2.
  EXPECT_EQ(runner_->GetSessionState(base::Context::Background(), "silent")->seq, 1);
  EXPECT_EQ(runner_->NextSessionStateSnapshot("silent", "").seq, 2);
}

TEST_F(SessionStateTest, ControlFailures) {
  const auto bg = base::Context::Background();
  auto mode = runner_->SetSessionMode(bg, "chat-x", "code");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Text(), "no process for chat chat-x");
  auto config = runner_->SetSessionConfigOption(bg, " ", "model", "m");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Text(), "acpexec: chat id is required");
  // Lets every step go ahead, so a refusal can't come from the progress gate.
  struct NoProgress final : runner::TurnSelectionApplyProgress {
    base::Status After(std::int64_t) override { return base::Ok(); }
    base::Status Before(std::int64_t) override { return base::Ok(); }
    bool ShouldApply(std::int64_t) const override { return true; }
  } progress;
  // Only the chat id is set. Validation refuses the request before suppression begins and before
  // the manager is asked.
  runnerproto::TurnSelectionApplyRequest invalid;
  invalid.chat_id = "chat-x";
  auto applied = runner_->ApplyTurnSelection(bg, invalid, progress);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), "turn apply requires turn_id, dispatch_digest, and chat_id");
  // Nothing was numbered by the failures.
  EXPECT_EQ(runner_->GetSessionState(bg, "chat-x")->seq, 0);
}

}  // namespace
}  // namespace kelvara::acpexec
