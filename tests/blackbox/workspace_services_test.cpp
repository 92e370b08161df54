// `kelvara runner serve` running commands and terminals for the engine
// emulator: the hello offers them, and command/run and terminal/* work end
// to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/time.h"
#include "blackbox/harness.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/engine_emulator_testing.h"

namespace kelvara::blackbox {
namespace {

using runner::EngineEmulator;
using ::testing::HasSubstr;

// Evaluated once, before the tests run. An empty string means the tests can go ahead; other text
// becomes the skip message in SetUp.
const std::string kPeersUnavailable = platform::TestPeer::Unavailable();

// Spliced in as raw JSON, not as a quoted string. Leases and requests share this one constant, so
// the scope in a request is the same as the one in its lease.
constexpr std::string_view kScope = R"({"workspace_id":"ws","chat_id":"chat"})";

// Builds a lease granting exactly one capability, so Lease("command.run") carries
// "capabilities":["command.run"]. The expiry is worked out on each call as an hour from now. The
// capability goes in unescaped, so it must hold no quotes or backslashes.
std::string Lease(std::string_view capability) {
  return R"({"lease_id":"l-1","capabilities":[")" + std::string(capability) + R"("],"scope":)" +
         std::string(kScope) + R"(,"expires_at":")" + base::Time::Now().Add(base::kHour).FormatRFC3339Nano() +
         R"("})";
}

class WorkspaceServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here, like a failed ASSERT below, ends SetUp and keeps the test body from running,
    // so tests may use `hello_` without checking it.
    if (!kPeersUnavailable.empty()) GTEST_SKIP() << kPeersUnavailable;
    // The engine has to be started before the runner, whose command line takes its URL.
    ASSERT_TRUE(engine_.Start());
    serve_ = std::make_unique<BackgroundKelvara>(
        std::vector<std::string>{"runner", "serve", "--engine-url", engine_.URL(), "--runner-id", "runner-1"},
        std::vector<std::string>{"KELVARA_RUNNER_PROCESS_INSTANCE_ID=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                                 "SHELL=/bin/sh"},
        home_.path());
    hello_ = engine_.WaitFor("message", "runner/hello");
    ASSERT_TRUE(hello_) << serve_->Stderr();
  }

  // `params` must already be valid JSON, as it is pasted in unescaped. Use a different `id` for
  // each request in a test, since AnswerTo matches on nothing else.
  void Request(int id, std::string_view method, const std::string& params) {
    engine_.Cmd(R"({"cmd":"request","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
                R"(","params":)" + params + "}");
  }
  void Notify(std::string_view method, const std::string& params) {
    engine_.Cmd(R"({"cmd":"notify","method":")" + std::string(method) + R"(","params":)" + params + "}");
  }
  // The next runner message for which `pick` is true; the others are kept
  // in `seen_` for later looks.
  template <typename Pick>
  std::optional<base::JsonValue> Await(Pick pick) {
    // Each look takes events off the engine's stream, so a test waiting for two messages in
    // unknown order has to watch for both within one `pick`. The wait gives up with nullopt once
    // Next() yields nothing.
    for (;;) {
      auto v = engine_.Next();
      if (!v) return std::nullopt;
      if (EngineEmulator::Str(*v, "event") != "message") continue;
      const base::JsonValue* msg = v->Find("msg");
      if (msg == nullptr) continue;
      if (pick(*msg)) return *msg;
    }
  }
  std::optional<base::JsonValue> AnswerTo(int id) {
    // A reply has an id but no method, which rules out requests from the runner that happen to use
    // the same number. Error replies match too, so callers still check for "result".
    return Await([id](const base::JsonValue& m) {
      return m.Find("method") == nullptr && m.Find("id") != nullptr && m.Find("id")->AsDouble() == id;
    });
  }

  TempDir home_;
  TempDir project_;
  // Members are destroyed in reverse order, so `serve_` goes before the engine it talks to and the
  // directories it uses.
  EngineEmulator engine_;
  std::unique_ptr<BackgroundKelvara> serve_;
  // Holds the whole event, with the message under "msg", whereas Await returns the inner message
  // itself.
  std::optional<base::JsonValue> hello_;
};

