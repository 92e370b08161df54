#include <algorithm>
#include <chrono>

#include "base/filepath.h"
#include "platform/file_system.h"
#include "sourcecontrol/gitnetwork/network.h"
#include "sourcecontrol/gitnetwork/operation.h"

namespace kelvara::gitnetwork {

using base::Status;
using base::Unexpected;

namespace {

constexpr char kConflict[] = "source_configuration_conflict";
constexpr auto kRecoveryTime = std::chrono::seconds(10);

bool Exists(const std::string& path) { return platform::DefaultFileSystem().Lstat(path).has_value(); }

Status ValidateSyncTarget(const TargetPolicy& policy, std::string_view url, std::string_view branch,
                          std::string_view expected_head) {
  KV_RETURN_IF_ERROR(policy.validate(url));
  KV_RETURN_IF_ERROR(ValidateBranch(branch));
  if (!IsCommitID(expected_head)) {
    return Unexpected(ErrorAccess::Make(kConflict, "A reviewed commit identifier is required."));
  }
  return base::Ok();
}

// Each path once, in order of first appearance: the text after the first
// tab of each NUL-terminated record.
std::vector<std::string> UnmergedPaths(std::string_view listing) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < listing.size()) {
    const std::size_t end = std::min(listing.find('\0', start), listing.size());
    const std::string_view record = listing.substr(start, end - start);
    start = end + 1;
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string path(record.substr(tab + 1));
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
  }
  return paths;
}

// Lists the conflicts and aborts a rebase that stopped part-way, under a
// context of its own: the caller's cancellation and the operation's
// ceiling do not keep the working copy mid-rebase.
SyncResult RecoverRebase(const base::Context& ctx, const RepositoryOperation& repo,
                         const base::Error& rebase_error) {
  auto [recovery_ctx, release] = base::WithTimeout(base::WithoutCancel(ctx), kRecoveryTime);
  struct Release {
    base::CancelFunc& fn;
    ~Release() { fn(); }
  } release_on_return{release};
  RepositoryOperation recovery = repo;
  recovery.git.deadline = std::chrono::steady_clock::now() + kRecoveryTime;

  SyncResult result;
  base::Result<std::string> unmerged = recovery.RunWorkdir(recovery_ctx, {"ls-files", "--unmerged", "-z"});
  if (unmerged) result.conflicts = UnmergedPaths(*unmerged);
  if (!recovery.RunWorkdir(recovery_ctx, {"rebase", "--abort"})) {
    result.status = Unexpected(ErrorAccess::Make(
        kConflict,
        "Sync stopped and its rebase could not be aborted. Inspect the working copy before retrying."));
    return result;
  }
  if (result.conflicts.empty()) {
    result.status = Unexpected(rebase_error);
    return result;
  }
  result.status = Unexpected(ErrorAccess::Make("rebase_conflict",
                                               "Sync conflicts with the upstream. The rebase was aborted; "
                                               "resolve the conflicting changes before trying "
                                               "again."));
  return result;
}

}  // namespace

Status RepositoryOperation::CheckHead(const base::Context& ctx, std::string_view branch,
                                      std::string_view expected) const {
  KV_ASSIGN_OR_RETURN(const std::string head, RunWorkdir(ctx, {"rev-parse", "--verify", "HEAD"}));
  if (head != expected) {
    return Unexpected(
        ErrorAccess::Make("head_changed", "HEAD changed. Refresh the Git panel before trying again."));
  }
  KV_ASSIGN_OR_RETURN(const std::string current, RunWorkdir(ctx, {"symbolic-ref", "--quiet", "HEAD"}));
  if (current != "refs/heads/" + std::string(branch)) {
    return Unexpected(ErrorAccess::Make(
        "head_changed", "The current branch changed. Refresh the Git panel before trying again."));
  }
  return base::Ok();
}

bool RepositoryOperation::RebaseInProgress() const {
  return Exists(base::filepath::Join({workdir, ".git", "rebase-merge"})) ||
         Exists(base::filepath::Join({workdir, ".git", "rebase-apply"}));
}

