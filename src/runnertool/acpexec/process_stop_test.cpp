/*
 * Checks the answers of StopProcess that leave an agent alone: the refused chat id, the chat
 * without a process, and the fence and provider mismatches. A process object is registered by hand
 * instead of launching an agent, and each case then looks at both the response and the registry.
 */
#include <gtest/gtest.h>

#include "runnertool/acpexec/acpexec_testing.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {
namespace {

using testing::CapturedLog;

class ProcessStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunnerOptions o;
    o.logger = log_.Logger();
    o.system_config = config::SystemConfig{};
    o.device_runner = true;
    runner_ = Runner::New(std::move(o));
  }
  // The process was registered by the test itself, so it is taken out again before the runner
  // shuts down. A test that stopped earlier leaves process_ null and skips this.
  void TearDown() override {
    if (process_ != nullptr) {
      (void)runner_->GetManager()->GetRegistry().UnregisterIfCurrent("chat-1", process_->ID(), process_);
    }
    EXPECT_TRUE(runner_->ShutdownAndWait());
  }
  CapturedLog log_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<acp::Process> process_;
};

TEST_F(ProcessStopTest, RefusalsAndSkips) {
  const auto bg = base::Context::Background();
  runnerproto::StopACPProcessRequest trailing;
  trailing.chat_id = "chat-1 ";
  auto refused = runner_->StopProcess(bg, trailing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "acpexec: exact chat id is required");

  runnerproto::StopACPProcessRequest req;
  req.chat_id = "chat-1";
  // Gives the chat a temporary workdir first, so the branch without a process runs its cleanup
  // with something to clean.
  ASSERT_TRUE(runner_->RunnerTemporaryWorkdir("chat-1"));
  auto none = runner_->StopProcess(bg, req);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->stopped);
  EXPECT_EQ(none->skipped_reason, "no_process");
  EXPECT_EQ(none->chat_id, "chat-1");

  acp::ProcessConfig config;
  config.id = "p1";
  config.chat_id = "chat-1";
  config.provider_name = "codex";
  process_ = acp::Process::NewProcess(config);
  process_->SetStateForTesting(acp::kStateReady);
  ASSERT_TRUE(runner_->GetManager()->GetRegistry().Register(process_));
  // The fence compares against the chat's session state generation, so the chat needs a
  // subscription before the cases run.
  runner_->EnsureSessionStateSubscription("chat-1", "ws", process_, nullptr);

  // The cases treat 1 as the current generation and 2 as a stale one. The first four rows each set
  // a fence field and break one condition. The last sets none, so it passes the fence and is
  // stopped by the provider check.
  struct Case {
    std::string name;
    std::uint64_t generation;
    std::string process_id, session_id, provider, want;
  } cases[] = {
      {"generation 0", 0, "p1", "", "", "runtime_fence_mismatch"},
      {"no process id", 1, "", "", "", "runtime_fence_mismatch"},
      {"stale generation", 2, "p1", "", "", "runtime_fence_mismatch"},
      {"padded process id", 1, " p1", "", "", "runtime_fence_mismatch"},
      {"other provider", 0, "", "", "claude", "provider_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runnerproto::StopACPProcessRequest fenced;
    fenced.chat_id = "chat-1";
    fenced.expected_process_generation = c.generation;
    fenced.expected_process_id = c.process_id;
    fenced.expected_acp_session_id = c.session_id;
    fenced.expected_provider = c.provider;
    auto got = runner_->StopProcess(bg, fenced);
    // A mismatch is still a successful call. Only the skipped reason tells it apart from a stop.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->stopped);
    EXPECT_EQ(got->skipped_reason, c.want);
    // The response names the running process, not the one asked for, so the engine can correct its
    // view.
    EXPECT_EQ(got->process_id, "p1");
    EXPECT_EQ(got->provider_name, "codex");
    // The same process object must still be registered, which also keeps the following rows
    // independent of this one.
    EXPECT_EQ(runner_->GetManager()->GetRegistry().Get("chat-1"), process_);
  }
}

}  // namespace
}  // namespace kelvara::acpexec
