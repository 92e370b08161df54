// `kelvara runner serve` answering the git panel's history, diffs and
// local changes on a repository made with the real git, against the
// loopback engine emulator: a history page, the commit checks, refusals
// before git runs, a stage the user approves through the engine, and one
// hunk staged from the diff it was shown in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"
#include "base/time.h"
#include "blackbox/harness.h"
#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/engine_emulator_testing.h"

namespace kelvara::blackbox {
namespace {

using runner::EngineEmulator;
using ::testing::HasSubstr;
using ::testing::Not;

// Passed to the runner through its environment; the tests treat it as opaque.
constexpr std::string_view kInstanceID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Complete, so that the runner audits the operations of this turn.
constexpr std::string_view kScope =
    R"({"account_id":"acct-1","workspace_id":"ws-1","workspace_project_id":"wp-1","runner_id":"runner-1",)"
    R"("root_chat_id":"chat-1","chat_id":"chat-1","session_id":"session-1","turn_id":"turn-1",)"
    R"("provider_type":"acp","provider_name":"codex"})";
// When not empty, this is the reason that SetUp gives for skipping.
const std::string kPeersUnavailable = platform::TestPeer::Unavailable();

platform::FileSystem& fs = platform::DefaultFileSystem();

// Each test gets its own repository with one commit, an emulator and a runner. Call does one round
// trip and returns the result as text; whatever else the runner sends meanwhile is filed by
// NextMessage, so that Sent can find it later.
class GitChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPeersUnavailable.empty()) GTEST_SKIP() << kPeersUnavailable;
    // Resolved first, so the path sent to the runner has no links in it.
    repo_ = *fs.EvalSymlinks(work_.path()) + "/repo";
    ASSERT_TRUE(fs.MkdirAll(repo_, 0755));
    // Naming the branch keeps the history test independent of the default branch in the user's git
    // settings.
    Git(repo_, {"init", "-q", "-b", "main"});
    // Git needs an identity to commit. Setting it in the repository avoids relying on the
    // machine's, and the history test expects these same values back.
    Git(repo_, {"config", "user.name", "Ada King"});
    Git(repo_, {"config", "user.email", "ada@example.com"});
    // One line, so a second line added later shows up as exactly one insertion.
    ASSERT_TRUE(fs.WriteFile(repo_ + "/a.txt", "1\n", 0644));
    Git(repo_, {"add", "a.txt"});
    Git(repo_, {"commit", "-q", "-m", "first"});
    ASSERT_TRUE(engine_.Start());
    serve_ = std::make_unique<BackgroundKelvara>(
        std::vector<std::string>{"runner", "serve", "--engine-url", engine_.URL(), "--runner-id", "runner-1"},
        std::vector<std::string>{"KELVARA_RUNNER_PROCESS_INSTANCE_ID=" + std::string(kInstanceID)}, home_.path());
    // Requests start only after the hello, when the runner is known to be connected.
    ASSERT_TRUE(engine_.WaitFor("message", "runner/hello")) << serve_->Stderr();
  }
  void TearDown() override {
    // A skipped or failed SetUp may leave this null, and TearDown still runs.
    if (!serve_) return;
    auto status = serve_->Terminate();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->String() << "\n" << serve_->Stderr();
  }

  static std::string Lease() {
    // Built anew on each call, so the hour runs from that moment. Its scope is the same text that
    // Params sends, and it covers git.write alone.
    return R"({"lease_id":"lease-1","capabilities":["git.write"],"scope":)" + std::string(kScope) +
           R"(,"expires_at":")" + base::Time::Now().Add(base::kHour).FormatRFC3339() + R"("})";
  }
  // Params on the repository with `extra` members; with the lease unless
  // `leased` is false.
  std::string Params(std::string_view extra, bool leased = true) const {
    // Params("", false) leaves out the lease, which the history, status and diffs requests manage
    // without. extra is joined as text and must be whole members without a leading comma.
    std::string p = R"({"scope":)" + std::string(kScope) + R"(,"project":{"workdir_hint":)" +
                    base::Encode(repo_).value() + "}";
    if (leased) p += R"(,"lease":)" + Lease();
    if (!extra.empty()) p += "," + std::string(extra);
    return p + "}";
  }
  // Sends the request and waits for its answer: the result JSON (sorted
  // keys), or "error <message>".
  std::string Call(std::string_view method, std::string_view params) {
    // Ids count up from 1 within a test. Since Call waits for the answer, consecutive calls run
    // one after the other, which the stage and commit steps depend on.
    const int id = ++last_id_;
    engine_.Cmd(R"({"cmd":"request","id":)" + std::to_string(id) + R"(,"method":)" +
                base::Encode(std::string(method)).value() + R"(,"params":)" + std::string(params) + "}");
    return Outcome(id);
  }
  std::string Outcome(int id) {
    // The id as JSON text, the form in which NextMessage stores answers.
    const std::string key = std::to_string(id);
    for (;;) {
      if (auto it = answers_.find(key); it != answers_.end()) {
        if (const base::JsonValue* err = it->second.Find("error")) return "error " + EngineEmulator::Str(*err, "message");
        return EngineEmulator::JSON(it->second.Find("result"));
      }
      // The message itself is not needed: NextMessage has already stored it, so the loop simply
      // looks in answers_ again.
      auto msg = NextMessage();
      if (!msg) return "no answer";
    }
  }
  // The next message the runner sends; answers met on the way are kept,
  // and so are calls and notifications, by method.
  std::optional<base::JsonValue> NextMessage() {
    for (;;) {
      auto v = engine_.Next();
      if (!v) return std::nullopt;
      const std::string event = EngineEmulator::Str(*v, "event");
      if (event == "closed") return std::nullopt;
      const base::JsonValue* msg = event == "message" ? v->Find("msg") : nullptr;
      if (msg == nullptr) continue;
      // An id without a method marks an answer. Anything else is a call or notification and goes
      // into sent_ under its method.
      if (msg->Find("method") == nullptr && msg->Find("id") != nullptr) {
        answers_.emplace(EngineEmulator::JSON(msg->Find("id")), *msg);
      } else {
        sent_.emplace(EngineEmulator::Str(*msg, "method"), *msg);
      }
      return *msg;
    }
  }
  // The first message of `method` the runner sent, waiting for it.
  std::optional<base::JsonValue> Sent(std::string_view method) {
    for (;;) {
      // The stored message stays in place, so it does not matter whether it arrived before or
      // after the test asked for it.
      if (auto it = sent_.find(std::string(method)); it != sent_.end()) return it->second;
      if (!NextMessage()) return std::nullopt;
    }
  }
  // A key's value in a result JSON, as JSON text.
  static std::string Field(const std::string& result, std::string_view key) {
    // Strings come back with their quotes, so a value can be spliced straight into new params.
    // Nested values are reached by applying it twice. Text that does not decode, such as "no
    // answer", gives an empty string.
    auto v = base::Decode<base::JsonValue>(result);
    if (!v) return "";
    return EngineEmulator::JSON(v->Find(key));
  }

  TempDir home_;
  // Holds the repository, apart from the home folder given to the runner.
  TempDir work_;
  std::string repo_;
  EngineEmulator engine_;
  // Destroyed before the engine and the folders, which are declared above it.
  std::unique_ptr<BackgroundKelvara> serve_;
  std::map<std::string, base::JsonValue> answers_;
  // A multimap, so that repeated messages of one method are all kept.
  std::multimap<std::string, base::JsonValue> sent_;
  int last_id_ = 0;
};

