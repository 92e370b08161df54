// `kelvara runner serve` answering the engine's skill requests on a real
// workspace folder, with a fake npx first on the runner's PATH that records
// how the installer would have been run.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/time.h"
#include "blackbox/harness.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/engine_emulator_testing.h"

namespace kelvara::blackbox {
namespace {

using runner::EngineEmulator;

// Asks a running `kelvara runner serve` to list, resolve and install skills, and checks the JSON
// answers and the files that the fake npx leaves behind. SetUp builds the workspace, puts the fake
// first on PATH, starts the engine and then the runner, and waits for the hello. Tests send
// numbered requests with Request() and read the answers with Outcome(), which stores answers to
// other ids until they are asked for.
constexpr std::string_view kInstanceID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Used both in the request parameters and in the lease, so that the lease covers the very chat and
// turn that ask.
constexpr std::string_view kScope = R"({"runner_id":"runner-1","chat_id":"chat-1","turn_id":"turn-1"})";

platform::FileSystem& fs = platform::DefaultFileSystem();

const std::string kPeersUnavailable = platform::TestPeer::Unavailable();

class SkillRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPeersUnavailable.empty()) GTEST_SKIP() << kPeersUnavailable;
    // The answers and the fake's `pwd` are compared as text with paths built from this one, so
    // links in the temporary path are resolved first.
    base_ = *fs.EvalSymlinks(home_.path());
    root_ = base_ + "/workspace";
    bin_ = base_ + "/bin";
    // The folder is called "pdf-folder" but SKILL.md says "pdf", so the tests can tell which of
    // the two a name comes from.
    ASSERT_TRUE(fs.MkdirAll(root_ + "/.claude/skills/pdf-folder", 0755));
    ASSERT_TRUE(fs.WriteFile(root_ + "/.claude/skills/pdf-folder/SKILL.md", "---\nname: pdf\n---\nUse pdftotext.\n",
                             0644));
    ASSERT_TRUE(fs.MkdirAll(bin_, 0755));
    // Records its folder, arguments and environment, then fails quietly.
    ASSERT_TRUE(fs.WriteFile(bin_ + "/npx",
                             "#!/bin/sh\npwd > \"$0.dir\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                             "env > \"$0.env\"\nexit 3\n",
                             0755));
    // The child finds the fake through this process's own PATH, so the change has to come before
    // the runner starts. The old entries stay behind it because the script itself needs `env`.
    saved_path_ = platform::ProcessEnvironment().Get("PATH");
    ASSERT_TRUE(platform::ProcessEnvironment().Set("PATH", bin_ + ":" + saved_path_));
    ASSERT_TRUE(engine_.Start());
    // KELVARA_GITHUB_APP_ID is set so that the install test can check that it does not reach the
    // installer.
    serve_ = std::make_unique<BackgroundKelvara>(
        std::vector<std::string>{"runner", "serve", "--engine-url", engine_.URL(), "--runner-id", "runner-1"},
        std::vector<std::string>{"KELVARA_RUNNER_PROCESS_INSTANCE_ID=" + std::string(kInstanceID),
                                 "KELVARA_GITHUB_APP_ID=private-app-id"},
        home_.path());
    hello_ = engine_.WaitFor("message", "runner/hello");
    ASSERT_TRUE(hello_) << serve_->Stderr();
  }
  void TearDown() override {
    (void)platform::ProcessEnvironment().Set("PATH", saved_path_);
    // TearDown runs even when SetUp stopped early, for instance on a skip, and then there is no
    // runner to terminate.
    if (!serve_) return;
    auto status = serve_->Terminate();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->String() << "\n" << serve_->Stderr();
  }

  // `extra` is raw JSON members without a leading comma. Params("", false) gives just the scope,
  // and Params("") adds the project with the workspace as its folder.
  std::string Params(std::string_view extra, bool with_project = true) const {
    std::string p = R"({"scope":)" + std::string(kScope);
    if (with_project) p += R"(,"project":{"workdir_hint":)" + base::Encode(root_).value() + "}";
    if (!extra.empty()) p += "," + std::string(extra);
    return p + "}";
  }
  // `params` is pasted in as JSON. An id must not be reused within a test, since Outcome() finds
  // answers by id.
  void Request(int id, std::string_view method, std::string_view params) {
    engine_.Cmd(R"({"cmd":"request","id":)" + std::to_string(id) + R"(,"method":)" +
                base::Encode(std::string(method)).value() + R"(,"params":)" + std::string(params) + "}");
  }
  // The result JSON of request `id`, or "error <message>".
  std::string Outcome(int id) {
    const std::string key = std::to_string(id);
    for (;;) {
      // Looks among the stored answers first, as the wanted one may have arrived while another was
      // awaited.
      if (auto it = answers_.find(key); it != answers_.end()) {
        if (const base::JsonValue* err = it->second.Find("error")) return "error " + EngineEmulator::Str(*err, "message");
        return EngineEmulator::JSON(it->second.Find("result"));
      }
      auto v = engine_.Next();
      if (!v) return "no answer";
      const std::string event = EngineEmulator::Str(*v, "event");
      if (event == "closed") return "no answer";
      const base::JsonValue* msg = event == "message" ? v->Find("msg") : nullptr;
      // An answer has an id and no method; requests and notifications from the runner have a
      // method and are passed over.
      if (msg != nullptr && msg->Find("method") == nullptr && msg->Find("id") != nullptr) {
        answers_.emplace(EngineEmulator::JSON(msg->Find("id")), *msg);
      }
    }
  }

  TempDir home_;
  std::string base_;
  std::string root_;
  std::string bin_;
  std::string saved_path_;
  EngineEmulator engine_;
  std::unique_ptr<BackgroundKelvara> serve_;
  // The emulator's whole event, so the message itself is under "msg".
  std::optional<base::JsonValue> hello_;
  // Keyed by the id's JSON text, so request 1 is stored under "1".
  std::map<std::string, base::JsonValue> answers_;
};

