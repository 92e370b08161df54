/*
 * Turns a materialize request into a folder on disk and describes existing folders.
 * MaterializeSource picks one of three sources, and each path ends in a Materialized that holds
 * either a failure or a workdir. For a git source, CloneTarget first chooses the folder, then
 * CloneSource decides between reusing what is there and cloning. ProbeFolder is a separate step
 * that reads the git state of a given folder. Refusals travel as values, so a caller has to test
 * failure or result.ok before using the rest.
 */
#include <optional>
#include <string>
#include <utility>

#include "base/filepath.h"
#include "base/unicode.h"
#include "resources/workspacegit/repository.h"
#include "runnertool/projectops/internal.h"
#include "sourcecontrol/giturl/giturl.h"

namespace kelvara::projectops {

using base::Result;
using runnerproto::OperationResult;

namespace {

// Bounds each local git command that goes through RepositoryAt. Clones run through Cloner and are
// not covered by it.
constexpr base::Duration kGitTimeout = 20 * base::kSecond;

platform::FileSystem& Fs() { return platform::DefaultFileSystem(); }

Result<workspacegit::Repository> RepositoryAt(std::string_view folder) {
  return workspacegit::NewRepository(folder, {workspacegit::WithCommandTimeout(kGitTimeout)});
}

OperationResult GitFailed(const base::Error& err) { return Refusal(err.Text(), "git_failed"); }

// A set failure is what marks the refusal; workdir stays empty and must not be used then.
Materialized Failed(OperationResult refusal) {
  Materialized m;
  m.failure = std::move(refusal);
  return m;
}

Materialized At(std::string workdir) {
  Materialized m;
  m.workdir = std::move(workdir);
  return m;
}

OperationResult StatFailed(const std::string& path, const base::Error& err) {
  return Refusal("stat path " + path + ": " + err.Text(), "stat_failed");
}

// Whether `folder` is a checkout whose origin is exactly `url`: nullopt, or
// the finding that refuses it.
std::optional<OperationResult> CheckExistingClone(const base::Context& ctx, const std::string& folder,
                                                  const std::string& url) {
  Result<workspacegit::Repository> repo = RepositoryAt(folder);
  if (!repo) return GitFailed(repo.error());
  Result<bool> work_tree = repo->IsWorkTree(ctx);
  if (!work_tree) return GitFailed(work_tree.error());
  if (!*work_tree) return Refusal("target workdir is not a git checkout: " + folder, "source_mismatch");
  Result<std::optional<std::string>> origin = repo->RemoteURL(ctx, "origin");
  if (!origin) return GitFailed(origin.error());
  if (!*origin) return Refusal("target workdir has no origin remote: " + folder, "source_mismatch");
  // The comparison is character for character, so an origin ending in team/app does not match a
  // request ending in team/app.git.
  if (**origin != url) return Refusal("target workdir origin remote does not match requested source", "source_mismatch");
  return std::nullopt;
}

OperationResult CannotDerive(std::string_view label) {
  return Refusal("cannot derive " + std::string(label) + " for managed clone", "invalid_repo_url");
}

// The folder a clone goes to.
std::variant<std::string, OperationResult> CloneTarget(const base::Context& ctx, std::string_view managed_root,
                                                       const std::string& url,
                                                       const runnerproto::ProjectMaterializeTarget& target,
                                                       std::string_view project_id) {
  // An explicit target wins over the managed root. With neither given, RequiredAbsolutePath gets
  // the blank target and refuses with path_required.
  if (!base::TrimSpace(target.workdir).empty() || managed_root.empty()) {
    return RequiredAbsolutePath(target.workdir, "target workdir");
  }
  auto root = RequiredAbsolutePath(managed_root, "managed clone root");
  if (auto* refusal = std::get_if<OperationResult>(&root)) return *refusal;
  const std::string& root_dir = std::get<std::string>(root);
  const std::string name = RepositoryName(url);
  if (name.empty()) return CannotDerive("repository name");

  // A root of /srv/clones and a URL ending in team/app.git give /srv/clones/app.
  std::string candidate = base::filepath::Join({root_dir, name});
  Result<platform::FileInfo> info = Fs().Stat(candidate);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist())) return candidate;
    return StatFailed(candidate, info.error());
  }
  // A matching checkout keeps the plain name, and CloneSource later applies target.reuse to it.
  // Any finding, a git error included, counts as the name being taken, so the code goes on to the
  // suffixed name instead of refusing.
  if (!CheckExistingClone(ctx, candidate, url)) return candidate;

  const std::string id(base::TrimSpace(project_id));
  // The id becomes part of a folder name, so an empty one is refused, as is one like a/b, which
  // would add a level below the root.
  if (!IsSingleSegment(id)) return CannotDerive("workspace project id");
  // With app taken and project id 42 the folder is app-42. Whether that one exists is left to
  // CloneSource.
  return base::filepath::Join({root_dir, name + "-" + id});
}

