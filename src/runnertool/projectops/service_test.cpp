#include "runnertool/projectops/service.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_file_system.h"
#include "runnertool/projectops/test_util.h"

namespace kelvara::projectops {
namespace {

platform::FileSystem& Fs() { return platform::DefaultFileSystem(); }

base::Error NetworkFailure(std::string code) {
  gitnetwork::Error detail;
  detail.code = code;
  detail.message = "clone failed: " + code;
  return base::Error::WithDetail(detail.message, detail);
}

// Clones by making the target folder. A clone of `blocked` waits for
// Release; failures by URL come from `failures`.
class FakeCloner final : public Cloner {
 public:
  std::pair<gitnetwork::CloneStats, base::Status> Clone(const base::Context&, std::string_view url,
                                                        std::string_view ref, const std::string& target) const override {
    base::MutexLock lock(mu_);
    calls_.push_back("clone " + std::string(url) + " " + std::string(ref) + " " + target);
    events_.push_back("enter " + std::string(url));
    if (url == blocked_) {
      entered_ = true;
      cv_.SignalAll();
      cv_.Wait(mu_, [this]() KV_REQUIRES(mu_) { return released_; });
    }
    events_.push_back("leave " + std::string(url));
    if (auto f = failures_.find(std::string(url)); f != failures_.end()) {
      return {gitnetwork::CloneStats{}, base::Unexpected(NetworkFailure(f->second))};
    }
    (void)Fs().MkdirAll(target, 0755);
    return {gitnetwork::CloneStats{5 * base::kMillisecond, 42}, base::Ok()};
  }
  base::Status CloneEmpty(const base::Context&, std::string_view url, std::string_view branch,
                          const std::string& target) const override {
    base::MutexLock lock(mu_);
    calls_.push_back("empty " + std::string(url) + " " + std::string(branch) + " " + target);
    return Fs().MkdirAll(target, 0755);
  }

  void Block(std::string url) {
    base::MutexLock lock(mu_);
    blocked_ = std::move(url);
  }
  void WaitEntered() {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() KV_REQUIRES(mu_) { return entered_; });
  }
  void Release() {
    base::MutexLock lock(mu_);
    released_ = true;
    cv_.SignalAll();
  }
  void Fail(std::string url, std::string code) {
    base::MutexLock lock(mu_);
    failures_[std::move(url)] = std::move(code);
  }
  std::vector<std::string> Calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }
  // The position of an event ("enter URL", "leave URL"); -1 when missing.
  int At(const std::string& event) const {
    base::MutexLock lock(mu_);
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i] == event) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  mutable std::vector<std::string> calls_ KV_GUARDED_BY(mu_);
  mutable std::vector<std::string> events_ KV_GUARDED_BY(mu_);
  mutable bool entered_ KV_GUARDED_BY(mu_) = false;
  std::string blocked_ KV_GUARDED_BY(mu_);
  bool released_ KV_GUARDED_BY(mu_) = false;
  std::map<std::string, std::string> failures_ KV_GUARDED_BY(mu_);
};

class ServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Service> Make(std::string clone_root = "") {
    return New({WithManagedCloneRoot(clone_root), WithCloner(cloner_), WithJournal(PlaceIn(dir_), fs_)});
  }
  runnerproto::ProjectMaterializeResponse Materialize(const runnerproto::ProjectMaterializeRequest& req) {
    return service_->Materialize(Bg(), req).value();
  }
  static std::string Outcome(const runnerproto::ProjectMaterializeResponse& r) {
    return r.result.ok ? "ok" : r.result.error_code + ": " + r.result.error;
  }

  TempDir dir_;
  std::shared_ptr<FakeCloner> cloner_ = std::make_shared<FakeCloner>();
  platform::FileSystem* fs_ = &Fs();
  std::shared_ptr<Service> service_ = Make();
};