TEST_F(SkillRequests, ListAndResolve) {
  const base::JsonValue* caps = hello_->Find("msg")->Find("params")->Find("capabilities");
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(EngineEmulator::JSON(caps->Find("skill")), R"(["list","resolve","install"])");

  Request(1, "skill/list", Params(""));
  // The name comes from SKILL.md and the path from the folder.
  EXPECT_EQ(Outcome(1), R"({"ok":true,"skills":[{"agents":["claude-code"],"name":"pdf","path":)" +
                            base::Encode(root_ + "/.claude/skills/pdf-folder").value() + "}]}");
  // A missing project is reported inside the result, with "ok" false. Outcome() would start with
  // "error " if the request itself had failed.
  Request(2, "skill/list", Params("", false));
  EXPECT_EQ(Outcome(2), R"({"error":"project workdir is required","error_code":"skill_operation_failed","ok":false,"skills":null})");
  // The leading "$" is dropped before the lookup. The path answered here is that of SKILL.md,
  // where the list gives the folder.
  Request(3, "skill/resolve", Params(R"("skill_name":"$pdf")"));
  EXPECT_EQ(Outcome(3), R"({"content":"---\nname: pdf\n---\nUse pdftotext.\n","name":"pdf","ok":true,"path":)" +
                            base::Encode(root_ + "/.claude/skills/pdf-folder/SKILL.md").value() + "}");
}

TEST_F(SkillRequests, InstallNeedsALeaseAndRunsTheInstallerPlainly) {
  Request(1, "skill/install", Params(R"("source":"owner/repo","skill_id":"pdf")"));
  const std::string refused = Outcome(1);
  EXPECT_NE(refused.find(R"("error":"capability lease is required","error_code":"capability_denied")"),
            std::string::npos)
      << refused;
  // The fake writes this file whenever it runs, so its absence shows that the refusal came before
  // the installer.
  EXPECT_FALSE(fs.Stat(bin_ + "/npx.args"));

  // Grants skill.write for the same scope and expires an hour from now, so it is valid throughout
  // the test.
  const std::string lease = R"({"lease_id":"lease-1","capabilities":["skill.write"],"scope":)" + std::string(kScope) +
                            R"(,"expires_at":")" + base::Time::Now().Add(base::kHour).FormatRFC3339() + R"("})";
  // Three values are translated on the way to the command line: source and skill id are joined
  // with "@", "claude-acp" becomes the agent "claude-code", and `global` becomes "--global".
  Request(2, "skill/install",
          Params(R"("source":"owner/repo","skill_id":"pdf","chat_provider":"claude-acp","global":true,"lease":)" + lease));
  const std::string failed = Outcome(2);
  EXPECT_NE(failed.find(R"("error":"skill install failed: exit status 3","error_code":"skill_install_failed")"),
            std::string::npos)
      << failed;
  // The fake prints nothing on stderr, so the field holds the exit status instead of staying
  // empty.
  EXPECT_NE(failed.find(R"("stderr":"exit status 3")"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"("success":false)"), std::string::npos) << failed;

  EXPECT_EQ(fs.ReadFile(bin_ + "/npx.args").value_or(""),
            "--yes\nskills@1.4.1\nadd\nowner/repo@pdf\n--agent\nuniversal\nclaude-code\n-y\n--global\n");
  // The installer must run in the workspace root, whose links were resolved in SetUp.
  EXPECT_EQ(fs.ReadFile(bin_ + "/npx.dir").value_or(""), root_ + "\n");
  const std::string env = fs.ReadFile(bin_ + "/npx.env").value_or("");
  // Shows that the environment was recorded at all; without this the next check would pass on an
  // empty file.
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("KELVARA_GITHUB_APP_ID"), std::string::npos) << env;
}

}  // namespace
}  // namespace kelvara::blackbox
