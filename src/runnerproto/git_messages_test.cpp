/*
 * Pins the JSON wire form of the git status, history and diff messages, and of the mutation and
 * network messages built on them. Encoding default values shows which keys are always written, and
 * round trips of full samples show that nothing is lost. Much of it is about empties: a missing
 * key, null, [] and a zero are different answers, and the exact string comparisons keep them
 * apart. The status body recurs in several responses, flattened in some and nested in others, so
 * its zero form is shared by the tests.
 */
#include "runnerproto/git_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runnerproto/git_mutation_messages.h"
#include "runnerproto/git_network_messages.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

// The tail of a zero status, without braces or "ok", so it fits both at the top level and inside a
// nested "status". The optional branch, upstream and identity keys are missing because they are
// unset.
constexpr char kZeroStatusKeys[] =
    R"("is_repo":false,"files_changed":0,"unique_files_changed":0,"insertions":0,"deletions":0,)"
    R"("staged":null,"unstaged":null,"untracked":null)";

TEST(GitStatusResponseTest, ZeroValue) {
  EXPECT_EQ(base::Encode(GitStatusResponse{}).value(),
            std::string(R"({"ok":false,)") + kZeroStatusKeys + "}");
}

TEST(GitStatusResponseTest, IdentityKeepsThreeStates) {
  struct Case {
    const char* name;
    // Starts with its own comma, so the empty case still joins into valid JSON.
    std::string identity_json;  // the key and value, or empty for no key
    bool absent;
    bool null;
  };
  const Case cases[] = {
      {"not asked", "", true, false},
      {"asked, none", R"(,"identity":null)", false, true},
      {"asked, found", R"(,"identity":{"name":"Ada","email":"ada@example.com"})", false, false},
  };
  for (const Case& c : cases) {
    const std::string text = R"({"ok":true,"is_repo":true,"branch":"main")" + c.identity_json +
                             R"(,"files_changed":0,"unique_files_changed":0,"insertions":0,)"
                             R"("deletions":0,"staged":[],"unstaged":[],"untracked":[]})";
    GitStatusResponse r;
    ASSERT_TRUE(RoundTrips(text, &r)) << c.name;
    EXPECT_EQ(r.identity.Absent(), c.absent) << c.name;
    EXPECT_EQ(r.identity.IsNull(), c.null) << c.name;
    if (!c.absent && !c.null) {
      // Stops the test before the next line follows a null pointer.
      ASSERT_NE(r.identity.Value(), nullptr) << c.name;
      EXPECT_EQ(r.identity.Value()->email, "ada@example.com");
    }
  }

  // The value is read on its own, so the error names the inner record only.
  auto wrong = base::Decode<GitStatusResponse>(R"({"identity":"Ada"})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(),
            "json: cannot unmarshal string into Go value of type runnerproto.GitCommitIdentity");

  GitStatusResponse s;
  // The field is overwritten from null to a value on the same object, which shows that no earlier
  // state sticks.
  s.identity = Tristate<GitCommitIdentity>::Null();
  EXPECT_NE(base::Encode(s).value().find(R"("identity":null)"), std::string::npos);
  s.identity = GitCommitIdentity{"n", "e"};
  EXPECT_NE(base::Encode(s).value().find(R"("identity":{"name":"n","email":"e"})"),
            std::string::npos);
}

TEST(GitStatusResponseTest, NullableUpstreamAndUnpushedCount) {
  GitStatusResponse s;
  s.upstream = GitUpstream{"origin/main", 2, 0};
  s.unpushed_commits = 0;  // set: written even when zero
  s.merge_state = "merging";
  EXPECT_EQ(base::Encode(s).value(),
            R"({"ok":false,"is_repo":false,"upstream":{"name":"origin/main","ahead":2,"behind":0},)"
            R"("merge_state":"merging","unpushed_commits":0,"files_changed":0,)"
            R"("unique_files_changed":0,"insertions":0,"deletions":0,"staged":null,)"
            R"("unstaged":null,"untracked":null})");
}