TEST_F(ServiceTest, EnvironmentCapabilitiesWhateverTheRequest) {
  runnerproto::EnvironmentCapabilitiesRequest req;
  req.scope.runner_id = "anything";
  EXPECT_EQ(Json(service_->EnvironmentCapabilities(Bg(), req).value()),
            R"({"ok":true,"protocol":{"major":1,"minor":0},"capabilities":["project.probe","project.materialize",)"
            R"("project.materialization_recovery.v1","git.read","git.write","fs.read","fs.search","fs.write",)"
            R"("command.run","diagnostics.read","terminal.open","terminal.input"],"runner_bootstrap_ready":true,)"
            R"("environment_ready":true})");
}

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
    resp.result.duration_ms = 0;
    EXPECT_EQ(Json(resp).substr(0, c.answer.size()), c.answer);
  }
}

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
  existing.source.existing_path = dir_ / "gone/";
  auto missing = Materialize(existing);
  EXPECT_EQ(Outcome(missing), "path_not_found: project workdir does not exist: " + (dir_ / "gone"));
  EXPECT_EQ(missing.workdir, dir_ / "gone");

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
  auto reuse = Request("empty_directory", dir_ / "new/deep");
  reuse.target.reuse = true;
  EXPECT_EQ(Outcome(Materialize(reuse)), "ok");
  reuse.target.workdir = dir_ / "plain";
  EXPECT_EQ(Outcome(Materialize(reuse)), "source_mismatch: target workdir is not a folder: " + (dir_ / "plain"));

  auto other = Materialize(Request("Tarball", dir_ / "t"));
  EXPECT_EQ(Outcome(other), "unsupported_source: unsupported materialization source: Tarball");
  EXPECT_TRUE(other.result.unsupported);

  for (std::string url : {"file:///srv/repo.git", "https://user:pw@github.com/a/b.git", "git@host:a b.git"}) {
    auto clone = Request("git_clone", dir_ / "c");
    clone.source.repo_url = url;
    EXPECT_EQ(Outcome(Materialize(clone)),
              "invalid_repo_url: repo_url must be a credential-free remote git URL") << url;
  }
  auto no_root = Request("git_clone", "");
  no_root.source.repo_url = "https://github.com/team/app.git";
  EXPECT_EQ(Outcome(Materialize(no_root)), "path_required: target workdir is required");
  EXPECT_TRUE(cloner_->Calls().empty());

  // Without a lease nothing happens.
  auto unleased = Request("empty_directory", dir_ / "unleased");
  unleased.lease.reset();
  EXPECT_FALSE(Materialize(unleased).result.ok);
  EXPECT_FALSE(dir_.Exists("unleased"));
}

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
    EXPECT_EQ(RepositoryName(c.url), IsSingleSegment(c.name) ? c.name : "") << c.url;
  }
  EXPECT_FALSE(IsSingleSegment("a\\b"));
}

TEST_F(ServiceTest, ClonesUnderTheManagedRoot) {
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
  EXPECT_EQ(Outcome(Materialize(clone)), "ok");
  // The derived folder exists now; without reuse it is refused.
  EXPECT_EQ(Outcome(Materialize(clone)), "target_exists: target workdir already exists: " + (dir_ / "root/app-p1"));
  clone.scope.workspace_project_id = "../x";
  clone.lease->scope = clone.scope;
  EXPECT_EQ(Outcome(Materialize(clone)), "invalid_repo_url: cannot derive workspace project id for managed clone");
  clone.source.repo_url = "https://github.com/team/.git";
  EXPECT_EQ(Outcome(Materialize(clone)), "invalid_repo_url: cannot derive repository name for managed clone");
  EXPECT_EQ(cloner_->Calls(),
            (std::vector<std::string>{"clone https://github.com/team/app.git/ v1 " + (dir_ / "root/app"),
                                      "clone https://github.com/team/app.git/ main " + (dir_ / "root/app-p1")}));
}

TEST_F(ServiceTest, EmptyRemoteOnlyForABranchRef) {
  const std::string url = "https://github.com/team/empty.git";
  cloner_->Fail(url, "source_ref_not_found");
  auto clone = Request("git_clone", dir_ / "e1");
  clone.source.repo_url = url;
  clone.source.ref = "refs/heads/trunk";
  const auto made = Materialize(clone);
  EXPECT_EQ(Outcome(made), "ok");
  EXPECT_EQ(made.clone_duration_ms.value, 0);
  EXPECT_EQ(made.clone_received_bytes.value, 0);
  clone.target.workdir = dir_ / "e2";
  clone.source.ref = "trunk";
  EXPECT_EQ(Outcome(Materialize(clone)), "source_ref_not_found: clone failed: source_ref_not_found");
  EXPECT_EQ(cloner_->Calls(), (std::vector<std::string>{"clone " + url + " trunk " + (dir_ / "e1"),
                                                        "empty " + url + " trunk " + (dir_ / "e1"),
                                                        "clone " + url + " trunk " + (dir_ / "e2")}));
}

