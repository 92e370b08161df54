// `kelvara runner serve` answering the engine's requests: the method table,
// strict and plain parameters, cancellation forms, work admission and the
// sandbox requests, against the loopback engine emulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"
#include "blackbox/harness.h"
#include "platform/file_system.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/engine_emulator_testing.h"

namespace kelvara::blackbox {
namespace {

using runner::EngineEmulator;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends requests and notifications to a real runner through the engine emulator and compares each
// answer with exact text or with its beginning. Each test starts the runner itself, because the
// URL query and the environment decide which requests it accepts. Requests may be answered in
// another order than they were sent, so answers met while waiting for one ID are stored under
// their own. Tables of cases go out all at once when they are independent, and one by one when an
// earlier case changes the outcome of a later one.
constexpr std::string_view kInstanceID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// `kelvara runner serve` beside the test; standard error is kept for
// failure messages.
class Serve : public BackgroundKelvara {
 public:
  Serve(const std::string& url, std::vector<std::string> extra_env, const std::string& home)
      : BackgroundKelvara({"runner", "serve", "--engine-url", url, "--runner-id", "runner-1"},
                          WithInstanceID(std::move(extra_env)), home) {}

 private:
  // Static because it runs while the base class is still being constructed. The instance ID is the
  // same one that Scope puts into requests.
  static std::vector<std::string> WithInstanceID(std::vector<std::string> env) {
    env.insert(env.begin(), "KELVARA_RUNNER_PROCESS_INSTANCE_ID=" + std::string(kInstanceID));
    return env;
  }
};

// Asked before any child starts (the harness's reaper could take the exit
// status of the shell that Unavailable() runs).
const std::string kPeersUnavailable = platform::TestPeer::Unavailable();

// SetUp starts only the emulator; a test must call StartServe before it sends anything.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPeersUnavailable.empty()) GTEST_SKIP() << kPeersUnavailable;
    ASSERT_TRUE(engine_.Start());
  }

  // Starts the runner and waits for its hello.
  void StartServe(std::string query, std::vector<std::string> env = {}) {
    // The query travels in the engine URL given to the runner, which is how a test sets its
    // environment, generation and admission.
    serve_ = std::make_unique<Serve>(engine_.URL(query), env, home_.path());
    hello_ = engine_.WaitFor("message", "runner/hello");
    ASSERT_TRUE(hello_) << serve_->Stderr();
  }

  // `id` and `params` are inserted as raw JSON: "1" is sent as the number 1, and a test can send
  // `[]` or `7` where an object belongs. Only the method is encoded.
  void Request(std::string_view id, std::string_view method, std::string_view params) {
    engine_.Cmd(R"({"cmd":"request","id":)" + std::string(id) + R"(,"method":)" +
                base::Encode(std::string(method)).value() + R"(,"params":)" + std::string(params) + "}");
  }
  // The same message without an ID, which in JSON-RPC means that no answer may follow.
  void Notify(std::string_view method, std::string_view params) {
    engine_.Cmd(R"({"cmd":"notify","method":)" + base::Encode(std::string(method)).value() + R"(,"params":)" +
                std::string(params) + "}");
  }
  // The answer to request `id` (a JSON text); answers to other requests
  // met on the way are kept, since requests run concurrently.
  std::optional<base::JsonValue> Answer(std::string_view id) {
    for (;;) {
      // Found answers stay in the map, so the same ID can be asked for again. For the same reason
      // an ID must not be reused within a test: the old answer would be returned.
      if (auto it = answers_.find(id); it != answers_.end()) return it->second;
      auto v = engine_.Next();
      // No further event and a closed link both end the wait without an answer.
      if (!v) return std::nullopt;
      std::string event = EngineEmulator::Str(*v, "event");
      if (event == "closed") return std::nullopt;
      if (event != "message") continue;
      const base::JsonValue* msg = v->Find("msg");
      if (msg == nullptr) continue;
      // An answer has an ID and no method; the runner's own requests and notifications have a
      // method and are dropped here.
      if (msg->Find("method") == nullptr && msg->Find("id") != nullptr) {
        // The key is the ID's JSON text, the same form that Request was given.
        answers_.emplace(EngineEmulator::JSON(msg->Find("id")), *msg);
      }
    }
  }
  // The answer's result JSON, or "error <code> <message>".
  std::string Outcome(std::string_view id) {
    auto answer = Answer(id);
    if (!answer) return "no answer";
    if (const base::JsonValue* err = answer->Find("error")) {
      // The cast keeps the code short: as a double, -32601 would print as -32601.000000.
      return "error " + std::to_string(static_cast<int>(err->Find("code")->AsDouble())) + " " +
             EngineEmulator::Str(*err, "message");
    }
    return EngineEmulator::JSON(answer->Find("result"));
  }

