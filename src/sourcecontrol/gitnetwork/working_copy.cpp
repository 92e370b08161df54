#include <algorithm>

#include "base/filepath.h"
#include "platform/file_system.h"
#include "sourcecontrol/gitnetwork/network.h"
#include "sourcecontrol/gitnetwork/operation.h"

namespace kelvara::gitnetwork {

using base::Result;
using base::Status;
using base::Unexpected;

namespace {

constexpr std::string_view kRemotePrefix = "refs/remotes/origin/";
constexpr char kConflict[] = "source_configuration_conflict";

// The line split at runs of ASCII white space (git's output is ASCII here).
std::vector<std::string_view> Fields(std::string_view line) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

base::Error InvalidReferences() {
  return ErrorAccess::Make(kConflict, "The fetched repository returned invalid references.");
}

}  // namespace

Result<RepositoryOperation> PrepareRepository(const base::Context& ctx, const std::string& workdir,
                                              const Limits& limits, const std::string& protocol,
                                              const std::vector<Option>& options) {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  KV_ASSIGN_OR_RETURN(Operation op, NewOperation(limits, protocol, options));
  Result<std::string> resolved = fs.EvalSymlinks(workdir);
  if (!resolved || !base::filepath::IsAbs(*resolved)) {
    return Unexpected(ErrorAccess::Make("not_git_repo", "A repository working directory is required."));
  }
  KV_ASSIGN_OR_RETURN(const std::string common,
                      op.Run(ctx, workdir, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  const std::string own_git = base::filepath::Join({*resolved, ".git"});
  Result<std::string> resolved_git = fs.EvalSymlinks(common);
  if (!resolved_git || *resolved_git != own_git) {
    return Unexpected(
        ErrorAccess::Make("invalid_path", "The repository metadata must belong to this working directory."));
  }
  const std::string objects = base::filepath::Join({*resolved_git, "objects"});
  Result<std::string> resolved_objects = fs.EvalSymlinks(objects);
  if (!resolved_objects || *resolved_objects != objects) {
    return Unexpected(ErrorAccess::Make(
        "invalid_path", "The repository object directory must remain inside this working directory."));
  }
  Result<platform::FileInfo> alternates = fs.Lstat(base::filepath::Join({objects, "info", "alternates"}));
  if (alternates) {
    return Unexpected(ErrorAccess::Make(
        kConflict, "Repositories with alternate object stores require an independent checkout."));
  }
  if (!base::Is(alternates.error(), base::ErrNotExist())) {
    return Unexpected(ErrorAccess::Make("invalid_path", "The repository object directory is unavailable."));
  }
  KV_ASSIGN_OR_RETURN(const std::string format, op.Run(ctx, workdir, {"rev-parse", "--show-object-format"}));
  if (format != "sha1" && format != "sha256") {
    return Unexpected(ErrorAccess::Make(kConflict, "Unsupported repository object format."));
  }
  RepositoryOperation repo;
  repo.gitdir = base::filepath::Join({op.dir, "repository.git"});
  KV_RETURN_IF_ERROR(
      op.Run(ctx, op.dir, {"init", "--bare", "--template=", "--object-format=" + format, repo.gitdir}));
  repo.git = std::move(op);
  repo.workdir = workdir;
  repo.objects = objects;
  return repo;
}

Result<std::string> RepositoryOperation::Run(const base::Context& ctx, bool outcome_unknown,
                                             const std::vector<std::string>& args) const {
  return git.RunIn(ctx, gitdir, gitdir, outcome_unknown, {"GIT_OBJECT_DIRECTORY=" + objects}, args);
}

Result<bool> RepositoryOperation::PrepareFetch(const base::Context& ctx) const {
  KV_ASSIGN_OR_RETURN(const std::string revs,
                      RunWorkdir(ctx, {"rev-parse", "--revs-only", "--branches", "--remotes", "HEAD"}));
  std::vector<std::string_view> ids = Fields(revs);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string packed = "# pack-refs with: sorted\n";
  for (std::string_view id : ids) {
    if (!IsCommitID(id)) {
      return Unexpected(
          ErrorAccess::Make(kConflict, "The working copy returned an invalid commit identifier."));
    }
    packed.append(id).append(" refs/kelvara/negotiation/").append(id).append("\n");
  }
  const std::string file = base::filepath::Join({gitdir, "packed-refs"});
  platform::FileSystem& fs = platform::DefaultFileSystem();
  // A file left there would keep its own mode; the fresh one is 0600.
  (void)fs.Remove(file);
  if (!fs.WriteFile(file, packed, 0600)) {
    return Unexpected(
        ErrorAccess::Make("source_unavailable", "Cannot prepare the working copy's Git negotiation."));
  }
  KV_ASSIGN_OR_RETURN(const std::string promisor,
                      RunWorkdir(ctx, {"config", "--local", "--type=bool", "--default=false", "--get",
                                       "remote.origin.promisor"}));
  return promisor == "true";
}

Status RepositoryOperation::Fetch(const base::Context& ctx, std::string_view url,
                                  std::string_view refspec) const {
  KV_ASSIGN_OR_RETURN(const bool partial, PrepareFetch(ctx));
  std::vector<std::string> args;
  std::string remote(url);
  if (partial) {
    args = {"-c", "remote.origin.url=" + std::string(url), "-c", "remote.origin.promisor=true"};
    remote = "origin";
  }
  args.insert(args.end(),
              {"fetch", "--progress", "--no-tags", "--no-recurse-submodules", "--no-write-fetch-head"});
  if (partial) args.emplace_back("--filter=blob:none");
  args.insert(args.end(), {"--", remote, std::string(refspec)});
  KV_RETURN_IF_ERROR(Run(ctx, false, args));

  KV_ASSIGN_OR_RETURN(const std::string listing,
                      RunLocal(ctx, {"for-each-ref", "--format=%(objectname) %(refname) %(symref)",
                                     std::string(kRemotePrefix)}));
  std::size_t start = 0;
  while (start <= listing.size()) {
    const std::size_t end = std::min(listing.find('\n', start), listing.size());
    const std::string_view line = std::string_view(listing).substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 2 || fields.size() > 3 || !IsCommitID(fields[0]) ||
        !fields[1].starts_with(kRemotePrefix)) {
      return Unexpected(InvalidReferences());
    }
    if (fields.size() == 3 && fields[1] == "refs/remotes/origin/HEAD" &&
        fields[2].starts_with(kRemotePrefix)) {
      KV_RETURN_IF_ERROR(ValidateBranch(fields[2].substr(kRemotePrefix.size())));
      continue;
    }
    KV_RETURN_IF_ERROR(ValidateBranch(fields[1].substr(kRemotePrefix.size())));
    KV_RETURN_IF_ERROR(
        RunWorkdir(ctx, {"update-ref", "--no-deref", std::string(fields[1]), std::string(fields[0])}));
  }
  return base::Ok();
}

Status RepositoryOperation::Push(const base::Context& ctx, std::string_view url, std::string_view branch,
                                 std::string_view commit) const {
  const std::string refspec = std::string(commit) + ":refs/heads/" + std::string(branch);
  KV_RETURN_IF_ERROR(Run(ctx, true,
                         {"push", "--progress", "--porcelain", "--no-follow-tags", "--recurse-submodules=no",
                          "--", std::string(url), refspec}));
  KV_RETURN_IF_ERROR(RunWorkdir(
      ctx,
      {"update-ref", "--no-deref", std::string(kRemotePrefix) + std::string(branch), std::string(commit)}));
  return base::Ok();
}

Status Network::Fetch(const base::Context& ctx, const std::string& workdir, std::string_view url,
                      const std::vector<Option>& options) const {
  KV_RETURN_IF_ERROR(policy_.validate(url));
  KV_ASSIGN_OR_RETURN(const RepositoryOperation repo,
                      PrepareRepository(ctx, workdir, limits_, policy_.protocol, options));
  return repo.Fetch(ctx, url, "+refs/heads/*:refs/remotes/origin/*");
}

Status Network::Push(const base::Context& ctx, const std::string& workdir, std::string_view url,
                     std::string_view branch, std::string_view expected_head,
                     const std::vector<Option>& options) const {
  KV_RETURN_IF_ERROR(policy_.validate(url));
  KV_RETURN_IF_ERROR(ValidateBranch(branch));
  if (!IsCommitID(expected_head)) {
    return Unexpected(ErrorAccess::Make(kConflict, "A reviewed commit identifier is required."));
  }
  KV_ASSIGN_OR_RETURN(const RepositoryOperation repo,
                      PrepareRepository(ctx, workdir, limits_, policy_.protocol, options));
  KV_ASSIGN_OR_RETURN(const std::string head, repo.RunWorkdir(ctx, {"rev-parse", "--verify", "HEAD"}));
  if (head != expected_head) {
    return Unexpected(
        ErrorAccess::Make(kConflict, "The local commit changed. Review the current commit before pushing."));
  }
  return repo.Push(ctx, url, branch, expected_head);
}

}  // namespace kelvara::gitnetwork
