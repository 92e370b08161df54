// The clone steps with the real network layer, under a policy that admits
// local bare repositories, and the existing-clone check on real checkouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runnertool/projectops/test_util.h"

namespace kelvara::projectops {
namespace {

using workspacegit::Git;
using workspacegit::TempRepo;

platform::FileSystem& Fs() { return platform::DefaultFileSystem(); }

gitnetwork::TargetPolicy LocalPolicy() {
  return gitnetwork::TargetPolicy{[](std::string_view url) -> base::Status {
                                    if (url.starts_with("file:///")) return base::Ok();
                                    return gitnetwork::ValidateTarget(url);
                                  },
                                  "file"};
}

class CloneTest : public ::testing::Test {
 protected:
  // Leaves app.git with one commit on main and empty.git with none, so the tests have a remote
  // that has a branch and one that has no refs.
  void SetUp() override {
    Git(root_.path(), {"init", "-q", "--bare", "-b", "main", "app.git"});
    Git(root_.path(), {"init", "-q", "--bare", "-b", "main", "empty.git"});
    author_.Write("a.txt", "one\n");
    author_.Git({"add", "a.txt"});
    author_.Commit("first");
    author_.Git({"push", "-q", Url("app.git"), "main"});
  }
  std::string Url(std::string_view bare) const { return "file://" + (root_ / bare); }
  // Calls CloneSource directly, without a Service or a journal. The project id "p1" is fixed
  // because the managed-root case expects it in the folder name.
  Materialized Clone(const std::string& url, std::string ref, std::string workdir, bool reuse = false,
                     std::string clone_root = "") const {
    runnerproto::ProjectMaterializeTarget target{std::move(workdir), reuse};
    return CloneSource(Bg(), *cloner_, clone_root, url, ref, target, "p1");
  }
  // Folds a result into one string, so that a single comparison checks the code, the message and
  // the folder together.
  static std::string Outcome(const Materialized& m) {
    return m.failure ? m.failure->error_code + ": " + m.failure->error : "ok " + m.workdir;
  }

  TempDir root_;
  TempRepo author_;
  std::shared_ptr<const Cloner> cloner_ = NetworkCloner(gitnetwork::Default({gitnetwork::WithTargetPolicy(LocalPolicy())}));
};

TEST_F(CloneTest, ClonesReusesAndRefuses) {
  const Materialized made = Clone(Url("app.git"), "refs/heads/main", root_ / "work/app");
  ASSERT_EQ(Outcome(made), "ok " + (root_ / "work/app"));
  EXPECT_TRUE(made.cloned);
  EXPECT_GT(made.stats.received_bytes, 0);
  // Equal commit ids show that the checkout holds author_'s commit, not merely that a folder was
  // made.
  EXPECT_EQ(Git(root_ / "work/app", {"rev-parse", "HEAD"}), author_.Git({"rev-parse", "HEAD"}));

  // Reused as it stands: no second clone.
  const Materialized reused = Clone(Url("app.git"), "", root_ / "work/app", true);
  EXPECT_EQ(Outcome(reused), "ok " + (root_ / "work/app"));
  EXPECT_FALSE(reused.cloned);
  // Without reuse an existing folder is refused, even though its origin matches the URL.
  EXPECT_EQ(Outcome(Clone(Url("app.git"), "", root_ / "work/app")),
            "target_exists: target workdir already exists: " + (root_ / "work/app"));
  // The origin must be the URL exactly.
  EXPECT_EQ(Outcome(Clone(Url("app.git") + "/", "", root_ / "work/app", true)),
            "source_mismatch: target workdir origin remote does not match requested source");
  // SetUp pushes by URL and adds no remote, so author_ is a checkout without an origin.
  EXPECT_EQ(Outcome(Clone(Url("app.git"), "", author_.path(), true)),
            "source_mismatch: target workdir has no origin remote: " + author_.path());
  ASSERT_TRUE(Fs().MkdirAll(root_ / "plain", 0755));
  EXPECT_EQ(Outcome(Clone(Url("app.git"), "", root_ / "plain", true)),
            "source_mismatch: target workdir is not a git checkout: " + (root_ / "plain"));

  // Under the managed root a foreign folder of the same name gives way to
  // the project's own.
  ASSERT_TRUE(Fs().MkdirAll(root_ / "managed/app", 0755));
  // With no workdir the folder name comes from the URL: "app.git" gives "app". managed/app exists
  // and is no checkout of this source, so the project id is appended, giving "app-p1".
  const Materialized managed = Clone(Url("app.git"), "", "", false, root_ / "managed");
  EXPECT_EQ(Outcome(managed), "ok " + (root_ / "managed/app-p1"));
  // A clone already there under the plain name is that name's.
  EXPECT_EQ(Outcome(Clone(Url("app.git"), "", "", true, root_ / "work")), "ok " + (root_ / "work/app"));
}

// With no commit to fetch, a full refs/heads/ name still works: HEAD points at the unborn branch
// and cloned stays false. The short name "trunk" ends in source_ref_not_found instead.
TEST_F(CloneTest, ABranchOfAnEmptyRemoteStartsUnborn) {
  const Materialized made = Clone(Url("empty.git"), "refs/heads/trunk", root_ / "e1");
  ASSERT_EQ(Outcome(made), "ok " + (root_ / "e1"));
  EXPECT_FALSE(made.cloned);
  EXPECT_EQ(Git(root_ / "e1", {"symbolic-ref", "HEAD"}), "refs/heads/trunk");

  const Materialized bare_name = Clone(Url("empty.git"), "trunk", root_ / "e2");
  ASSERT_TRUE(bare_name.failure.has_value());
  EXPECT_EQ(bare_name.failure->error_code, "source_ref_not_found");
}

// A real checkout whose origin is an https URL, reused without reaching
// the network, and then probed and read at HEAD.
TEST_F(CloneTest, ReusesAnHTTPSCheckoutOffline) {
  const std::string url = "https://github.com/team/app.git";
  // The same string goes into repo_url below, because reuse asks for an exact match with the
  // origin.
  author_.Git({"remote", "add", "origin", url});
  TempDir journal;
  auto service = New({WithCloner(cloner_), WithJournal(PlaceIn(journal), &Fs())});
  auto req = Request("git_clone", author_.path());
  req.source.repo_url = url;
  req.target.reuse = true;
  const auto resp = service->Materialize(Bg(), req).value();
  ASSERT_TRUE(resp.result.ok) << resp.result.error;
  EXPECT_EQ(resp.repo.branch, "main");
  EXPECT_EQ(resp.repo.head, author_.Git({"rev-parse", "HEAD"}));
  EXPECT_TRUE(resp.repo.is_repo);
  EXPECT_EQ(resp.project.kind, "git_repo");
  // The origin set above does not come back in the response, and with no clone run the duration
  // stays 0.
  EXPECT_EQ(resp.project.remote_url, "");
  EXPECT_EQ(resp.clone_duration_ms.value, 0);
}

}  // namespace
}  // namespace kelvara::projectops