  // The runner ID, generation and instance ID agree with those the runner is started with, so only
  // the admission varies between cases.
  static std::string Scope(std::string_view admission) {
    return R"({"runner_id":"runner-1","admission_id":")" + std::string(admission) +
           R"(","generation_id":"gen-1","runner_process_instance_id":")" + std::string(kInstanceID) + R"("})";
  }
  static std::string Admission(std::string_view preparation) {
    return R"({"schema_version":1,"scope":)" + Scope("adm-1") + R"(,"preparation_id":")" + std::string(preparation) +
           R"("})";
  }

  struct Case {
    std::string method;
    std::string params;
    std::string want;  // exact outcome, or its start when it ends in "..."
  };
  // Sends every case, then checks every outcome: only for cases that do
  // not depend on each other, since each request runs as its own task.
  void Run(const std::vector<Case>& cases, int first_id) {
    // Case number i, counted from zero, gets the ID first_id + i. Both loops count from the same
    // start, which is what pairs an outcome with its case.
    int id = first_id;
    for (const Case& c : cases) Request(std::to_string(id++), c.method, c.params);
    id = first_id;
    for (const Case& c : cases) {
      std::string got = Outcome(std::to_string(id++));
      if (c.want.ends_with("...")) {
        // Drops the three dots and compares the start only: a wanted `{...` accepts any object.
        EXPECT_THAT(got, StartsWith(c.want.substr(0, c.want.size() - 3))) << c.method << " " << c.params;
      } else {
        EXPECT_EQ(got, c.want) << c.method << " " << c.params;
      }
    }
  }

  // Each case after the previous one's answer, for cases whose outcome
  // depends on the effect of the one before.
  void RunInOrder(const std::vector<Case>& cases, int first_id) {
    // Run waits for the outcome of its single case, so the next one is sent only after that.
    for (const Case& c : cases) Run({c}, first_id++);
  }

  TempDir home_;
  EngineEmulator engine_;
  std::optional<base::JsonValue> hello_;
  std::unique_ptr<Serve> serve_;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, base::JsonValue, std::less<>> answers_;
};

