/*
 * Drives Runner through ConnectSession and the temporary folder methods, with the cache and
 * temporary directories redirected into a folder of the test's own. Refused requests are compared
 * by their exact error text. The folder tests then list that directory to see whether an agent
 * folder was kept or removed, once through a failing connect and once by calling the mark, bind
 * and cleanup steps directly in the order a restart would.
 */
#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/test_util.h"
#include "runnertool/acpexec/acpexec_testing.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {
namespace {

using testing::CapturedLog;
using testing::RecordingPort;

class SessionConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are set before the runner is created. The fixture declares env_ after tmp_,
    // so they are restored before the folder they point into is destroyed.
    env_.push_back(std::make_unique<platform::ScopedVariable>("XDG_CACHE_HOME", tmp_ / "cache"));
    env_.push_back(std::make_unique<platform::ScopedVariable>("TMPDIR", tmp_.path()));
    RunnerOptions o;
    o.logger = log_.Logger();
    o.system_config = config::SystemConfig{};
    o.device_runner = true;
    runner_ = Runner::New(std::move(o));
  }
  void TearDown() override { EXPECT_TRUE(runner_->ShutdownAndWait()); }

  std::vector<std::string> TemporaryFolders() {
    std::vector<std::string> out;
    auto entries = platform::DefaultFileSystem().ReadDir(tmp_.path());
    if (!entries) return out;
    for (const auto& e : *entries) {
      // Searching backwards from position 0 matches only at the start of the name, so other
      // entries such as the cache folder are left out.
      if (e.name.rfind("kelvara-acp-", 0) == 0) out.push_back(e.name);
    }
    return out;
  }

  platform::TempFolder tmp_;
  std::vector<std::unique_ptr<platform::ScopedVariable>> env_;
  CapturedLog log_;
  RecordingPort port_;
  std::shared_ptr<Runner> runner_;
};

TEST_F(SessionConnectTest, RefusedRequests) {
  const auto request = [](std::string chat, std::string provider, bool spec) {
    runnerproto::ConnectACPSessionRequest req;
    req.chat_id = std::move(chat);
    req.provider = std::move(provider);
    if (spec) req.acp_provider = runnerproto::ACPProviderSpec{};
    return req;
  };
  struct Case {
    std::string name;
    runnerproto::ConnectACPSessionRequest req;
    std::string want;
  } cases[] = {
      {"blank chat", request("  ", "codex", false), "acpexec: chat id is required"},
      {"blank provider", request("c", " ", false), "acpexec: provider is required"},
      {"spec without agent starts", request("c", "codex", true),
       "acpexec: resolve provider runtime: acpexec: agent starts are not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = runner_->ConnectSession(base::Context::Background(), c.req, port_, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_TRUE(port_.Calls().empty());
}

// The new folder has no bound process when the connect fails, so settling must delete it.
TEST_F(SessionConnectTest, FailedStartRemovesTheUnusedTemporaryFolder) {
  runnerproto::ConnectACPSessionRequest req;
  req.chat_id = "chat-1";
  req.provider = "no-such-provider";
  req.use_runner_temporary_workdir = true;
  auto got = runner_->ConnectSession(base::Context::Background(), req, port_, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(TemporaryFolders().empty());
  // The start error alone: settling the folder succeeded.
  EXPECT_EQ(got.error().Text().find('\n'), std::string::npos) << got.error().Text();
  // The failure returns before any snapshot is numbered, so the count is still 0.
  EXPECT_EQ(runner_->GetSessionState(base::Context::Background(), "chat-1")->seq, 0);
}

TEST_F(SessionConnectTest, TemporaryFolderIsReusedAndFollowsItsProcess) {
  auto first = runner_->RunnerTemporaryWorkdir("chat-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(runner_->RunnerTemporaryWorkdir("chat-1").value_or(""), *first);
  runner_->BindTemporaryWorkdir("chat-1", "p1");
  // The folder is bound to p1, so the stop of another process leaves it alone.
  runner_->CleanupTemporaryWorkdirForProcess("chat-1", "p-other");
  EXPECT_EQ(TemporaryFolders().size(), 1u);
  // A start in flight keeps the folder when its old process stops.
  runner_->MarkTemporaryWorkdirStart("chat-1");
  runner_->CleanupTemporaryWorkdirForProcess("chat-1", "p1");
  EXPECT_EQ(TemporaryFolders().size(), 1u);
  // The cleanup for p1 cleared the owner but left the start flag set. Binding p2 clears the flag,
  // so the stop of p2 can remove the folder.
  runner_->BindTemporaryWorkdir("chat-1", "p2");
  runner_->CleanupTemporaryWorkdirForProcess("chat-1", "p2");
  EXPECT_TRUE(TemporaryFolders().empty());
}

}  // namespace
}  // namespace kelvara::acpexec
