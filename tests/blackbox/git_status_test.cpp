// `kelvara runner serve` answering git/status for repositories made with
// the real git, against the loopback engine emulator, and the git words
// of its hello.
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
#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/engine_emulator_testing.h"

namespace kelvara::blackbox {
namespace {

using runner::EngineEmulator;
using ::testing::HasSubstr;

constexpr std::string_view kInstanceID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kPeersUnavailable = platform::TestPeer::Unavailable();

// Makes the parent folders first, taking everything before the last slash: for repo/sub/u.txt that
// is repo/sub. `path` must therefore contain a slash. A failed ASSERT leaves only this helper; the
// calling test is marked failed but goes on.
void Write(const std::string& path, std::string_view data) {
  ASSERT_TRUE(platform::DefaultFileSystem().MkdirAll(path.substr(0, path.rfind('/')), 0755));
  ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(path, data, 0644));
}

// Each test gets its own emulator and runner and makes its own repositories, since Status names
// the folder in each request. There is no TearDown: the runner is killed by the destructor of
// serve_.
class GitStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPeersUnavailable.empty()) GTEST_SKIP() << kPeersUnavailable;
    // The emulator comes first because its URL is an argument of the runner.
    ASSERT_TRUE(engine_.Start());
    serve_ = std::make_unique<BackgroundKelvara>(
        std::vector<std::string>{"runner", "serve", "--engine-url", engine_.URL(), "--runner-id", "runner-1"},
        std::vector<std::string>{"KELVARA_RUNNER_PROCESS_INSTANCE_ID=" + std::string(kInstanceID)}, home_.path());
    // Kept for the test that reads the capabilities; waiting for it also means that Status talks
    // to a connected runner.
    hello_ = engine_.WaitFor("message", "runner/hello");
    ASSERT_TRUE(hello_) << serve_->Stderr();
  }

  // The result of git/status for `workdir` (as JSON with sorted keys), or
  // "error <message>".
  std::string Status(const std::string& workdir, std::string_view flags = "") {
    const std::string id = std::to_string(++last_id_);
    // `flags` brings its own leading comma and lands beside "project", not inside it:
    // ,"include_identity":true gives "params":{"project":{...},"include_identity":true}.
    engine_.Cmd(R"({"cmd":"request","id":)" + id + R"(,"method":"git/status","params":{"project":{"workdir_hint":)" +
                base::Encode(workdir).value() + "}" + std::string(flags) + "}}");
    for (;;) {
      auto v = engine_.Next();
      if (!v || EngineEmulator::Str(*v, "event") == "closed") return "no answer";
      const base::JsonValue* msg = v->Find("msg");
      // Passes over events without a message, the runner's own requests and notifications, and
      // answers to other ids.
      if (msg == nullptr || msg->Find("method") != nullptr || EngineEmulator::JSON(msg->Find("id")) != id) continue;
      if (const base::JsonValue* err = msg->Find("error")) return "error " + EngineEmulator::Str(*err, "message");
      return EngineEmulator::JSON(msg->Find("result"));
    }
  }

  TempDir home_;
  TempDir work_;
  EngineEmulator engine_;
  std::optional<base::JsonValue> hello_;
  // Declared after engine_ and the folders so that it is destroyed, and the process killed, before
  // they go.
  std::unique_ptr<BackgroundKelvara> serve_;
  int last_id_ = 0;
};

TEST_F(GitStatus, HelloCarriesTheGitWords) {
  const base::JsonValue* caps = hello_->Find("msg")->Find("params")->Find("capabilities");
  ASSERT_NE(caps, nullptr);
  // The serialized list is compared whole, so a word added, dropped or moved fails the test.
  EXPECT_EQ(EngineEmulator::JSON(caps->Find("git")),
            R"(["status","history","diffs.v1","stage","commit.v1","restore.v1","hunks.v1","branches.v1",)"
            R"("sync.v1","gitlab_edge.v1","github_edge.v1"])");
}