TEST_F(Routing, DialInRunnerAnswersTheTable) {
  // Leaves out runner_admission_id on purpose; the stale preparation among the cases depends on
  // it.
  StartServe("environment_id=env-1&sandbox_generation_id=gen-1");
  const std::vector<Case> cases = {
      // Methods the engine itself answers are not the runner's.
      {"permission/request", "{}", R"(error -32601 runner client: unknown request method "permission/request")"},
      {"runner/heartbeat", "{}", R"(error -32601 runner client: unknown request method "runner/heartbeat")"},
      {"terminal/resize", "{}", R"(error -32601 runner client: unknown request method "terminal/resize")"},
      {"runner/clock", R"({"probe":1})", "error -32602 runner client: invalid runner/clock params"},
      {"runtime/block_new_work", R"({"schema_version":1,"surplus":true})",
       "error -32602 runner client: invalid runtime/block_new_work params"},
      {"turn/dispatch", "{}", "error -32602 runner client: invalid turn/dispatch params"},
      {"turn/steer", "[]", "error -32602 runner client: invalid turn/steer params"},
      {"fs/read", "[]", "error -32603 runner client: decode fs/read: ..."},
      {"fs/list", R"({"path":".","surplus":1})", R"({"entries":null,"error":"path is required","error_code":"path_required","ok":false})"},
      {"git/push", "7", "error -32603 runner client: invalid git/push request"},
      {"turn/dispatch/acknowledge", "{}",
       "error -32603 turn dispatch acknowledgement requires turn_id and dispatch_digest"},
      {"session/mode/set", "{}", "error -32603 runner client: ACP runner is not configured"},
      {"preview/ports.list", "{}", "error -32603 runner client: preview service is not configured"},
      {"turn/attach", R"({"turn_id":"t-1","dispatch_digest":"d-1","after_seq":"0"})",
       R"({"attached":false,"dispatch_digest":"d-1","reason":"turn_unknown",...)"},
      // Without "runner_admission_id" in the URL every block is stale.
      {"runtime/block_new_work", Admission("prep-1"), "error -32603 runtime_preparation_stale"},
      {"runtime/git-identity/configure",
       R"({"scope":)" + Scope("adm-1") + R"(,"workdir":"/w","identity":{"name":"A","email":"a@example.com"}})",
       R"({"error":"Git identity preparation is available only in a managed sandbox.",)"
       R"("error_code":"git_identity_unavailable","ok":false})"},
      {"runtime/retirement/status", R"({"runner_process_instance_id":")" + std::string(kInstanceID) + R"("})",
       "error -32603 runtime_owner_unconfirmed..."},
      {"sandbox/processes/list", "{}", R"({...)"},
  };
  Run(cases, 1);
  // 18 is the ID of the last case, sandbox/processes/list, whose answer is already stored. Adding
  // or removing a case above shifts this number.
  EXPECT_THAT(Outcome("18"), HasSubstr(R"("supported":false)"));

  // runner/clock answers an empty probe with its two instants.
  Request("50", "runner/clock", "{}");
  // ID 50 lies clear of the 1 to 18 used by the table.
  auto clock = Answer("50");
  ASSERT_TRUE(clock);
  const base::JsonValue* result = clock->Find("result");
  ASSERT_NE(result, nullptr) << EngineEmulator::JSON(&*clock);
  // The two may be equal, when both fall within the same millisecond.
  EXPECT_GE(std::stoll(EngineEmulator::Str(*result, "sent_at_unix_ms")),
            std::stoll(EngineEmulator::Str(*result, "received_at_unix_ms")));

  // 1000 is the normal WebSocket close code. The runner must then end by itself and successfully,
  // so the test waits for it and sends no signal.
  engine_.Cmd(R"({"cmd":"close","code":1000})");
  auto status = serve_->Wait();
  ASSERT_TRUE(status) << serve_->Stderr();
  EXPECT_TRUE(status->Success()) << status->String() << "\n" << serve_->Stderr();
}

TEST_F(Routing, HelloNamesTheVersionThatVersionPrints) {
  const RunResult version = RunKelvara({"--version"});
  ASSERT_EQ(version.status, 0) << version.err;
  ASSERT_THAT(version.out, StartsWith("kelvara "));
  StartServe("environment_id=env-1&sandbox_generation_id=gen-1");
  const base::JsonValue* params = hello_->Find("msg")->Find("params");
  ASSERT_NE(params, nullptr);
  // The whole output is compared, line feed included: version 1.2 in the hello needs "kelvara 1.2"
  // and a line feed from the command.
  EXPECT_EQ("kelvara " + EngineEmulator::Str(*params, "runner_version") + "\n", version.out);
}

TEST_F(Routing, NotificationsAreNeverAnswered) {
  StartServe("environment_id=env-1&sandbox_generation_id=gen-1");
  // A request-only method, cancellations naming nothing (also in forms
  // that only look like a number) and a notification-only method.
  Notify("turn/dispatch", "{}");
  Notify("runtime/allow_new_work", Admission("prep-1"));
  for (std::string_view value : {"1", "01", "+1", " 1"}) {
    Notify("request/cancel", R"({"request_id":{"kind":"number","value":")" + std::string(value) + R"("}})");
  }
  // A string ID is a different kind from the number 1, even with the same text.
  Notify("request/cancel", R"({"request_id":{"kind":"string","value":"1"}})");
  Notify("request/cancel", "[]");
  Notify("terminal/input", R"({"terminal_id":"t","data":"x"})");
  // Reading up to this answer also stores any other answer that came before it, so the size check
  // below covers the notifications above.
  Request("1", "runner/clock", "{}");
  ASSERT_TRUE(Answer("1"));
  // Only the clock was answered, and the link is still up.
  EXPECT_EQ(answers_.size(), 1u);
  Request("2", "runner/clock", "{}");
  EXPECT_THAT(Outcome("2"), HasSubstr("received_at_unix_ms"));
  // Logged on the read loop before the clock was read, but standard error
  // reaches the test on its own path.
  EXPECT_TRUE(serve_->WaitForStderr("runner client: operation requires a JSON-RPC request", 1)) << serve_->Stderr();
}