std::string_view WithoutPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// An existing path is refused unless reuse is set. A reused folder is accepted with whatever it
// holds, and only a not-found error leads to creation.
Materialized EmptyDirectory(const runnerproto::ProjectMaterializeTarget& target) {
  auto path = RequiredAbsolutePath(target.workdir, "target workdir");
  if (auto* refusal = std::get_if<OperationResult>(&path)) return Failed(*refusal);
  const std::string& dir = std::get<std::string>(path);
  Result<platform::FileInfo> info = Fs().Stat(dir);
  if (info) {
    if (!target.reuse) return Failed(Refusal("target workdir already exists: " + dir, "target_exists"));
    if (!info->IsDir()) return Failed(Refusal("target workdir is not a folder: " + dir, "source_mismatch"));
    return At(dir);
  }
  if (!base::Is(info.error(), base::ErrNotExist())) return Failed(Refusal(info.error().Text(), "stat_failed"));
  if (base::Status made = Fs().MkdirAll(dir, 0755); !made) {
    return Failed(Refusal(made.error().Text(), "mkdir_failed"));
  }
  return At(dir);
}

}  // namespace

// The project is filled in only on full success; on a refusal, result carries the reason and
// project keeps its defaults.
runnerproto::ProjectProbeResponse ProbeFolder(const base::Context& ctx, std::string_view project_id,
                                              std::string_view folder) {
  runnerproto::ProjectProbeResponse resp;
  auto path = RequiredAbsolutePath(folder, "project workdir");
  if (auto* refusal = std::get_if<OperationResult>(&path)) {
    resp.result = *refusal;
    return resp;
  }
  const std::string& dir = std::get<std::string>(path);
  Result<platform::FileInfo> info = Fs().Stat(dir);
  if (!info) {
    resp.result = base::Is(info.error(), base::ErrNotExist())
                      ? Refusal("project workdir does not exist: " + dir, "path_not_found")
                      : Refusal(info.error().Text(), "stat_failed");
    return resp;
  }
  if (!info->IsDir()) {
    resp.result = Refusal("project workdir is not a directory: " + dir, "not_directory");
    return resp;
  }

  // Starts as a plain folder; the git fields are added below if it turns out to be a work tree.
  runnerproto::ProjectInfo project;
  project.workspace_project_id = std::string(project_id);
  project.workdir = dir;
  project.kind = "folder";
  project.can_files = true;
  project.can_terminal = true;

  // The lambda gives KV_ASSIGN_OR_RETURN a Status to return early with. A failure halfway leaves
  // project partly filled, but it is moved into resp only after the check below passes.
  auto inspect = [&]() -> base::Status {
    KV_ASSIGN_OR_RETURN(workspacegit::Repository repo, RepositoryAt(dir));
    KV_ASSIGN_OR_RETURN(bool work_tree, repo.IsWorkTree(ctx));
    if (!work_tree) return base::Ok();
    project.is_repo = true;
    project.kind = std::string(runnerproto::kProjectKindGitRepo);
    project.can_git = true;
    KV_ASSIGN_OR_RETURN(project.repo_root, repo.TopLevel(ctx));
    KV_ASSIGN_OR_RETURN(project.branch, repo.CurrentBranch(ctx));
    return base::Ok();
  };
  if (base::Status inspected = inspect(); !inspected) {
    resp.result = GitFailed(inspected.error());
    return resp;
  }
  resp.result.ok = true;
  resp.project = std::move(project);
  return resp;
}