TEST_F(GitStatus, AnswersForRepositoriesAndFolders) {
  // A plain folder is not an error: ok is true, is_repo is false and the lists are empty arrays.
  // The identity was asked for and is present as null.
  EXPECT_EQ(Status(work_.path(), R"(,"include_identity":true)"),
            R"({"deletions":0,"files_changed":0,"identity":null,"insertions":0,"is_repo":false,"ok":true,)"
            R"("staged":[],"unique_files_changed":0,"unstaged":[],"untracked":[]})");

  const std::string repo = work_ / "repo";
  ASSERT_TRUE(platform::DefaultFileSystem().MkdirAll(repo, 0755));
  Git(repo, {"init", "-q", "-b", "main"});
  // Set in the repository's own configuration, which both the commit below and the runner's
  // identity answer can read; Git() shuts out the user's and the system's.
  Git(repo, {"config", "user.name", "Ada King"});
  Git(repo, {"config", "user.email", "ada@example.com"});
  Write(repo + "/a.txt", "1\n");
  Git(repo, {"add", "a.txt"});
  Git(repo, {"commit", "-q", "-m", "first"});
  // From here a.txt has three versions: one line in HEAD, two in the index and three in the
  // working tree. It is thus both staged and unstaged, with one inserted line each time.
  Write(repo + "/a.txt", "1\n2\n");
  Git(repo, {"add", "a.txt"});
  Write(repo + "/a.txt", "1\n2\n3\n");
  Write(repo + "/sub/u.txt", "u\nv\n");

  const std::string status = Status(repo, R"(,"include_identity":true)");
  // files_changed counts entries: a.txt staged, a.txt unstaged and sub/u.txt untracked make 3.
  // unique_files_changed, checked below, counts paths and is 2. As the keys are sorted, a match
  // across two keys also shows that nothing stands between them.
  EXPECT_THAT(status, HasSubstr(R"("files_changed":3,"head":")"));
  EXPECT_THAT(status, HasSubstr(R"("identity":{"email":"ada@example.com","name":"Ada King"})"));
  EXPECT_THAT(status, HasSubstr(R"("staged":[{"insertions":1,"path":"a.txt","status":"M"}])"));
  EXPECT_THAT(status, HasSubstr(R"("unique_files_changed":2,"unstaged":[{"insertions":1,"path":"a.txt","status":"M"}])"));
  EXPECT_THAT(status, HasSubstr(R"("untracked":[{"insertions":2,"path":"sub/u.txt","status":"?"}])"));
  EXPECT_THAT(status, HasSubstr(R"("branch":"main","deletions":0,)"));

  // Asked from a subfolder, the answer still covers the whole repository, and workdir_prefix tells
  // where the folder lies in it, with a trailing slash.
  const std::string sub = Status(repo + "/sub", R"(,"include_content_revision":true)");
  EXPECT_THAT(sub, HasSubstr(R"("workdir_prefix":"sub/")"));
  // content_revision sorts before the other keys of the entry, so this text ends exactly where the
  // value of the first untracked file begins.
  const std::string revision_key = R"("untracked":[{"content_revision":")";
  const std::size_t at = sub.find(revision_key);
  // Must stop the test here: the offsets below are meaningless when nothing was found.
  ASSERT_NE(at, std::string::npos) << sub;
  const std::string revision = sub.substr(at + revision_key.size(), 64);
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos) << sub;
  // The closing quote straight after 64 characters shows that the revision is no longer than that.
  EXPECT_EQ(sub.substr(at + revision_key.size() + 64, 2), "\",") << sub;
  // The unstaged a.txt lies outside the workdir: no revision of its own.
  EXPECT_THAT(sub, HasSubstr(R"("unstaged":[{"insertions":1,"path":"a.txt","status":"M"}])"));

  // An empty path is a failure, unlike the plain folder above: ok is false, an error code is
  // given, and the lists are null instead of empty arrays.
  EXPECT_EQ(Status(""), R"({"deletions":0,"error":"git repository root is required","error_code":"path_required",)"
                        R"("files_changed":0,"insertions":0,"is_repo":false,"ok":false,"staged":null,)"
                        R"("unique_files_changed":0,"unstaged":null,"untracked":null})");
}

}  // namespace
}  // namespace kelvara::blackbox