TEST_F(Routing, ResourceReportFollowsAValidConfiguration) {
  StartServe("environment_id=env-1&sandbox_generation_id=gen-1");
  // Scope and workdir go in unescaped, so the path must hold no character that JSON would escape.
  auto configure = [&](std::string scope, int revision, std::string workdir) {
    return R"({"scope":)" + scope + R"(,"configuration_id":"cfg-1","revision":)" + std::to_string(revision) +
           R"(,"workdir":")" + workdir + R"(","enabled":true})";
  };
  const std::string invalid = "error -32602 runner client: invalid sandbox/resources/configure params";
  // The first case fails on an admission the URL never named, the second on a relative folder. The
  // third has the empty admission and an absolute folder, and it alone may lead to a report.
  Run({
          {"sandbox/resources/configure", configure(Scope("adm-1"), 1, home_.path()), invalid},
          {"sandbox/resources/configure", configure(Scope(""), 1, "relative"), invalid},
          {"sandbox/resources/configure", configure(Scope(""), 2, home_.path()), R"({"ok":true})"},
      },
      1);
  // Reports come on the 5 s tick of the transport.
  auto report = engine_.WaitFor("message", "runner/resources");
  ASSERT_TRUE(report) << serve_->Stderr();
  const base::JsonValue* params = report->Find("msg")->Find("params");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(EngineEmulator::Str(*params, "configuration_id"), "cfg-1");
  EXPECT_NE(params->Find("sample"), nullptr);
}

TEST_F(Routing, DeviceRunnerBlocksAndAllowsNewWork) {
  // Here the URL names the admission that Admission() uses, so a block can be accepted.
  StartServe("environment_id=env-1&sandbox_generation_id=gen-1&runner_admission_id=adm-1",
             {"KELVARA_RUNNER_PLACE=device"});
  // Runs apart from the next table because the block must be in force before those requests are
  // sent. Every work count is zero, as nothing was started.
  Run({{"runtime/block_new_work", Admission("prep-1"),
        R"({"new_work_blocked":true,"preparation_id":"prep-1","scope":{"admission_id":"adm-1",)"
        R"("generation_id":"gen-1","runner_id":"runner-1","runner_process_instance_id":")" +
            std::string(kInstanceID) +
            R"("},"work":{"callbacks":0,"commands":0,"other_operations":0,"terminals":0,"turns":0,)"
            R"("uncertain_operations":0}})"}},
      1);
  // While blocked, file reads and commands are refused, but the clock and watch/stop still answer.
  // A second preparation is stale because prep-1 holds the block. ID ranges start at 1, 10, 20 and
  // 30 so that they never overlap.
  Run({
          {"fs/read", R"({"path":"a.txt"})", "error -32603 runtime_new_work_blocked"},
          {"command/run", R"({"command":"true"})", "error -32603 runtime_new_work_blocked"},
          {"runner/clock", "{}", R"({...)"},
          {"watch/stop", R"({"watch_id":"w"})", R"({"stopped":false})"},
          {"runtime/block_new_work", Admission("prep-2"), "error -32603 runtime_preparation_stale"},
          {"sandbox/resources/configure", "{}",
           "error -32603 runner client: a Runner on a member's machine measures no sandbox resources"},
          {"sandbox/processes/list", "{}", "error -32603 runner client: process lister is not configured"},
      },
      10);
  // The preparation must be the one that blocked. Its answer is awaited before the file request
  // below, which would otherwise race with the release.
  RunInOrder({{"runtime/allow_new_work", Admission("prep-1"),
        R"({"new_work_blocked":false,"preparation_id":"prep-1","scope":{"admission_id":"adm-1",)"
        R"("generation_id":"gen-1","runner_id":"runner-1","runner_process_instance_id":")" +
            std::string(kInstanceID) + R"("}})"}},
      20);
  // Once work is allowed again, a file request reaches the file service;
  // the used preparation is stale.
  Run({{"fs/read", R"({"path":"a.txt"})", R"({"binary":false,"error":"path is required","error_code":"path_required",...)"},
       {"runtime/block_new_work", Admission("prep-1"), "error -32603 runtime_preparation_stale"}},
      30);

  auto status = serve_->Terminate();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->String() << "\n" << serve_->Stderr();
}