// Two levels are flattened here: the stage response holds a status, which holds the result, and
// yet "ok" and "audit_id" sit at the top beside "commands".
TEST(GitStageResponseTest, StatusKeysAtTheTopLevel) {
  const std::string text =
      R"({"ok":true,"audit_id":"audit_1","is_repo":true,"branch":"main","head":"abc123",)"
      R"("files_changed":1,"unique_files_changed":1,"insertions":3,"deletions":1,)"
      R"("staged":[{"path":"a.txt","status":"M","insertions":3,"deletions":1}],)"
      R"("unstaged":[],"untracked":[{"path":"new.txt","status":"?"}],)"
      R"("commands":[{"argv":["git","add","--","a.txt"],"started_at":"2024-05-01T10:00:00Z"}]})";
  GitStageResponse r;
  ASSERT_TRUE(RoundTrips(text, &r));
  EXPECT_TRUE(r.status.result.ok);
  EXPECT_EQ(r.status.result.audit_id, "audit_1");
  EXPECT_EQ(r.status.head, "abc123");
  ASSERT_TRUE(r.status.staged.has_value());
  EXPECT_EQ((*r.status.staged)[0].insertions, 3);
  ASSERT_EQ(r.commands.size(), 1u);
  EXPECT_EQ(r.commands[0].argv->back(), "a.txt");

  // No commands: the key is left out.
  EXPECT_EQ(base::Encode(GitStageResponse{}).value(),
            std::string(R"({"ok":false,)") + kZeroStatusKeys + "}");

  // A "status" key is not part of this response.
  auto nested = base::Decode<GitStageResponse>(R"({"ok":true,"status":{"is_repo":true}})",
                                               base::DecodeMode::kStrict);
  // Strict decoding turns the nested form into an error, so the two response shapes cannot be
  // confused unnoticed.
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Text(), R"(json: unknown field "status")");
}

// The JSON holds two "ok" keys, true outside and false inside, because the response and its nested
// status each have their own result. Setting one leaves the other alone.
TEST(GitMutationTest, OtherResponsesNestTheStatus) {
  GitCommitResponse r;
  r.result.ok = true;
  r.head = "def";
  EXPECT_EQ(base::Encode(r).value(), std::string(R"({"ok":true,"status":{"ok":false,)") +
                                         kZeroStatusKeys + R"(},"head":"def","commands":null})");
}

// Here an unset value is written as null, unlike the kNullable fields of git_messages.h, which
// disappear when unset.
TEST(GitMutationTest, NullableFieldsAreAlwaysWritten) {
  GitCommitRequest commit;
  commit.message = "fix";
  EXPECT_EQ(base::Encode(commit).value(),
            R"({"scope":{},"project":{},"message":"fix","amend":false,"sign_off":false,)"
            R"("stage_all":false,"expected_head":null})");
  commit.expected_head = "abc";
  EXPECT_NE(base::Encode(commit).value().find(R"("expected_head":"abc")"), std::string::npos);

  struct Case {
    std::string json;
    std::optional<std::string> expected_head;
  };
  // Null and a missing key both read as no value, but "" reads as a set, empty string.
  const Case cases[] = {
      {R"({"message":"m","expected_head":null})", std::nullopt},
      {R"({"message":"m"})", std::nullopt},
      {R"({"message":"m","expected_head":""})", std::string()},
      {R"({"message":"m","expected_head":"abc"})", std::string("abc")},
  };
  for (const Case& c : cases) {
    auto r = base::Decode<GitCommitRequest>(c.json, base::DecodeMode::kStrict);
    // The streamed r.error() is evaluated only if the check fails, so it is not called on a
    // successful result.
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().Text();
    EXPECT_EQ(r->expected_head, c.expected_head) << c.json;
  }

  GitSwitchRequest sw;
  sw.branch = "feature";
  sw.create = true;
  EXPECT_EQ(base::Encode(sw).value(),
            R"({"scope":{},"project":{},"branch":"feature","create":true,"start_point":null})");

  GitBranchesResponse branches;
  branches.result.ok = true;
  // Filled by position as name, head, upstream; the {} leaves the second upstream unset, which
  // gives null.
  branches.branches = std::vector<GitBranch>{{"main", "abc", "origin/main"}, {"wip", "def", {}}};
  EXPECT_EQ(base::Encode(branches).value(),
            R"({"ok":true,"current":null,"branches":[)"
            R"({"name":"main","head":"abc","upstream":"origin/main"},)"
            R"({"name":"wip","head":"def","upstream":null}],"commands":null})");
}

// The shared network fields live in push.request but are read from top-level keys, followed by the
// push's own "branch" and "expected_head".
TEST(GitNetworkRequestTest, FlattenedIntoPush) {
  const std::string text =
      R"({"scope":{"chat_id":"c"},"project":{},"repository_url":"https://example.com/r.git",)"
      R"("repository_id":"r1","operation_nonce":"n1","generation_id":"g7","branch":"main",)"
      R"("expected_head":"abc"})";
  GitPushRequest push;
  ASSERT_TRUE(RoundTrips(text, &push));
  EXPECT_EQ(push.request.generation_id, "g7");
  EXPECT_FALSE(push.request.lease.has_value());
  EXPECT_EQ(push.expected_head, "abc");

  EXPECT_EQ(base::Encode(GitFetchRequest{}).value(),
            R"({"scope":{},"project":{},"repository_url":"","repository_id":"",)"
            R"("operation_nonce":"","generation_id":""})");
}