SyncResult Network::Sync(const base::Context& ctx, const std::string& workdir, std::string_view url,
                         std::string_view branch, std::string_view expected_head,
                         const std::vector<Option>& options) const {
  auto fail = [](base::Error err) {
    SyncResult result;
    result.status = Unexpected(std::move(err));
    return result;
  };
  if (Status valid = ValidateSyncTarget(policy_, url, branch, expected_head); !valid)
    return fail(valid.error());
  base::Result<RepositoryOperation> prepared =
      PrepareRepository(ctx, workdir, limits_, policy_.protocol, options);
  if (!prepared) return fail(prepared.error());
  const RepositoryOperation& repo = *prepared;
  const std::string name(branch);
  const std::string tracking = "refs/remotes/origin/" + name;

  if (Status head = repo.CheckHead(ctx, branch, expected_head); !head) return fail(head.error());
  base::Result<std::string> upstream =
      repo.RunWorkdir(ctx, {"for-each-ref", "--format=%(upstream)", "refs/heads/" + name});
  if (!upstream) return fail(upstream.error());
  if (upstream->empty())
    return fail(ErrorAccess::Make("no_upstream", "Publish this branch before syncing it."));
  if (*upstream != tracking) {
    return fail(
        ErrorAccess::Make(kConflict, "Sync requires this branch to track the same branch on origin."));
  }
  if (repo.RebaseInProgress() || Exists(base::filepath::Join({workdir, ".git", "MERGE_HEAD"}))) {
    return fail(ErrorAccess::Make(kConflict, "Finish the current merge or rebase before syncing."));
  }
  base::Result<std::string> status = repo.RunWorkdir(ctx, {"status", "--porcelain", "--untracked-files=no"});
  if (!status) return fail(status.error());
  if (!status->empty())
    return fail(ErrorAccess::Make("would_overwrite", "Commit or discard local changes before syncing."));
  if (Status fetched = repo.Fetch(ctx, url, "+refs/heads/" + name + ":" + tracking); !fetched) {
    return fail(fetched.error());
  }
  if (Status head = repo.CheckHead(ctx, branch, expected_head); !head) return fail(head.error());

  base::Result<std::string> rebased = repo.RunWorkdir(
      ctx, {"-c", "rebase.autoSquash=false", "rebase", "--no-autostash", "--no-update-refs", tracking});
  if (rebased) {
    SyncResult result;
    base::Result<std::string> head = repo.RunWorkdir(ctx, {"rev-parse", "--verify", "HEAD"});
    if (!head) return fail(head.error());
    result.head = *head;
    if (Status checked = repo.CheckHead(ctx, branch, result.head); !checked) {
      result.status = checked;
    } else {
      result.status = repo.Push(ctx, url, branch, result.head);
    }
    return result;
  }
  if (!repo.RebaseInProgress()) return fail(rebased.error());
  if (repo.git.after_rebase_stopped) repo.git.after_rebase_stopped();
  return RecoverRebase(ctx, repo, rebased.error());
}

Status Network::Publish(const base::Context& ctx, const std::string& workdir, std::string_view url,
                        std::string_view branch, std::string_view expected_head,
                        const std::vector<Option>& options) const {
  KV_RETURN_IF_ERROR(ValidateSyncTarget(policy_, url, branch, expected_head));
  KV_ASSIGN_OR_RETURN(const RepositoryOperation repo,
                      PrepareRepository(ctx, workdir, limits_, policy_.protocol, options));
  KV_RETURN_IF_ERROR(repo.CheckHead(ctx, branch, expected_head));
  KV_RETURN_IF_ERROR(repo.Push(ctx, url, branch, expected_head));
  const std::string name(branch);
  KV_RETURN_IF_ERROR(repo.RunWorkdir(ctx, {"config", "--local", "branch." + name + ".remote", "origin"}));
  KV_RETURN_IF_ERROR(
      repo.RunWorkdir(ctx, {"config", "--local", "branch." + name + ".merge", "refs/heads/" + name}));
  return base::Ok();
}

}  // namespace kelvara::gitnetwork
