/*
 * Runs the service through the shared fixture with untracked requests and a fake cloner, and pins
 * its answers as exact text. Capability and probe answers are compared as encoded JSON,
 * materialisations as "ok" or "code: message". The fake cloner's call list shows what reached the
 * network layer, so a refusal can also be seen to come before a clone. Later steps of a test often
 * build on folders made by earlier ones, so their order matters.
 */
#include "runnertool/projectops/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runnertool/projectops/fake_cloner_test_util.h"

namespace kelvara::projectops {
namespace {

// The whole encoded answer is compared, so a capability added, dropped or moved shows up here. The
// request carries nothing but a runner id, and the answer does not depend on it.
TEST_F(ServiceTest, EnvironmentCapabilitiesWhateverTheRequest) {
  runnerproto::EnvironmentCapabilitiesRequest req;
  req.scope.runner_id = "anything";
  EXPECT_EQ(Json(service_->EnvironmentCapabilities(Bg(), req).value()),
            R"({"ok":true,"protocol":{"major":1,"minor":0},"capabilities":["project.probe","project.materialize",)"
            R"("project.materialization_recovery.v1","git.read","git.write","fs.read","fs.search","fs.write",)"
            R"("command.run","diagnostics.read","terminal.open","terminal.input"],"runner_bootstrap_ready":true,)"
            R"("environment_ready":true})");
}

// A folder inside a repository is answered with its own path as workdir and the repository's top
// as repo_root: the hint "<repo>/sub/" gives workdir "<repo>/sub" without the closing slash. The
// refused hint " rel/dir" keeps its leading blank in the message, hence the two blanks after the
// colon.
TEST_F(ServiceTest, ProbesFoldersAndRepositories) {
  workspacegit::TempRepo repo;
  repo.Write("sub/a.txt", "a\n");
  repo.Git({"add", "."});
  repo.Commit("first");
  dir_.Write("file.txt", "x");
  struct Case {
    std::string hint, answer;
  } cases[] = {
      {dir_.path(), R"({"ok":true,"project":{"workspace_project_id":"p1","workdir":")" + dir_.path() +
                        R"(","kind":"folder","is_repo":false,"can_files":true,"can_git":false,"can_terminal":true}})"},
      {repo.path() + "/sub/", R"({"ok":true,"project":{"workspace_project_id":"p1","workdir":")" + repo.path() +
                                  R"(/sub","kind":"git_repo","repo_root":")" + repo.path() +
                                  R"(","branch":"main","is_repo":true,"can_files":true,"can_git":true,"can_terminal":true}})"},
      {" rel/dir", R"({"ok":false,"error":"project workdir must be absolute:  rel/dir","error_code":"path_escape",)"
                   R"("project":{"workdir":"","kind":"","is_repo":false,"can_files":false,"can_git":false,"can_terminal":false}})"},
      {dir_ / "missing", R"({"ok":false,"error":"project workdir does not exist: )" + (dir_ / "missing") +
                             R"(","error_code":"path_not_found",)"},
      {dir_ / "file.txt", R"({"ok":false,"error":"project workdir is not a directory: )" + (dir_ / "file.txt") +
                              R"(","error_code":"not_directory",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    runnerproto::ProjectProbeRequest req;
    req.project.workspace_project_id = "p1";
    req.project.workdir_hint = c.hint;
    runnerproto::ProjectProbeResponse resp = service_->Probe(Bg(), req).value();
    // The measured time differs from run to run. A zero is left out of the encoding, which is why
    // the expected texts have no duration.
    resp.result.duration_ms = 0;
    // Compared only as far as the expected text goes. The first three answers end with the closing
    // braces and so pin everything; the last two stop after the error code and leave the project
    // part open.
    EXPECT_EQ(Json(resp).substr(0, c.answer.size()), c.answer);
  }
}