Materialized CloneSource(const base::Context& ctx, const Cloner& cloner, std::string_view managed_root,
                         const std::string& url, std::string_view ref,
                         const runnerproto::ProjectMaterializeTarget& target, std::string_view project_id) {
  auto chosen = CloneTarget(ctx, managed_root, url, target, project_id);
  if (auto* refusal = std::get_if<OperationResult>(&chosen)) return Failed(*refusal);
  const std::string& dir = std::get<std::string>(chosen);

  // Needed even after CloneTarget, which does not look at an explicit target or a suffixed folder.
  Result<platform::FileInfo> info = Fs().Stat(dir);
  if (info) {
    if (!target.reuse) return Failed(Refusal("target workdir already exists: " + dir, "target_exists"));
    if (auto finding = CheckExistingClone(ctx, dir, url)) return Failed(*finding);
    return At(dir);
  }
  if (!base::Is(info.error(), base::ErrNotExist())) return Failed(StatFailed(dir, info.error()));

  const std::string_view trimmed_ref = base::TrimSpace(ref);
  constexpr std::string_view kHeads = "refs/heads/";
  // The cloner gets a short name: refs/heads/main becomes main, refs/tags/v1 becomes v1, and a
  // bare main or an empty ref passes unchanged. The fallback below tests trimmed_ref again because
  // branch no longer shows which kind it was.
  const std::string_view branch =
      trimmed_ref.starts_with(kHeads) ? trimmed_ref.substr(kHeads.size()) : WithoutPrefix(trimmed_ref, "refs/tags/");
  auto [stats, cloned] = cloner.Clone(ctx, url, branch, dir);
  if (cloned) {
    Materialized m = At(dir);
    m.cloned = true;
    m.stats = stats;
    return m;
  }
  // A branch of a remote without any refs yet: start it unborn.
  if (trimmed_ref.starts_with(kHeads) && gitnetwork::Code(cloned.error()) == "source_ref_not_found") {
    // Assigning to cloned replaces the first error, so if this attempt fails too, the refusal
    // reports the later one. On success Materialized::cloned stays false and no transfer figures
    // are reported.
    cloned = cloner.CloneEmpty(ctx, url, branch, dir);
    if (cloned) return At(dir);
  }
  return Failed(Refusal(cloned.error().Text(), gitnetwork::Code(cloned.error())));
}

Materialized MaterializeSource(const base::Context& ctx, const Cloner& cloner, std::string_view managed_root,
                               const runnerproto::ProjectMaterializeRequest& req) {
  const std::string_view kind = base::TrimSpace(req.source.kind);
  if (kind == runnerproto::kProjectSourceExistingPath) {
    // Whether the path exists is not checked here; the ProbeFolder call in Run refuses a missing
    // path or a plain file.
    auto path = RequiredAbsolutePath(req.source.existing_path, "existing path");
    if (auto* refusal = std::get_if<OperationResult>(&path)) return Failed(*refusal);
    return At(std::get<std::string>(std::move(path)));
  }
  if (kind == runnerproto::kProjectSourceEmptyDirectory) return EmptyDirectory(req.target);
  if (kind == runnerproto::kProjectSourceGitClone) {
    const std::string url(base::TrimSpace(req.source.repo_url));
    if (url.empty()) return Failed(Refusal("repo_url is required", "repo_url_required"));
    if (!giturl::IsCloneableRemote(url)) {
      return Failed(Refusal("repo_url must be a credential-free remote git URL", "invalid_repo_url"));
    }
    return CloneSource(ctx, cloner, managed_root, url, req.source.ref, req.target, req.scope.workspace_project_id);
  }
  OperationResult unsupported = Refusal("unsupported materialization source: " + req.source.kind, "unsupported_source");
  unsupported.unsupported = true;
  return Failed(std::move(unsupported));
}

}  // namespace kelvara::projectops