TEST_F(GitChanges, HistoryPageAndTheCommitChecks) {
  const std::string page = Call("git/history", Params("", false));
  EXPECT_THAT(page, HasSubstr(R"("branch":"main","commits":[{"author_email":"ada@example.com","author_name":"Ada King",)"));
  EXPECT_THAT(page, HasSubstr(R"("input_swimlanes":[],"insertions":1,"lane":0,"oid":")"));
  EXPECT_THAT(page, HasSubstr(R"("summary":"first"}],"has_more":false,"is_repo":true,"ok":true})"));

  const std::string head = Field(Call("git/status", Params("", false)), "head");
  // A 40-digit hash and its two quotes. The size check also stops the test if the field was
  // missing, before the value is used as expected_head.
  ASSERT_EQ(head.size(), 42u) << head;  // quoted
  // Changed on disk but not staged, so a commit at this point still has nothing to record.
  ASSERT_TRUE(fs.WriteFile(repo_ + "/a.txt", "1\n2\n", 0644));

  // A null expected_head cannot match, because the repository already has a commit. The mismatch
  // is what gets reported, although nothing is staged either.
  EXPECT_THAT(Call("git/commit", Params(R"("message":"second","expected_head":null)")),
              HasSubstr(R"("error":"HEAD changed. Refresh the Git panel before committing.","error_code":"head_changed",)"));
  const std::string nothing = Call("git/commit", Params(R"("message":"second","expected_head":)" + head));
  EXPECT_THAT(nothing, HasSubstr(R"("error_code":"nothing_to_commit")"));
  // A refused commit carries a status with zero counts and is_repo false, so that status must not
  // be read as the state of the repository.
  EXPECT_THAT(nothing, HasSubstr(R"("status":{"deletions":0,"files_changed":0,"insertions":0,"is_repo":false,"ok":false,)"));

  const std::string staged = Call("git/stage", Params(R"("paths":["a.txt"],"stage":true)"));
  EXPECT_THAT(staged, HasSubstr(R"("staged":[{"insertions":1,"path":"a.txt","status":"M"}])"));
  // The answer lists the git commands that were run, beginning with the check for a work tree.
  EXPECT_THAT(staged, HasSubstr(R"("commands":[{"argv":["git","rev-parse","--is-inside-work-tree"],)"));

  // The same head is accepted again because staging does not move HEAD; only the index has changed
  // since the refusal.
  const std::string committed = Call("git/commit", Params(R"("message":"second","expected_head":)" + head));
  EXPECT_THAT(committed, HasSubstr(R"("ok":true)"));
  const std::string new_head = Field(committed, "head");
  EXPECT_NE(new_head, head);
  // The new commit has to agree in three places: the commit's own answer, a fresh status, and the
  // status embedded in the commit's answer.
  EXPECT_EQ(new_head, Field(Call("git/status", Params("", false)), "head"));
  EXPECT_EQ(Field(Field(committed, "status"), "head"), new_head);
  EXPECT_THAT(Call("git/history", Params("", false)), HasSubstr(R"("summary":"second")"));
}

TEST_F(GitChanges, RefusedBeforeGitRuns) {
  // Listing branches needs a lease, unlike history and status. The empty commands list is what
  // shows that no git command was run.
  EXPECT_EQ(Call("git/branches", Params("", false)),
            R"({"branches":null,"commands":[],"current":null,"error":"capability lease is required",)"
            R"("error_code":"capability_denied","ok":false})");
  // The lease is present, so this refusal comes from the arguments: start_point is given while
  // create is false.
  const std::string refused = Call("git/switch", Params(R"("branch":"side","create":false,"start_point":"main")"));
  EXPECT_THAT(refused, HasSubstr(R"({"commands":[],"error":"A start point is only valid when creating a branch.",)"
                                 R"("error_code":"invalid_source_ref","ok":false,"status":{)"));
  // The request refused above, now with a lease, to show that the lease was all it lacked.
  EXPECT_THAT(Call("git/branches", Params("")),
              HasSubstr(R"("branches":[{"head":)"));
}

TEST_F(GitChanges, AskedStageRunsWithTheGrantedLeaseAndIsAudited) {
  ASSERT_TRUE(fs.WriteFile(repo_ + "/b.txt", "b\n", 0644));
  // Call cannot be used here: it would wait for an answer that depends on the test replying to the
  // permission question first.
  const int id = ++last_id_;
  engine_.Cmd(R"({"cmd":"request","id":)" + std::to_string(id) + R"(,"method":"git/stage","params":)" +
              Params(R"("paths":["b.txt"],"stage":true,"permission_mode":"ask")", false) + "}");
  // Reads until the question arrives and stores other messages on the way, so none is lost to the
  // later Outcome and Sent.
  std::optional<base::JsonValue> call = Sent("permission/request");
  ASSERT_TRUE(call) << serve_->Stderr();
  EXPECT_THAT(EngineEmulator::JSON(call->Find("params")), HasSubstr("Stage git changes"));
  // Grants the lease that the request left out, under the id of the runner's own call.
  engine_.Cmd(R"({"cmd":"reply","id":)" + EngineEmulator::JSON(call->Find("id")) +
              R"(,"result":{"outcome":"selected","option_id":"allow_once","input_raised":true,"lease":)" + Lease() +
              "}}");
  const std::string staged = Outcome(id);
  // Status A, as the file was not in the repository before, where a.txt in the history test gives
  // M.
  EXPECT_THAT(staged, HasSubstr(R"("staged":[{"insertions":1,"path":"b.txt","status":"A"}])"));
  const std::string audit_id = Field(staged, "audit_id");
  EXPECT_THAT(audit_id, HasSubstr("audit_"));

  // The audit event may come before or after the stage answer; sent_ keeps it in either case.
  std::optional<base::JsonValue> audit = Sent("audit/event");
  ASSERT_TRUE(audit) << serve_->Stderr();
  const std::string event = EngineEmulator::JSON(audit->Find("params"));
  EXPECT_THAT(event, HasSubstr(R"("op":"git_stage")"));
  // audit_id still has its quotes, so it completes the member as JSON. This ties the event to the
  // very answer the client received.
  EXPECT_THAT(event, HasSubstr(R"("audit_id":)" + audit_id));
  EXPECT_THAT(event, Not(HasSubstr(R"("error_code")")));
}

TEST_F(GitChanges, StagesTheHunkItsDiffShowed) {
  ASSERT_TRUE(fs.WriteFile(repo_ + "/a.txt", "1\nchanged\n", 0644));
  // Showing a diff needs no lease; only applying the hunk is sent with one.
  const std::string diffs = Call("git/diffs", Params(R"("files":[{"path":"a.txt"}])", false));
  EXPECT_THAT(diffs, HasSubstr(R"("new_text":"1\nchanged\n","ok":true,"old_text":"1\n","path":"a.txt"}])"));
  auto decoded = base::Decode<base::JsonValue>(diffs);
  ASSERT_TRUE(decoded) << diffs;
  // Points into decoded, which must therefore outlive it.
  const base::JsonValue* hunk = decoded->Find("diffs")->AsArray()[0].Find("hunks");
  ASSERT_NE(hunk, nullptr) << diffs;
  // Header and digest are kept as JSON text and sent back unchanged, to identify the hunk that was
  // shown.
  const std::string header = EngineEmulator::JSON(hunk->AsArray()[0].Find("header"));
  const std::string digest = EngineEmulator::JSON(hunk->AsArray()[0].Find("digest"));
  EXPECT_EQ(header, R"("@@ -1 +1,2 @@")");

  const std::string apply = Params(R"("path":"a.txt","area":"unstaged","action":"stage","hunk_header":)" + header +
                                   R"(,"hunk_digest":)" + digest);
  EXPECT_THAT(Call("git/apply-hunk", apply), HasSubstr(R"("ok":true,"status":{)"));
  const std::string status = Call("git/status", Params("", false));
  EXPECT_THAT(status, HasSubstr(R"("staged":[{"insertions":1,"path":"a.txt","status":"M"}])"));
  // The hunk was the file's whole change, so nothing may be left unstaged.
  EXPECT_THAT(status, HasSubstr(R"("unstaged":[])"));
  // The identical request now fails, because the hunk has moved to the index and is no longer
  // among the unstaged changes.
  EXPECT_THAT(Call("git/apply-hunk", apply),
              HasSubstr(R"("error":"This hunk changed. Refresh the diff before trying again.","error_code":"hunk_changed")"));
}

}  // namespace
}  // namespace kelvara::blackbox