// A blank target counts as none. The NUL case gives its length, 4, because a plain literal would
// end after "/a". A relative path is refused with its text as sent, "a/../b", not a cleaned form.
// The clone case lacks both URL and target, and the missing URL is what gets reported.
TEST_F(ServiceTest, RequiredPaths) {
  struct Case {
    std::string kind, workdir, existing, answer;
  } cases[] = {
      {"empty_directory", " ", "", "path_required: target workdir is required"},
      {"empty_directory", std::string("/a\0b", 4), "", "invalid_path: target workdir contains invalid NUL byte"},
      {"empty_directory", "a/../b", "", "path_escape: target workdir must be absolute: a/../b"},
      {"existing_path", "", "", "path_required: existing path is required"},
      {"existing_path", "", "./x", "path_escape: existing path must be absolute: ./x"},
      {"git_clone", "", "", "repo_url_required: repo_url is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.workdir);
    auto req = Request(c.kind, c.workdir);
    req.source.existing_path = c.existing;
    EXPECT_EQ(Outcome(Materialize(req)), c.answer);
  }
}

TEST_F(ServiceTest, SourcesAndTheirRefusals) {
  // An existing path is probed, not created.
  auto existing = Request("existing_path", "");
  // The closing slash is there on purpose: the message and the workdir both name "gone" without
  // it, and the workdir is filled in although the probe failed.
  existing.source.existing_path = dir_ / "gone/";
  auto missing = Materialize(existing);
  EXPECT_EQ(Outcome(missing), "path_not_found: project workdir does not exist: " + (dir_ / "gone"));
  EXPECT_EQ(missing.workdir, dir_ / "gone");

  // Blanks around the kind are ignored, and the missing parent "new" is created along with "deep".
  auto created = Materialize(Request(" empty_directory ", dir_ / "new/deep"));
  EXPECT_EQ(Outcome(created), "ok");
  EXPECT_EQ(Fs().Stat(dir_ / "new/deep")->Perm(), 0755u);
  EXPECT_EQ(created.workdir, dir_ / "new/deep");
  EXPECT_EQ(created.workspace_project_id, "p1");
  EXPECT_FALSE(created.completed_at.IsZero());
  EXPECT_EQ(created.clone_duration_ms.value, 0);

  dir_.Write("new/deep/keep.txt", "k");
  dir_.Write("plain", "p");
  EXPECT_EQ(Outcome(Materialize(Request("empty_directory", dir_ / "new/deep"))),
            "target_exists: target workdir already exists: " + (dir_ / "new/deep"));
  // Reuse accepts a folder that already has content, but not a plain file. The code changes with
  // the flag: without reuse an occupied target is target_exists, with reuse a file in its place is
  // source_mismatch.
  auto reuse = Request("empty_directory", dir_ / "new/deep");
  reuse.target.reuse = true;
  EXPECT_EQ(Outcome(Materialize(reuse)), "ok");
  reuse.target.workdir = dir_ / "plain";
  EXPECT_EQ(Outcome(Materialize(reuse)), "source_mismatch: target workdir is not a folder: " + (dir_ / "plain"));

  // The message repeats the kind as sent, and the unsupported flag is set beside the error code.
  auto other = Materialize(Request("Tarball", dir_ / "t"));
  EXPECT_EQ(Outcome(other), "unsupported_source: unsupported materialization source: Tarball");
  EXPECT_TRUE(other.result.unsupported);

  // One URL for each refusal: a local file, a user and password in the address, and a blank inside
  // the path. The answer is the same fixed text for all three, so it does not repeat the
  // credentials.
  for (std::string url : {"file:///srv/repo.git", "https://user:pw@github.com/a/b.git", "git@host:a b.git"}) {
    auto clone = Request("git_clone", dir_ / "c");
    clone.source.repo_url = url;
    EXPECT_EQ(Outcome(Materialize(clone)),
              "invalid_repo_url: repo_url must be a credential-free remote git URL") << url;
  }
  // The URL is acceptable here, so the answer is about the folder: a clone without a target needs
  // a managed root to derive one from.
  auto no_root = Request("git_clone", "");
  no_root.source.repo_url = "https://github.com/team/app.git";
  EXPECT_EQ(Outcome(Materialize(no_root)), "path_required: target workdir is required");
  // Covers each request so far in this test: neither the refused clones nor the other kinds
  // reached the cloner.
  EXPECT_TRUE(cloner_->Calls().empty());

  // Without a lease nothing happens.
  auto unleased = Request("empty_directory", dir_ / "unleased");
  unleased.lease.reset();
  EXPECT_FALSE(Materialize(unleased).result.ok);
  EXPECT_FALSE(dir_.Exists("unleased"));
}

// A closing slash goes first, then one ".git" suffix, so "team/app.git/" gives "app". The suffix
// is case-sensitive: "app.GIT" stays whole. What is left must be usable as one folder name,
// otherwise the result is empty, as for "team/.git" and "team/..".
TEST(RepositoryName, FromTheURL) {
  struct Case {
    std::string url, name;
  } cases[] = {
      {"https://github.com/team/app.git/", "app"},
      {"git@github.com:team/app.git", "app"},
      {" ssh://git@host:22/team/app// ", "app"},
      {"https://github.com/team/.git", ""},
      {"https://github.com/team/..", ""},
      {"git@host:app.GIT", "app.GIT"},
      {"host:team\\x", "team\\x"},
  };
  for (const Case& c : cases) {
    // A name that is not a single segment is expected to come back empty. For "host:team\x" the
    // backslash rules the name out, so the expected value is "" and not the text in the table.
    EXPECT_EQ(RepositoryName(c.url), IsSingleSegment(c.name) ? c.name : "") << c.url;
  }
  EXPECT_FALSE(IsSingleSegment("a\\b"));
}

TEST_F(ServiceTest, ClonesUnderTheManagedRoot) {
  // The blanks around the root are trimmed by the option, otherwise the workdir checked below
  // could not match.
  service_ = Make(" " + dir_.path() + "/root ");
  auto clone = Request("git_clone", "");
  clone.source.repo_url = "https://github.com/team/app.git/";
  clone.source.ref = " refs/tags/v1 ";
  const auto made = Materialize(clone);
  ASSERT_EQ(Outcome(made), "ok");
  EXPECT_EQ(made.workdir, dir_ / "root/app");
  EXPECT_EQ(made.clone_duration_ms.value, 5);
  EXPECT_EQ(made.clone_received_bytes.value, 42);

  // The folder of that name is not a clone of the URL: the project's own.
  clone.source.ref = "refs/heads/main";
  // "root/app" is taken by the clone above, so the project id is appended: "app" and "p1" give
  // "root/app-p1".
  EXPECT_EQ(Outcome(Materialize(clone)), "ok");
  // The derived folder exists now; without reuse it is refused.
  EXPECT_EQ(Outcome(Materialize(clone)), "target_exists: target workdir already exists: " + (dir_ / "root/app-p1"));
  // With "app" taken the project id has to become part of a folder name, and "../x" would lead out
  // of the root. The lease's scope is changed along with the request's, so that the refusal is
  // about the id and not about a lease for another project.
  clone.scope.workspace_project_id = "../x";
  clone.lease->scope = clone.scope;
  EXPECT_EQ(Outcome(Materialize(clone)), "invalid_repo_url: cannot derive workspace project id for managed clone");
  // The project id is still the bad one, so this also shows that the repository name is checked
  // first.
  clone.source.repo_url = "https://github.com/team/.git";
  EXPECT_EQ(Outcome(Materialize(clone)), "invalid_repo_url: cannot derive repository name for managed clone");
  // Two clones for five requests: the refusals started none. The URL arrives as sent, while the
  // ref arrives trimmed and without its "refs/tags/" or "refs/heads/" prefix.
  EXPECT_EQ(cloner_->Calls(),
            (std::vector<std::string>{"clone https://github.com/team/app.git/ v1 " + (dir_ / "root/app"),
                                      "clone https://github.com/team/app.git/ main " + (dir_ / "root/app-p1")}));
}

// An empty remote has no ref to find, so the clone fails with source_ref_not_found. Only a ref
// spelled "refs/heads/..." certainly means a branch, and only then does CloneEmpty follow. Plain
// "trunk" could also be a tag, so its failure is passed on.
TEST_F(ServiceTest, EmptyRemoteOnlyForABranchRef) {
  const std::string url = "https://github.com/team/empty.git";
  cloner_->Fail(url, "source_ref_not_found");
  auto clone = Request("git_clone", dir_ / "e1");
  clone.source.repo_url = url;
  clone.source.ref = "refs/heads/trunk";
  const auto made = Materialize(clone);
  EXPECT_EQ(Outcome(made), "ok");
  // CloneEmpty returns a status without statistics, so both numbers stay zero.
  EXPECT_EQ(made.clone_duration_ms.value, 0);
  EXPECT_EQ(made.clone_received_bytes.value, 0);
  clone.target.workdir = dir_ / "e2";
  clone.source.ref = "trunk";
  EXPECT_EQ(Outcome(Materialize(clone)), "source_ref_not_found: clone failed: source_ref_not_found");
  // Both spellings reach the cloner as "trunk", so the choice between them must be made from the
  // ref as the caller wrote it.
  EXPECT_EQ(cloner_->Calls(), (std::vector<std::string>{"clone " + url + " trunk " + (dir_ / "e1"),
                                                        "empty " + url + " trunk " + (dir_ / "e1"),
                                                        "clone " + url + " trunk " + (dir_ / "e2")}));
}

}  // namespace
}  // namespace kelvara::projectops
