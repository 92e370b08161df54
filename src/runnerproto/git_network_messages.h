// Requests and responses of the git methods that reach a remote:
// "git/fetch", "git/push", "git/sync" and "git/publish".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runnerproto/capability_lease.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/git_messages.h"
#include "runnerproto/git_mutation_messages.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/project_ref.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodGitFetch = "git/fetch";
inline constexpr std::string_view kMethodGitPush = "git/push";
inline constexpr std::string_view kMethodGitSync = "git/sync";
inline constexpr std::string_view kMethodGitPublish = "git/publish";

// What every network git request starts with: scope, project and lease,
// the repository, a nonce of the operation and the sandbox generation the
// engine addressed (the runner refuses another generation's request).
// Embedded (flattened) in each network request.
struct GitNetworkRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::string repository_url;
  std::string repository_id;
  std::string operation_nonce;
  std::string generation_id;

  static constexpr auto JsonFields() {
    using T = GitNetworkRequest;
    return base::JsonRecord("runnerproto.GitNetworkRequest", base::JsonField("scope", &T::scope),
                            base::JsonField("project", &T::project),
                            base::JsonField("lease", &T::lease, base::kNullable),
                            base::JsonField("repository_url", &T::repository_url),
                            base::JsonField("repository_id", &T::repository_id),
                            base::JsonField("operation_nonce", &T::operation_nonce),
                            base::JsonField("generation_id", &T::generation_id));
  }
};
KV_JSON_DECLARE(GitNetworkRequest);

// "git/fetch".
struct GitFetchRequest {
  GitNetworkRequest request;

  static constexpr auto JsonFields() {
    using T = GitFetchRequest;
    return base::JsonRecord("runnerproto.GitFetchRequest", base::JsonEmbedded(&T::request));
  }
};
KV_JSON_DECLARE(GitFetchRequest);

// The commands a fetch ran.
struct GitFetchResponse {
  OperationResult result;
  std::vector<GitCommandRecord> commands;

  static constexpr auto JsonFields() {
    using T = GitFetchResponse;
    return base::JsonRecord("runnerproto.GitFetchResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("commands", &T::commands, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(GitFetchResponse);

// "git/push": pushes "branch"; "expected_head" is the head the engine saw.
struct GitPushRequest {
  GitNetworkRequest request;
  std::string branch;
  std::string expected_head;

  static constexpr auto JsonFields() {
    using T = GitPushRequest;
    return base::JsonRecord("runnerproto.GitPushRequest", base::JsonEmbedded(&T::request),
                            base::JsonField("branch", &T::branch),
                            base::JsonField("expected_head", &T::expected_head));
  }
};
KV_JSON_DECLARE(GitPushRequest);

// The commands a push ran, and the branch and head it pushed.
struct GitPushResponse {
  OperationResult result;
  std::vector<GitCommandRecord> commands;
  std::string branch;
  std::string head;

  static constexpr auto JsonFields() {
    using T = GitPushResponse;
    return base::JsonRecord("runnerproto.GitPushResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("commands", &T::commands, base::kOmitEmpty),
                            base::JsonField("branch", &T::branch, base::kOmitEmpty),
                            base::JsonField("head", &T::head, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(GitPushResponse);

// "git/sync": brings "branch" up to date with its remote; "expected_head"
// is the head the engine saw.
struct GitSyncRequest {
  GitNetworkRequest request;
  std::string branch;
  std::string expected_head;

  static constexpr auto JsonFields() {
    using T = GitSyncRequest;
    return base::JsonRecord("runnerproto.GitSyncRequest", base::JsonEmbedded(&T::request),
                            base::JsonField("branch", &T::branch),
                            base::JsonField("expected_head", &T::expected_head));
  }
};
KV_JSON_DECLARE(GitSyncRequest);

// The status after the sync, the new head and the files it changed.
struct GitSyncResponse {
  OperationResult result;
  GitStatusResponse status;
  std::string head;
  std::vector<std::string> paths;
  std::optional<std::vector<GitCommandRecord>> commands;

  static constexpr auto JsonFields() {
    using T = GitSyncResponse;
    return base::JsonRecord("runnerproto.GitSyncResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("status", &T::status),
                            base::JsonField("head", &T::head),
                            base::JsonField("paths", &T::paths, base::kOmitEmpty),
                            base::JsonField("commands", &T::commands));
  }
};
KV_JSON_DECLARE(GitSyncResponse);

// "git/publish": publishes "branch" to the remote; "expected_head" is the
// head the engine saw.
struct GitPublishRequest {
  GitNetworkRequest request;
  std::string branch;
  std::string expected_head;

  static constexpr auto JsonFields() {
    using T = GitPublishRequest;
    return base::JsonRecord("runnerproto.GitPublishRequest", base::JsonEmbedded(&T::request),
                            base::JsonField("branch", &T::branch),
                            base::JsonField("expected_head", &T::expected_head));
  }
};
KV_JSON_DECLARE(GitPublishRequest);

// The status after publishing.
struct GitPublishResponse {
  OperationResult result;
  GitStatusResponse status;
  std::optional<std::vector<GitCommandRecord>> commands;

  static constexpr auto JsonFields() {
    using T = GitPublishResponse;
    return base::JsonRecord("runnerproto.GitPublishResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("status", &T::status),
                            base::JsonField("commands", &T::commands));
  }
};
KV_JSON_DECLARE(GitPublishResponse);

}  // namespace kelvara::runnerproto
