// `kelvara runner serve` answering the git panel's network requests against
// the loopback engine emulator, without reaching any network: the
// generation check of the link, a refused URL, and a push refused locally
// whose nonce is then used up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"
#include "base/time.h"
#include "blackbox/harness.h"
#include "platform/file_system.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/engine_emulator_testing.h"

namespace kelvara::blackbox {
namespace {

using runner::EngineEmulator;
using ::testing::HasSubstr;

constexpr std::string_view kInstanceID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// The same text goes in unquoted twice in Params, as the request's scope and as the lease's, so
// the two agree.
constexpr std::string_view kScope =
    R"({"account_id":"acct-1","workspace_id":"ws-1","workspace_project_id":"wp-1","runner_id":"runner-1",)"
    R"("root_chat_id":"chat-1","chat_id":"chat-1","session_id":"session-1"})";
constexpr std::string_view kRemote = "https://github.com/acme/app.git";
// Non-empty text is both the signal to skip and the reason printed.
const std::string kPeersUnavailable = platform::TestPeer::Unavailable();

platform::FileSystem& fs = platform::DefaultFileSystem();

// A repository with one commit; the runner dialled in with the emulator's
// sandbox generation "gen-1".
class GitNetwork : public ::testing::Test {
 protected:
  // The order matters: the repository is complete before the runner starts, and the emulator must
  // be started before its URL is passed on the runner's command line. A skip or failed assertion
  // on the way leaves serve_ null, which TearDown allows for.
  void SetUp() override {
    if (!kPeersUnavailable.empty()) GTEST_SKIP() << kPeersUnavailable;
    // Symlinks in the temporary folder's path are resolved first, because this path is sent as
    // workdir_hint; on macOS, for instance, /var is a link to /private/var.
    repo_ = *fs.EvalSymlinks(work_.path()) + "/repo";
    ASSERT_TRUE(fs.MkdirAll(repo_, 0755));
    Git(repo_, {"init", "-q", "-b", "main"});
    ASSERT_TRUE(fs.WriteFile(repo_ + "/a.txt", "1\n", 0644));
    Git(repo_, {"add", "a.txt"});
    // The identity is given on the command line because Git() reads no user or system
    // configuration and this repository sets none.
    Git(repo_, {"-c", "user.name=Ada", "-c", "user.email=ada@example.com", "commit", "-q", "-m", "first"});
    ASSERT_TRUE(engine_.Start());
    serve_ = std::make_unique<BackgroundKelvara>(
        std::vector<std::string>{"runner", "serve", "--engine-url", engine_.URL(), "--runner-id", "runner-1"},
        std::vector<std::string>{"KELVARA_RUNNER_PROCESS_INSTANCE_ID=" + std::string(kInstanceID)}, home_.path());
    // Returning only after the hello means that Call finds a runner already connected.
    ASSERT_TRUE(engine_.WaitFor("message", "runner/hello")) << serve_->Stderr();
  }
  // GoogleTest runs this after a skipped or failed SetUp too, so a null serve_ just returns.
  // Otherwise each test also requires that the runner ends with success on SIGTERM.
  void TearDown() override {
    if (!serve_) return;
    auto status = serve_->Terminate();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->String() << "\n" << serve_->Stderr();
  }

