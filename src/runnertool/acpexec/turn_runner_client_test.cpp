// A dispatched ACP turn on a Client linked to the engine emulator, run by
// the turn runner against the SDK fixture agent.
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/test_util.h"
#include "providers/acp/manager_test_util.h"
#include "runner/client.h"
#include "runner/runner_testing.h"
#include "runnertool/acpexec/acpexec_testing.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {
namespace {

// Holds what the runner under test uses, so the log and both folders outlive the runner and
// client, which are locals of the test body.
class TurnRunnerClientTest : public runner::EngineEmulatorTest {
 protected:
  // GTEST_SKIP returns from SetUp at once, so without the SDK peer the emulator's own SetUp is not
  // reached and gtest does not run the test body.
  void SetUp() override {
    if (auto why = acp::test_util::SDKPeerUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    runner::EngineEmulatorTest::SetUp();
  }

  testing::CapturedLog log_;
  platform::TempFolder state_;
  platform::TempFolder cache_;
  // Must stay below cache_: members are initialised in declaration order, so the folder exists
  // before its path is read, and they are destroyed in reverse, so the variable goes before the
  // folder.
  platform::ScopedVariable xdg_{"XDG_CACHE_HOME", cache_.path()};
};

TEST_F(TurnRunnerClientTest, ADispatchedTurnRunsEndToEnd) {
  RunnerOptions o;
  o.logger = log_.Logger();
  o.system_config = config::DefaultSystemConfig();
  o.system_config->acp.idle_timeout = 0;
  o.device_runner = true;
  o.session_state_root = state_.path();
  auto acp_runner = Runner::New(std::move(o));
  auto table = std::make_shared<acp::ProviderRegistry>();
  table->providers["fixture"] = acp::test_util::SDKProvider("fixture", {"--prompt-text", "done by the agent"});
  // The table is in place before the client dials, so the provider name "fixture" in the dispatch
  // below resolves as soon as a turn arrives.
  acp_runner->GetManager()->ReplaceRegistry(table);

  auto client = runner::Client::Dial(base::Context::Background(), engine_.URL(), "runner-1", nullptr,
                                     {runner::WithTurnDispatchStateRoot(state_ / "turns"),
                                      runner::WithACPTurnRunner(acp_runner)});
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(engine_.WaitFor("message", "runner/hello"));

  // The folder path goes through the JSON encoder because it may hold characters that need
  // escaping; the other values are fixed text.
  const std::string params = R"({"turn_id":"t1","dispatch_digest":"d1","chat_id":"chat-1","root_chat_id":"chat-1",)"
                             R"("workspace_id":"ws-1","account_id":"acct-1","provider":"fixture",)"
                             R"("provider_family":"acp","model":"","messages":[{"role":"user","content":"hi"}],)"
                             R"("working_dir":)" +
                             *base::Encode(acp::test_util::PeersDir()) + "}";
  auto receipt = runner::CallRow(**client, "turn/dispatch", params);
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_NE(receipt->text.find(R"("state":"accepted")"), std::string::npos) << receipt->text;

  // Answer the turn's callbacks until its lifecycle arrives.
  std::string text;
  // Empty until the turn's end is reported, which makes it the loop's exit condition.
  std::optional<base::JsonValue> lifecycle;
  std::vector<std::string> callbacks;
  while (!lifecycle) {
    auto report = engine_.Next();
    // A failed read ends the test here; without it the loop would dereference a missing report.
    ASSERT_TRUE(report);
    if (runner::EngineEmulator::Str(*report, "event") != "message") continue;
    const base::JsonValue* msg = report->Find("msg");
    const std::string method = runner::EngineEmulator::Str(*msg, "method");
    if (method == "session/history/get" || method == "session/checkpoint") {
      callbacks.push_back(method);
      const std::string result = method == "session/history/get" ? R"({"history":[]})" : "null";
      // The request's id is echoed as raw JSON, so a number stays a number and a string keeps its
      // quotes.
      engine_.Cmd(R"({"cmd":"reply","id":)" + runner::EngineEmulator::JSON(msg->Find("id")) +
                  R"(,"result":)" + result + "}");
    } else if (method == "turn/update") {
      text += runner::EngineEmulator::Str(*msg->Find("params"), "token");
    } else if (method == "turn/lifecycle") {
      lifecycle = *msg->Find("params");
    }
  }
  EXPECT_EQ(runner::EngineEmulator::Str(*lifecycle, "status"), "completed") << runner::EngineEmulator::JSON(&*lifecycle);
  EXPECT_EQ(runner::EngineEmulator::Str(*lifecycle, "turn_id"), "t1");
  EXPECT_FALSE(runner::EngineEmulator::Str(*lifecycle, "process_id").empty());
  EXPECT_EQ(text, "done by the agent");
  // The loop stops at the lifecycle message, so this also shows that one history request and one
  // checkpoint, in that order, came before the turn was reported complete.
  EXPECT_EQ(callbacks, (std::vector<std::string>{"session/history/get", "session/checkpoint"}));
  EXPECT_TRUE((*client)->Close());
  EXPECT_TRUE(acp_runner->ShutdownAndWait());
}

}  // namespace
}  // namespace kelvara::acpexec