// The next "workspace/changed" notification's params.
std::optional<base::JsonValue> NextChange(EngineEmulator& engine) {
  auto v = engine.WaitFor("message", "workspace/changed");
  if (!v) return std::nullopt;
  // Copies the params out, since `v` ends with this function.
  return *v->Find("msg")->Find("params");
}

TEST_F(Routing, WatchReportsChangesOfARealTree) {
  StartServe("environment_id=env-1&sandbox_generation_id=gen-1");
  const base::JsonValue* fs = hello_->Find("msg")->Find("params")->Find("capabilities")->Find("fs");
  ASSERT_NE(fs, nullptr);
  // The list is compared whole and in order, so a new file ability has to be added here as well.
  EXPECT_EQ(EngineEmulator::JSON(fs),
            R"(["stat","list","read","raw_read","write","search","list_expand.v1","watch","watch_changes.v1"])");

  TempDir tree;
  // Not watched, so filling it reports nothing.
  TempDir outside;
  platform::FileSystem& files = platform::DefaultFileSystem();
  auto start = [&](std::string_view id, std::string_view path) {
    return R"({"watch_id":")" + std::string(id) + R"(","path":)" + base::Encode(std::string(path)).value() +
           R"(,"scope":{"chat_id":"chat-1"}})";
  };
  Run({{"watch/start", start("w-1", tree.path()), R"({"started":true})"}}, 1);
  // Made at once after the answer: the watch was already in place.
  ASSERT_TRUE(files.WriteFile(tree / "a.txt", "1", 0644));
  auto first = NextChange(engine_);
  ASSERT_TRUE(first) << serve_->Stderr();
  // Paths are relative to the watched folder, and the scope given to watch/start comes back
  // unchanged.
  EXPECT_EQ(EngineEmulator::JSON(&*first),
            R"({"changed_path_count":1,"changes":[{"kind":"added","path":"a.txt"}],"scope":{"chat_id":"chat-1"},)"
            R"("watch_id":"w-1"})");

  // A folder of 150 files moved in arrives as one batch.
  ASSERT_TRUE(files.Mkdir(outside / "many", 0755));
  // Numbering from 1000 gives every name the same width, f1000 to f1149, so sorting by text and by
  // number agree.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(files.WriteFile(outside / ("many/f" + std::to_string(1000 + i)), "x", 0644));
  // Within one file system a rename brings in the full folder in one step, so the watcher never
  // meets it half filled.
  ASSERT_TRUE(files.Rename(outside / "many", tree / "many"));
  auto big = NextChange(engine_);
  ASSERT_TRUE(big) << serve_->Stderr();
  // 150 files and the folder itself make 151.
  EXPECT_EQ(big->Find("changed_path_count")->AsDouble(), 151);
  EXPECT_TRUE(big->Find("truncated")->AsBool());
  // The list stops at 100 entries while the count stays complete, so here 51 changes are counted
  // but not named; `truncated` tells the reader so.
  EXPECT_EQ(big->Find("changes")->AsArray().size(), 100u);
  // The folder comes ahead of the files inside it, so the cut does not lose it.
  EXPECT_EQ(EngineEmulator::JSON(&big->Find("changes")->AsArray()[0]), R"({"kind":"added","path":"many"})");

  // Order matters: the first stop removes the watch and says true, and the second finds nothing
  // and says false. Starting a watch on a file instead of a folder is refused.
  RunInOrder({{"watch/start", start("w-2", tree / "a.txt"), R"({"error":"invalid argument","started":false})"},
              {"watch/stop", R"({"watch_id":"w-1"})", R"({"stopped":true})"},
              {"watch/stop", R"({"watch_id":"w-1"})", R"({"stopped":false})"}},
             10);

  // Stopping the process must still end in success after watches were used.
  auto status = serve_->Terminate();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->String() << "\n" << serve_->Stderr();
}

}  // namespace
}  // namespace kelvara::blackbox
