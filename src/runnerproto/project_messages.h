// Project probing and materialisation: "project/probe",
// "project/materialize" and "project/materialization/status", with the
// digest that identifies a materialisation request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"
#include "base/time.h"
#include "runnerproto/capability_lease.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/project_ref.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodProjectProbe = "project/probe";
inline constexpr std::string_view kMethodProjectMaterialize = "project/materialize";
inline constexpr std::string_view kMethodProjectMaterializationStatus =
    "project/materialization/status";

// The "kind" of a project that is a git repository.
inline constexpr std::string_view kProjectKindGitRepo = "git_repo";

// Where a materialised project comes from.
inline constexpr std::string_view kProjectSourceGitClone = "git_clone";
inline constexpr std::string_view kProjectSourceExistingPath = "existing_path";
inline constexpr std::string_view kProjectSourceEmptyDirectory = "empty_directory";

// States of a materialisation.
inline constexpr std::string_view kMaterializationStarted = "started";
inline constexpr std::string_view kMaterializationSucceeded = "succeeded";
inline constexpr std::string_view kMaterializationFailed = "failed";

// "project/probe": what is the project's folder.
struct ProjectProbeRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;

  static constexpr auto JsonFields() {
    using T = ProjectProbeRequest;
    return base::JsonRecord("runnerproto.ProjectProbeRequest", base::JsonField("scope", &T::scope),
                            base::JsonField("project", &T::project),
                            base::JsonField("lease", &T::lease, base::kNullable));
  }
};
KV_JSON_DECLARE(ProjectProbeRequest);

// A project's folder, whether it is a git repository (with its root,
// remote and branch), and what can be done in it.
struct ProjectInfo {
  std::string workspace_project_id;
  std::string workdir;
  std::string kind;
  std::string repo_root;
  std::string remote_url;
  std::string branch;
  bool is_repo = false;
  bool can_files = false;
  bool can_git = false;
  bool can_terminal = false;

  static constexpr auto JsonFields() {
    using T = ProjectInfo;
    return base::JsonRecord(
        "runnerproto.ProjectInfo",
        base::JsonField("workspace_project_id", &T::workspace_project_id, base::kOmitEmpty),
        base::JsonField("workdir", &T::workdir), base::JsonField("kind", &T::kind),
        base::JsonField("repo_root", &T::repo_root, base::kOmitEmpty),
        base::JsonField("remote_url", &T::remote_url, base::kOmitEmpty),
        base::JsonField("branch", &T::branch, base::kOmitEmpty),
        base::JsonField("is_repo", &T::is_repo), base::JsonField("can_files", &T::can_files),
        base::JsonField("can_git", &T::can_git), base::JsonField("can_terminal", &T::can_terminal));
  }
};
KV_JSON_DECLARE(ProjectInfo);

// What "project/probe" found.
struct ProjectProbeResponse {
  OperationResult result;
  ProjectInfo project;

  static constexpr auto JsonFields() {
    using T = ProjectProbeResponse;
    return base::JsonRecord("runnerproto.ProjectProbeResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("project", &T::project));
  }
};
KV_JSON_DECLARE(ProjectProbeResponse);

// The repository state of a materialised project.
struct ProjectRepoInfo {
  bool is_repo = false;
  std::string branch;
  std::string head;