// Fetch and push drop "commands" when there are none; sync and publish write it either way, as []
// once set and null before.
TEST(GitNetworkResponseTest, CommandsOmittedOrAlwaysWritten) {
  EXPECT_EQ(base::Encode(GitFetchResponse{}).value(), R"({"ok":false})");
  EXPECT_EQ(base::Encode(GitPushResponse{}).value(), R"({"ok":false})");
  GitSyncResponse sync;
  sync.commands.emplace();
  EXPECT_EQ(base::Encode(sync).value(), std::string(R"({"ok":false,"status":{"ok":false,)") +
                                            kZeroStatusKeys + R"(},"head":"","commands":[]})");
  EXPECT_EQ(base::Encode(GitPublishResponse{}).value(),
            std::string(R"({"ok":false,"status":{"ok":false,)") + kZeroStatusKeys +
                R"(},"commands":null})");
}

// The second file fails with its own error inside an answer that is ok as a whole.
TEST(GitDiffsTest, HunksRoundTrip) {
  const std::string text =
      R"({"ok":true,"diffs":[{"ok":true,"path":"a.txt","staged":true,"old_text":"a\n",)"
      R"("new_text":"b\n","is_binary":false,"patch_text":"@@ -1 +1 @@\n-a\n+b\n","hunks":[)"
      R"({"header":"@@ -1 +1 @@","digest":"d1","old_start":1,"old_lines":1,"new_start":1,)"
      R"("new_lines":1,"first_change":{"side":"old","line":1},"first_addition_line":1},)"
      R"({"header":"@@ -9,0 +10 @@","digest":"d2","old_start":9,"old_lines":0,"new_start":10,)"
      R"("new_lines":1,"first_addition_line":0}]},)"
      R"({"ok":false,"error":"too large","path":"big.bin","old_text":"","new_text":"",)"
      R"("is_binary":true,"is_too_large":true}],"truncated":true})";
  GitDiffsResponse r;
  ASSERT_TRUE(RoundTrips(text, &r));
  ASSERT_TRUE(r.diffs.has_value());
  const GitFileDiff& d = (*r.diffs)[0];
  ASSERT_EQ(d.hunks.size(), 2u);
  EXPECT_EQ(d.hunks[0].first_change->side, kGitDiffSideOld);
  EXPECT_FALSE(d.hunks[1].first_change.has_value());
  // An unset optional never equals 0, so this checks that the value is present as well as zero.
  EXPECT_EQ(d.hunks[1].first_addition_line, 0);

  EXPECT_EQ(base::Encode(GitDiffsRequest{}).value(), R"({"scope":{},"project":{},"files":null})");
}

// The parent and swimlane lists show up as null in a default commit, while refs and the three
// counts are missing.
TEST(GitHistoryTest, ListsAlwaysWritten) {
  EXPECT_EQ(base::Encode(GitHistoryCommit{}).value(),
            R"({"oid":"","short_oid":"","parent_oids":null,"lane":0,"parents":null,)"
            R"("input_swimlanes":null,"output_swimlanes":null,"summary":"","author_name":"",)"
            R"("author_email":"","authored_at":""})");
  const std::string text =
      R"({"ok":true,"is_repo":true,"branch":"main","commits":[{"oid":"a1","short_oid":"a1",)"
      R"("parent_oids":["b2"],"lane":0,"parents":[{"oid":"b2","lane":0}],)"
      R"("input_swimlanes":[],"output_swimlanes":[{"id":"l0","color":3,"is_stash":true}],)"
      R"("summary":"s","author_name":"n","author_email":"e","authored_at":"2024-01-01T00:00:00Z",)"
      R"("refs":[{"name":"main","kind":"branch"}],"files_changed":2}],"has_more":true,)"
      R"("next_cursor":"50"})";
  EXPECT_TRUE(RoundTrips<GitHistoryResponse>(text));

  GitCommitFilesResponse files;
  EXPECT_EQ(base::Encode(files).value(), R"({"ok":false,"is_repo":false,"files":null})");
  // An empty message that is set must be written, or it would look like no message at all.
  files.message = "";
  EXPECT_EQ(base::Encode(files).value(),
            R"({"ok":false,"is_repo":false,"files":null,"message":""})");
}

}  // namespace
}  // namespace kelvara::runnerproto