  // A complete captured target on the repository, with a "git.write" lease.
  std::string Params(std::string_view nonce, std::string_view url = kRemote,
                     std::string_view generation = "gen-1", std::string_view extra = "") const {
    // The expiry is worked out on each call, one hour ahead, so two calls with equal arguments can
    // still differ in expires_at.
    const std::string lease = R"({"lease_id":"lease-1","capabilities":["git.write"],"scope":)" +
                              std::string(kScope) + R"(,"expires_at":")" +
                              base::Time::Now().Add(base::kHour).FormatRFC3339() + R"("})";
    // base::Encode adds the quotes and escapes of the string values; kScope and lease are JSON
    // already and go in as they are.
    std::string p = R"({"scope":)" + std::string(kScope) +
                    R"(,"project":{"workspace_project_id":"wp-1","chat_id":"chat-1","session_id":"session-1",)"
                    R"("workdir_hint":)" + base::Encode(repo_).value() + R"(},"lease":)" + lease +
                    R"(,"repository_url":)" + base::Encode(std::string(url)).value() +
                    R"(,"repository_id":"7","operation_nonce":)" + base::Encode(std::string(nonce)).value() +
                    R"(,"generation_id":)" + base::Encode(std::string(generation)).value();
    // `extra` is a bare list of members with no comma of its own: "branch":"main" ends the object
    // as ,"branch":"main"}.
    if (!extra.empty()) p += "," + std::string(extra);
    return p + "}";
  }
  // Sends the request and waits for its answer: the result JSON (sorted
  // keys), or "error <message>".
  std::string Call(std::string_view method, const std::string& params) {
    // Each call takes a new id, starting at 1, so an answer to an earlier request cannot be taken
    // for this one.
    const std::string id = std::to_string(++last_id_);
    engine_.Cmd(R"({"cmd":"request","id":)" + id + R"(,"method":)" + base::Encode(std::string(method)).value() +
                R"(,"params":)" + params + "}");
    for (;;) {
      auto v = engine_.Next();
      // The end of the events or a closed link gives a text that matches none of the expected
      // answers, so the test fails instead of looping on.
      if (!v || EngineEmulator::Str(*v, "event") == "closed") return "no answer";
      const base::JsonValue* msg = EngineEmulator::Str(*v, "event") == "message" ? v->Find("msg") : nullptr;
      // A message with a method is a request or notification from the runner, not an answer. Those
      // and answers with another id are read and dropped, so a later WaitFor or Next should not
      // count on them.
      if (msg == nullptr || msg->Find("method") != nullptr || EngineEmulator::JSON(msg->Find("id")) != id) continue;
      if (const base::JsonValue* err = msg->Find("error")) return "error " + EngineEmulator::Str(*err, "message");
      return EngineEmulator::JSON(msg->Find("result"));
    }
  }

  TempDir home_;
  TempDir work_;
  std::string repo_;
  EngineEmulator engine_;
  // Declared after the folders and the emulator, so it is destroyed before them: a runner still
  // alive is killed while its HOME and engine exist.
  std::unique_ptr<BackgroundKelvara> serve_;
  int last_id_ = 0;
};

TEST_F(GitNetwork, AnotherGenerationIsStale) {
  // Only the generation differs from the defaults, "gen-2" against the emulator's "gen-1", so the
  // refusal can be put down to it.
  EXPECT_THAT(Call("git/fetch", Params("nonce-stale-0001", kRemote, "gen-2")),
              HasSubstr(R"("error_code":"execution_target_stale")"));
}

TEST_F(GitNetwork, APlainHTTPRemoteIsRefused) {
  // The URL differs from kRemote only in its scheme. The whole answer is compared, which also
  // shows that it lists no commands.
  EXPECT_EQ(Call("git/fetch", Params("nonce-http-00001", "http://github.com/acme/app.git")),
            R"({"error":"A credential-free HTTPS repository URL on a supported Git host is required.",)"
            R"("error_code":"invalid_repo_url","ok":false})");
}

TEST_F(GitNetwork, APushOfAnotherHeadIsRefusedLocallyAndItsNonceUsedUp) {
  // A well-formed id of 40 hex digits that is not the fixture's commit, so the comparison with
  // HEAD has to fail.
  const std::string push = R"("branch":"main","expected_head":"0123456789abcdef0123456789abcdef01234567")";
  const std::string refused = Call("git/push", Params("nonce-push-00001", kRemote, "gen-1", push));
  EXPECT_THAT(refused, HasSubstr(R"("error":"The local commit changed. Review the current commit before pushing.")"));
  // The answer lists the git commands that were run, and the rev-parse among them shows that the
  // local HEAD was looked up before the refusal.
  EXPECT_THAT(refused, HasSubstr(R"("commands":[{"argv":["git",)"));
  EXPECT_THAT(refused, HasSubstr(R"(["git","rev-parse","--verify","HEAD"])"));
  EXPECT_THAT(refused, ::testing::Not(HasSubstr(R"("head":)")));

  // The same nonce and push again: the answer is now about the nonce and no longer about the
  // commit, so even a refused push uses its nonce up.
  EXPECT_EQ(Call("git/push", Params("nonce-push-00001", kRemote, "gen-1", push)),
            R"({"error":"This Git operation has already been accepted. Check the remote outcome before retrying.",)"
            R"("error_code":"source_operation_outcome_unknown","ok":false})");
}

}  // namespace
}  // namespace kelvara::blackbox