  static constexpr auto JsonFields() {
    using T = ProjectRepoInfo;
    return base::JsonRecord("runnerproto.ProjectRepoInfo", base::JsonField("is_repo", &T::is_repo),
                            base::JsonField("branch", &T::branch, base::kOmitEmpty),
                            base::JsonField("head", &T::head, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ProjectRepoInfo);

// What to materialise from: a clone of `repo_url` at `ref`, an existing
// folder, or an empty folder.
struct ProjectMaterializeSource {
  std::string kind;
  std::string repo_url;
  std::string ref;
  std::string existing_path;

  static constexpr auto JsonFields() {
    using T = ProjectMaterializeSource;
    return base::JsonRecord("runnerproto.ProjectMaterializeSource",
                            base::JsonField("kind", &T::kind),
                            base::JsonField("repo_url", &T::repo_url, base::kOmitEmpty),
                            base::JsonField("ref", &T::ref, base::kOmitEmpty),
                            base::JsonField("existing_path", &T::existing_path, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ProjectMaterializeSource);

// Where to materialise, and whether an existing folder there may be
// reused.
struct ProjectMaterializeTarget {
  std::string workdir;
  bool reuse = false;

  static constexpr auto JsonFields() {
    using T = ProjectMaterializeTarget;
    return base::JsonRecord("runnerproto.ProjectMaterializeTarget",
                            base::JsonField("workdir", &T::workdir),
                            base::JsonField("reuse", &T::reuse, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ProjectMaterializeTarget);

// "project/materialize": make the project's folder from a source. The
// target names the folder, so there is no "project" key. `request_digest`
// is ProjectMaterializationRequestDigest of the request.
struct ProjectMaterializeRequest {
  ExecutionScope scope;
  std::optional<CapabilityLease> lease;
  std::string operation_id;
  std::string request_digest;
  std::string source_fingerprint;
  std::string setup_policy_version;
  ProjectMaterializeSource source;
  ProjectMaterializeTarget target;
  std::string permission_mode;

  static constexpr auto JsonFields() {
    using T = ProjectMaterializeRequest;
    return base::JsonRecord(
        "runnerproto.ProjectMaterializeRequest", base::JsonField("scope", &T::scope),
        base::JsonField("lease", &T::lease, base::kNullable),
        base::JsonField("operation_id", &T::operation_id, base::kOmitEmpty),
        base::JsonField("request_digest", &T::request_digest, base::kOmitEmpty),
        base::JsonField("source_fingerprint", &T::source_fingerprint, base::kOmitEmpty),
        base::JsonField("setup_policy_version", &T::setup_policy_version, base::kOmitEmpty),
        base::JsonField("source", &T::source), base::JsonField("target", &T::target),
        base::JsonField("permission_mode", &T::permission_mode, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ProjectMaterializeRequest);

// The identity digest of a materialisation request: lowercase hex SHA-256
// of the compact JSON of its scope, source, target, source fingerprint and
// setup policy version (lease, operation id, request digest and permission
// mode take no part). Fails only when the encoding fails ("encode project
// materialization request identity: ...").
base::Result<std::string> ProjectMaterializationRequestDigest(
    const ProjectMaterializeRequest& request);

// The materialised project: its id and folder, its repository state, its
// probe, when it was done and what a clone took.
struct ProjectMaterializeResponse {
  OperationResult result;
  std::string workspace_project_id;
  std::string workdir;
  ProjectRepoInfo repo;
  ProjectInfo project;
  base::Time completed_at;
  WireInt64 clone_duration_ms;
  WireInt64 clone_received_bytes;

  static constexpr auto JsonFields() {
    using T = ProjectMaterializeResponse;
    return base::JsonRecord(
        "runnerproto.ProjectMaterializeResponse", base::JsonEmbedded(&T::result),
        base::JsonField("workspace_project_id", &T::workspace_project_id, base::kOmitEmpty),
        base::JsonField("workdir", &T::workdir, base::kOmitEmpty),
        base::JsonField("repo", &T::repo), base::JsonField("project", &T::project),
        base::JsonField("completed_at", &T::completed_at),
        base::JsonField("clone_duration_ms", &T::clone_duration_ms, base::kOmitEmpty),
        base::JsonField("clone_received_bytes", &T::clone_received_bytes, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ProjectMaterializeResponse);

// "project/materialization/status": what became of the materialisation
// `operation_id` with digest `request_digest`.
struct ProjectMaterializationStatusRequest {
  ExecutionScope scope;
  std::string operation_id;
  std::string request_digest;

  static constexpr auto JsonFields() {
    using T = ProjectMaterializationStatusRequest;
    return base::JsonRecord("runnerproto.ProjectMaterializationStatusRequest",
                            base::JsonField("scope", &T::scope),
                            base::JsonField("operation_id", &T::operation_id),
                            base::JsonField("request_digest", &T::request_digest));
  }
};
KV_JSON_DECLARE(ProjectMaterializationStatusRequest);

// Whether the materialisation is known, its state, why it failed, and the
// outcome once it has finished.
struct ProjectMaterializationStatusResponse {
  OperationResult result;
  std::string operation_id;
  std::string request_digest;
  bool found = false;
  std::string state;
  std::string failure_code;
  std::string failure_message;
  std::string source_fingerprint;
  std::string setup_policy_version;
  std::optional<ProjectMaterializeResponse> materialized;  // "result"

  static constexpr auto JsonFields() {
    using T = ProjectMaterializationStatusResponse;
    return base::JsonRecord(
        "runnerproto.ProjectMaterializationStatusResponse", base::JsonEmbedded(&T::result),
        base::JsonField("operation_id", &T::operation_id, base::kOmitEmpty),
        base::JsonField("request_digest", &T::request_digest, base::kOmitEmpty),
        base::JsonField("found", &T::found), base::JsonField("state", &T::state, base::kOmitEmpty),
        base::JsonField("failure_code", &T::failure_code, base::kOmitEmpty),
        base::JsonField("failure_message", &T::failure_message, base::kOmitEmpty),
        base::JsonField("source_fingerprint", &T::source_fingerprint, base::kOmitEmpty),
        base::JsonField("setup_policy_version", &T::setup_policy_version, base::kOmitEmpty),
        base::JsonField("result", &T::materialized, base::kNullable));
  }
};
KV_JSON_DECLARE(ProjectMaterializationStatusResponse);

}  // namespace kelvara::runnerproto