TEST_F(WorkspaceServices, HelloOffersCommandsAndTerminals) {
  const base::JsonValue* caps = hello_->Find("msg")->Find("params")->Find("capabilities");
  ASSERT_NE(caps, nullptr);
  // Compared as serialized text, so an added, missing or reordered entry fails the test.
  EXPECT_EQ(EngineEmulator::JSON(caps->Find("command")), R"(["run"])");
  EXPECT_EQ(EngineEmulator::JSON(caps->Find("terminal")), R"(["open","input","resize","close","buffer_replay"])");
}

TEST_F(WorkspaceServices, RunsACommand) {
  // One command covers three results: "hi" without a newline on stdout, the working directory on
  // stderr, and a nonzero exit code. The exit code of 3 still comes with "ok" true, as that
  // reports that the command was run.
  Request(1, "command/run",
          R"({"scope":)" + std::string(kScope) + R"(,"project":{"workdir_hint":")" + project_.path() +
              R"("},"lease":)" + Lease("command.run") + R"(,"command":"printf hi; pwd >&2; exit 3"})");
  auto answer = AnswerTo(1);
  ASSERT_TRUE(answer) << serve_->Stderr();
  const base::JsonValue* result = answer->Find("result");
  ASSERT_NE(result, nullptr) << EngineEmulator::JSON(&*answer);
  EXPECT_EQ(EngineEmulator::JSON(result->Find("ok")), "true");
  EXPECT_EQ(EngineEmulator::JSON(result->Find("exit_code")), "3");
  EXPECT_EQ(EngineEmulator::Str(*result, "stdout"), "hi");
  EXPECT_EQ(EngineEmulator::Str(*result, "stderr"), project_.path() + "\n");
  EXPECT_EQ(EngineEmulator::Str(*result, "cwd"), project_.path());
}

TEST_F(WorkspaceServices, OpensTypesIntoAndClosesATerminal) {
  Request(1, "terminal/open",
          R"({"scope":)" + std::string(kScope) + R"(,"project":{"workdir_hint":")" + project_.path() +
              R"("},"lease":)" + Lease("terminal.open") + R"(,"terminal_id":"t1","cols":90,"rows":20})");
  auto opened = AnswerTo(1);
  ASSERT_TRUE(opened) << serve_->Stderr();
  const base::JsonValue* result = opened->Find("result");
  ASSERT_NE(result, nullptr) << EngineEmulator::JSON(&*opened);
  EXPECT_EQ(EngineEmulator::JSON(result->Find("ok")), "true");
  EXPECT_GT(result->Find("pid")->AsDouble(), 0);

  // The carriage return stands for the Enter key. The terminal may echo the typed text, but that
  // holds `$((6*7))`; only a shell that ran the line prints got-42.
  Notify("terminal/input", R"({"scope":)" + std::string(kScope) + R"(,"terminal_id":"t1","data":")" +
                               base::Base64StdEncode("echo got-$((6*7)); stty size\r") + R"("})");
  std::string printed;
  auto shown = Await([&](const base::JsonValue& m) {
    if (EngineEmulator::Str(m, "method") != "terminal/output") return false;
    // Output may be split at any byte across several messages, so the pieces are joined before
    // searching.
    printed += base::Base64StdDecode(EngineEmulator::Str(*m.Find("params"), "data")).value_or("");
    // `stty size` prints rows before columns, so opening with cols 90 and rows 20 gives "20 90".
    // The terminal turns each newline into "\r\n".
    return printed.find("got-42\r\n20 90\r\n") != std::string::npos;
  });
  ASSERT_TRUE(shown) << printed << serve_->Stderr();

  Request(2, "terminal/close", R"({"scope":)" + std::string(kScope) + R"(,"terminal_id":"t1","kill":true})");
  std::optional<std::string> exit_reason;
  bool closed = false;
  // The exit notification and the reply to the close request may come in either order, so a single
  // wait records both and ends when it has seen the two.
  auto last = Await([&](const base::JsonValue& m) {
    if (EngineEmulator::Str(m, "method") == "terminal/exit") exit_reason = EngineEmulator::Str(*m.Find("params"), "reason");
    if (m.Find("method") == nullptr && m.Find("id") != nullptr && m.Find("id")->AsDouble() == 2) {
      closed = EngineEmulator::JSON(m.Find("result")->Find("closed")) == "true";
    }
    return exit_reason && closed;
  });
  ASSERT_TRUE(last) << serve_->Stderr();
  EXPECT_EQ(*exit_reason, "killed");
}

}  // namespace
}  // namespace kelvara::blackbox