TEST_F(ServiceTest, TrackedOperationsAnswerFromTheJournal) {
  auto req = Tracked(Request("empty_directory", dir_ / "w"), "op-1");
  const auto first = Materialize(req);
  ASSERT_EQ(Outcome(first), "ok");
  ASSERT_TRUE(Fs().Remove(dir_ / "w"));
  const auto again = Materialize(req);
  EXPECT_EQ(Json(again), Json(first));
  EXPECT_FALSE(dir_.Exists("w"));

  // A restarted service reads the same journal.
  service_ = Make();
  EXPECT_EQ(Json(Materialize(req)), Json(first));
  runnerproto::ProjectMaterializationStatusRequest status{req.scope, req.operation_id, req.request_digest};
  auto known = service_->MaterializationStatus(Bg(), status).value();
  EXPECT_EQ(known.state, "succeeded");
  EXPECT_EQ(Json(*known.materialized), Json(first));

  // A changed source under the same id: the request's own digest no longer
  // fits, or a new digest does not fit the record.
  auto changed = req;
  changed.target.workdir = dir_ / "w2";
  EXPECT_EQ(Outcome(Materialize(changed)),
            "materialization_digest_mismatch: materialization request does not match request_digest");
  changed = Tracked(changed, "op-1");
  EXPECT_EQ(Outcome(Materialize(changed)),
            "materialization_digest_mismatch: materialization operation request digest does not match its completion marker");

  // A failure is recorded and repeated.
  dir_.Write("file", "f");
  auto failing = Tracked(Request("empty_directory", dir_ / "file"), "op-2");
  EXPECT_EQ(Outcome(Materialize(failing)), "target_exists: target workdir already exists: " + (dir_ / "file"));
  ASSERT_TRUE(Fs().Remove(dir_ / "file"));
  EXPECT_EQ(Outcome(Materialize(failing)), "target_exists: target workdir already exists: " + (dir_ / "file"));
  EXPECT_FALSE(dir_.Exists("file"));

  auto bad = req;
  bad.source_fingerprint = "abc";
  EXPECT_EQ(Outcome(Materialize(bad)), "materialization_identity_invalid: tracked materialization requires "
                                       "source_fingerprint and setup_policy_version");
  bad = req;
  bad.request_digest = std::string(64, 'A');
  EXPECT_EQ(Outcome(Materialize(bad)),
            "materialization_identity_invalid: materialization request_digest must be 64 lowercase hexadecimal characters");
}

TEST_F(ServiceTest, AFailedCompletionWriteLeavesTheOperationStarted) {
  platform::FaultInjectingFileSystem faulty(Fs());
  fs_ = &faulty;
  service_ = Make();
  auto req = Tracked(Request("empty_directory", dir_ / "w"), "op-1");
  faulty.FailOnce(platform::FsOp::kRename, EIO, 1);
  const auto failed = Materialize(req);
  EXPECT_EQ(failed.result.error_code, "materialization_marker_write_failed");
  EXPECT_TRUE(failed.result.error.starts_with("write materialization completion marker: rename ")) << failed.result.error;
  EXPECT_TRUE(failed.workdir.empty());
  EXPECT_TRUE(failed.completed_at.IsZero());
  EXPECT_TRUE(dir_.Exists("w"));

  EXPECT_EQ(Outcome(Materialize(req)), "materialization_in_progress: materialization operation has already started");
  runnerproto::ProjectMaterializationStatusRequest status{req.scope, req.operation_id, req.request_digest};
  const auto known = service_->MaterializationStatus(Bg(), status).value();
  EXPECT_TRUE(known.found);
  EXPECT_EQ(known.state, "started");

  // A started record that cannot be written refuses the operation.
  faulty.FailOnce(platform::FsOp::kCreateTemp, EIO);
  auto other = Tracked(Request("empty_directory", dir_ / "w2"), "op-2");
  EXPECT_EQ(Materialize(other).result.error_code, "materialization_journal_write_failed");
  EXPECT_FALSE(dir_.Exists("w2"));
}

TEST_F(ServiceTest, TrackedOperationsRunInTurn) {
  const std::string slow = "https://github.com/team/slow.git";
  cloner_->Block(slow);
  auto a = Request("git_clone", dir_ / "a");
  a.source.repo_url = slow;
  a = Tracked(a, "op-a");
  auto b = Request("git_clone", dir_ / "b");
  b.source.repo_url = "https://github.com/team/b.git";
  b = Tracked(b, "op-b");

  runnerproto::ProjectMaterializeResponse first, repeat, second;
  std::thread ta([&] { first = Materialize(a); });
  cloner_->WaitEntered();
  std::thread tb([&] { second = Materialize(b); });
  std::thread trepeat([&] { repeat = Materialize(a); });

  // An untracked operation does not wait for the running one.
  auto untracked = Request("git_clone", dir_ / "u");
  untracked.source.repo_url = "https://github.com/team/u.git";
  EXPECT_EQ(Outcome(Materialize(untracked)), "ok");

  cloner_->Release();
  ta.join();
  tb.join();
  trepeat.join();
  ASSERT_EQ(Outcome(first), "ok");
  EXPECT_EQ(Outcome(second), "ok");
  EXPECT_EQ(Json(repeat), Json(first));
  // The untracked clone ran beside the slow one; the tracked ones never did.
  const int slow_left = cloner_->At("leave " + slow);
  EXPECT_LT(cloner_->At("enter https://github.com/team/u.git"), slow_left);
  EXPECT_GT(cloner_->At("enter https://github.com/team/b.git"), slow_left);
  EXPECT_EQ(cloner_->Calls().size(), 3u);
}

}  // namespace
}  // namespace kelvara::projectops
