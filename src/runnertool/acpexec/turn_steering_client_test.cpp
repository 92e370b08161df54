// Steering a dispatched turn through a Client linked to the engine
// emulator: the engine's requests reach the turn runner's steering face.
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/test_util.h"
#include "providers/acp/manager_test_util.h"
#include "runner/client.h"
#include "runner/runner_testing.h"
#include "runnerproto/turn_steering.h"
#include "runnertool/acpexec/acpexec_testing.h"
#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {
namespace {

using runner::EngineEmulator;

// Runs its tests against engine_, the emulator supplied by the base fixture, and gives the runner
// temporary state and cache folders of its own.
class SteeringClientTest : public runner::EngineEmulatorTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the base fixture is set up, and gtest then leaves out the
    // test body.
    if (auto why = acp::test_util::SDKPeerUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    runner::EngineEmulatorTest::SetUp();
  }

  // Answers the turn's callbacks until a message with `method` arrives.
  std::optional<base::JsonValue> Until(std::string_view method, std::string* text) {
    // Every message is handled before its method is compared, so waiting for "turn/update" returns
    // after one update whose token is already in `text`. Tokens met while waiting for another
    // method are gathered too. nullopt means that the emulator gave no further report.
    for (;;) {
      auto report = engine_.Next();
      if (!report) return std::nullopt;
      if (EngineEmulator::Str(*report, "event") != "message") continue;
      const base::JsonValue* msg = report->Find("msg");
      const std::string got = EngineEmulator::Str(*msg, "method");
      // The turn asks the engine for these two and gets its answers only from this loop: an empty
      // history, or null for a checkpoint. The reply carries the id exactly as it came, so it
      // pairs with the request.
      if (got == "session/history/get" || got == "session/checkpoint") {
        const std::string result = got == "session/history/get" ? R"({"history":[]})" : "null";
        engine_.Cmd(R"({"cmd":"reply","id":)" + EngineEmulator::JSON(msg->Find("id")) + R"(,"result":)" + result +
                    "}");
      } else if (got == "turn/update") {
        *text += EngineEmulator::Str(*msg->Find("params"), "token");
      }
      if (got == method) return *msg->Find("params");
    }
  }

  // The order matters at the end: xdg_ takes its value from cache_, so it is declared later and
  // destroyed before the folder goes.
  testing::CapturedLog log_;
  platform::TempFolder state_;
  platform::TempFolder cache_;
  platform::ScopedVariable xdg_{"XDG_CACHE_HOME", cache_.path()};
};

TEST_F(SteeringClientTest, ASteeredDispatchIsInjectedReportedAndAcknowledged) {
  RunnerOptions o;
  o.logger = log_.Logger();
  o.system_config = config::DefaultSystemConfig();
  o.system_config->acp.idle_timeout = 0;
  o.device_runner = true;
  o.session_state_root = state_.path();
  auto acp_runner = Runner::New(std::move(o));
  auto table = std::make_shared<acp::ProviderRegistry>();
  // Only the first argument, the script to run, is exchanged below; the rest of the SDK provider
  // stays as it is. The key "fixture" must equal the "provider" of the dispatch.
  acp::Provider agent = acp::test_util::SDKProvider("fixture");
  (*agent.args)[0] = acp::test_util::PeersDir() + "/acp_steering_agent.mjs";
  table->providers["fixture"] = agent;
  acp_runner->GetManager()->ReplaceRegistry(table);

  auto client = runner::Client::Dial(base::Context::Background(), engine_.URL(), "runner-1", nullptr,
                                     {runner::WithTurnDispatchStateRoot(state_ / "turns"),
                                      runner::WithACPTurnRunner(acp_runner),
                                      runner::WithRunnerProcessInstanceID(std::string(43, 'A'))});
  ASSERT_TRUE(client) << client.error().Text();
  // The hello offers steering once the turn runner steers.
  auto hello = engine_.WaitFor("message", "runner/hello");
  ASSERT_TRUE(hello);
  const base::JsonValue* turn_caps = hello->Find("msg")->Find("params")->Find("capabilities")->Find("turn");
  ASSERT_NE(turn_caps, nullptr);
  EXPECT_NE(EngineEmulator::JSON(turn_caps).find(R"("steering.v2")"), std::string::npos)
      << EngineEmulator::JSON(turn_caps);

  // The working directory goes through the JSON encoder, since a path may hold characters that
  // need escaping. The turn id and dispatch digest given here have to be repeated by each later
  // request about the turn.
  const std::string params = R"({"turn_id":"t1","dispatch_digest":"d1","chat_id":"chat-1","root_chat_id":"chat-1",)"
                             R"("workspace_id":"ws-1","account_id":"acct-1","provider":"fixture",)"
                             R"("provider_family":"acp","model":"","messages":[{"role":"user","content":"hi"}],)"
                             R"("working_dir":)" +
                             *base::Encode(acp::test_util::PeersDir()) + "}";
  auto receipt = runner::CallRow(**client, "turn/dispatch", params);
  ASSERT_TRUE(receipt) << receipt.error().Text();
  std::string text;
  // The agent's first words show that its prompt runs.
  while (text.find("working") == std::string::npos) ASSERT_TRUE(Until("turn/update", &text));

  // The digest covers the content and an empty attachment list, so it must be taken from the very
  // text that is sent as "content" below.
  const std::string digest = *runnerproto::DigestSteeringContent("and the docs", {});
  // These are the inner fields without braces, so that the steer request, the status request and
  // the expected receipt can each add their own tail.
  const std::string ids = R"("attempt_id":"s1","turn_id":"t1","dispatch_digest":"d1","content_digest":")" + digest + "\"";
  auto steered = runner::CallRow(**client, "turn/steer", "{" + ids + R"(,"content":"and the docs"})");
  ASSERT_TRUE(steered) << steered.error().Text();
  // The whole text is compared, which also fixes the field order and shows that an empty reason is
  // left out.
  EXPECT_EQ(steered->text, "{" + ids + R"(,"outcome":"injected"})");
  const std::string instance = (*client)->runner_process_instance_id();
  auto status = runner::CallRow(**client, "turn/steer/status",
                                "{" + ids + R"(,"runner_process_instance_id":")" + instance +
                                    R"(","provider_session_id":"sess-1"})");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_NE(status->text.find(R"("state":"settled","receipt":{"outcome":"injected"})"), std::string::npos)
      << status->text;

  // Goes on collecting tokens until the lifecycle arrives, so `text` then holds the first words
  // and the steered answer together.
  auto lifecycle = Until("turn/lifecycle", &text);
  ASSERT_TRUE(lifecycle);
  EXPECT_EQ(EngineEmulator::Str(*lifecycle, "status"), "completed") << EngineEmulator::JSON(&*lifecycle);
  EXPECT_EQ(text, "working steered: and the docs");

  // The settled turn was released; acknowledging it forgets its steering.
  auto acked = runner::CallRow(**client, "turn/dispatch/acknowledge", R"({"turn_id":"t1","dispatch_digest":"d1"})");
  ASSERT_TRUE(acked) << acked.error().Text();
  // This is the same attempt that was injected above. While the record exists a repeat gets the
  // stored receipt, so the error shows that the record itself is gone.
  auto late = runner::CallRow(**client, "turn/steer", "{" + ids + R"(,"content":"and the docs"})");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "steering_receipt_unavailable");
  EXPECT_TRUE((*client)->Close());
  EXPECT_TRUE(acp_runner->ShutdownAndWait());
}

}  // namespace
}  // namespace kelvara::acpexec
