// Requests and responses of the local git mutations: "git/stage",
// "git/commit", "git/switch", "git/restore", "git/branches" and
// "git/apply-hunk". Every response lists the git commands it ran.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runnerproto/capability_lease.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/git_messages.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/project_ref.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodGitStage = "git/stage";
inline constexpr std::string_view kMethodGitCommit = "git/commit";
inline constexpr std::string_view kMethodGitSwitch = "git/switch";
inline constexpr std::string_view kMethodGitRestore = "git/restore";
inline constexpr std::string_view kMethodGitBranches = "git/branches";
inline constexpr std::string_view kMethodGitApplyHunk = "git/apply-hunk";

// One git command a mutation ran: its arguments (secrets redacted) and when
// it started.
struct GitCommandRecord {
  std::optional<std::vector<std::string>> argv;
  std::string started_at;

  static constexpr auto JsonFields() {
    using T = GitCommandRecord;
    return base::JsonRecord("runnerproto.GitCommandRecord", base::JsonField("argv", &T::argv),
                            base::JsonField("started_at", &T::started_at));
  }
};
KV_JSON_DECLARE(GitCommandRecord);

// "git/stage": stages ("stage" true) or unstages the paths.
// "permission_mode" takes the same words as a file write's.
struct GitStageRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::optional<std::vector<std::string>> paths;
  bool stage = false;
  std::string permission_mode;

  static constexpr auto JsonFields() {
    using T = GitStageRequest;
    return base::JsonRecord(
        "runnerproto.GitStageRequest", base::JsonField("scope", &T::scope),
        base::JsonField("project", &T::project),
        base::JsonField("lease", &T::lease, base::kNullable), base::JsonField("paths", &T::paths),
        base::JsonField("stage", &T::stage),
        base::JsonField("permission_mode", &T::permission_mode, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(GitStageRequest);

// The status after staging, its keys at the top level (not under a
// "status" key as in the other mutation responses).
struct GitStageResponse {
  GitStatusResponse status;
  std::vector<GitCommandRecord> commands;

  static constexpr auto JsonFields() {
    using T = GitStageResponse;
    return base::JsonRecord("runnerproto.GitStageResponse", base::JsonEmbedded(&T::status),
                            base::JsonField("commands", &T::commands, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(GitStageResponse);

// "git/commit". "expected_head" is the HEAD the user saw; null means a
// branch without commits, so the commit goes ahead only while HEAD names
// none. The key is always written.
struct GitCommitRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::string message;
  bool amend = false;
  bool sign_off = false;
  bool stage_all = false;
  std::optional<std::string> expected_head;

  static constexpr auto JsonFields() {
    using T = GitCommitRequest;
    return base::JsonRecord(
        "runnerproto.GitCommitRequest", base::JsonField("scope", &T::scope),
        base::JsonField("project", &T::project),
        base::JsonField("lease", &T::lease, base::kNullable),
        base::JsonField("message", &T::message), base::JsonField("amend", &T::amend),
        base::JsonField("sign_off", &T::sign_off), base::JsonField("stage_all", &T::stage_all),
        base::JsonField("expected_head", &T::expected_head));
  }
};
KV_JSON_DECLARE(GitCommitRequest);

// The status after the commit and the new head.
struct GitCommitResponse {
  OperationResult result;
  GitStatusResponse status;
  std::string head;
  std::optional<std::vector<GitCommandRecord>> commands;

  static constexpr auto JsonFields() {
    using T = GitCommitResponse;
    return base::JsonRecord("runnerproto.GitCommitResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("status", &T::status),
                            base::JsonField("head", &T::head),
                            base::JsonField("commands", &T::commands));
  }
};
KV_JSON_DECLARE(GitCommitResponse);

// "git/switch": switches to (or creates) a branch; "start_point" is always
// written, null for the default.
struct GitSwitchRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::string branch;
  bool create = false;
  std::optional<std::string> start_point;

  static constexpr auto JsonFields() {
    using T = GitSwitchRequest;
    return base::JsonRecord(
        "runnerproto.GitSwitchRequest", base::JsonField("scope", &T::scope),
        base::JsonField("project", &T::project),
        base::JsonField("lease", &T::lease, base::kNullable), base::JsonField("branch", &T::branch),
        base::JsonField("create", &T::create), base::JsonField("start_point", &T::start_point));
  }
};
KV_JSON_DECLARE(GitSwitchRequest);

// The status after the switch and the files it changed.
struct GitSwitchResponse {
  OperationResult result;
  GitStatusResponse status;
  std::vector<std::string> paths;
  std::optional<std::vector<GitCommandRecord>> commands;

  static constexpr auto JsonFields() {
    using T = GitSwitchResponse;
    return base::JsonRecord("runnerproto.GitSwitchResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("status", &T::status),
                            base::JsonField("paths", &T::paths, base::kOmitEmpty),
                            base::JsonField("commands", &T::commands));
  }
};
KV_JSON_DECLARE(GitSwitchResponse);

// "git/restore": discards changes to tracked paths and removes untracked
// ones.
struct GitRestoreRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> untracked_paths;

  static constexpr auto JsonFields() {
    using T = GitRestoreRequest;
    return base::JsonRecord("runnerproto.GitRestoreRequest", base::JsonField("scope", &T::scope),
                            base::JsonField("project", &T::project),
                            base::JsonField("lease", &T::lease, base::kNullable),
                            base::JsonField("paths", &T::paths),
                            base::JsonField("untracked_paths", &T::untracked_paths));
  }
};
KV_JSON_DECLARE(GitRestoreRequest);

// The status after the restore.
struct GitRestoreResponse {
  OperationResult result;
  GitStatusResponse status;
  std::optional<std::vector<GitCommandRecord>> commands;

  static constexpr auto JsonFields() {
    using T = GitRestoreResponse;
    return base::JsonRecord("runnerproto.GitRestoreResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("status", &T::status),
                            base::JsonField("commands", &T::commands));
  }
};
KV_JSON_DECLARE(GitRestoreResponse);

// "git/branches": the local branches.
struct GitBranchesRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;

  static constexpr auto JsonFields() {
    using T = GitBranchesRequest;
    return base::JsonRecord("runnerproto.GitBranchesRequest", base::JsonField("scope", &T::scope),
                            base::JsonField("project", &T::project),
                            base::JsonField("lease", &T::lease, base::kNullable));
  }
};
KV_JSON_DECLARE(GitBranchesRequest);

// One branch, its head and its upstream (always written, null when none).
struct GitBranch {
  std::string name;
  std::string head;
  std::optional<std::string> upstream;

  static constexpr auto JsonFields() {
    using T = GitBranch;
    return base::JsonRecord("runnerproto.GitBranch", base::JsonField("name", &T::name),
                            base::JsonField("head", &T::head),
                            base::JsonField("upstream", &T::upstream));
  }
};
KV_JSON_DECLARE(GitBranch);

// The branches and the current one (always written, null when detached or
// unborn).
struct GitBranchesResponse {
  OperationResult result;
  std::optional<std::string> current;
  std::optional<std::vector<GitBranch>> branches;
  std::optional<std::vector<GitCommandRecord>> commands;

  static constexpr auto JsonFields() {
    using T = GitBranchesResponse;
    return base::JsonRecord("runnerproto.GitBranchesResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("current", &T::current),
                            base::JsonField("branches", &T::branches),
                            base::JsonField("commands", &T::commands));
  }
};
KV_JSON_DECLARE(GitBranchesResponse);

// Areas and actions of "git/apply-hunk": an unstaged hunk is staged or
// reverted, a staged one unstaged.
inline constexpr std::string_view kGitHunkAreaUnstaged = "unstaged";
inline constexpr std::string_view kGitHunkAreaStaged = "staged";
inline constexpr std::string_view kGitHunkActionStage = "stage";
inline constexpr std::string_view kGitHunkActionRevert = "revert";
inline constexpr std::string_view kGitHunkActionUnstage = "unstage";

// "git/apply-hunk": applies one hunk the engine showed; "hunk_digest" is
// that hunk's digest, and a hunk that no longer matches is refused.
struct GitApplyHunkRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::string path;
  std::string area;
  std::string action;
  std::string hunk_header;
  std::string hunk_digest;

  static constexpr auto JsonFields() {
    using T = GitApplyHunkRequest;
    return base::JsonRecord("runnerproto.GitApplyHunkRequest", base::JsonField("scope", &T::scope),
                            base::JsonField("project", &T::project),
                            base::JsonField("lease", &T::lease, base::kNullable),
                            base::JsonField("path", &T::path), base::JsonField("area", &T::area),
                            base::JsonField("action", &T::action),
                            base::JsonField("hunk_header", &T::hunk_header),
                            base::JsonField("hunk_digest", &T::hunk_digest));
  }
};
KV_JSON_DECLARE(GitApplyHunkRequest);

// The status after applying the hunk.
struct GitApplyHunkResponse {
  OperationResult result;
  GitStatusResponse status;
  std::optional<std::vector<GitCommandRecord>> commands;

  static constexpr auto JsonFields() {
    using T = GitApplyHunkResponse;
    return base::JsonRecord("runnerproto.GitApplyHunkResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("status", &T::status),
                            base::JsonField("commands", &T::commands));
  }
};
KV_JSON_DECLARE(GitApplyHunkResponse);

}  // namespace kelvara::runnerproto
