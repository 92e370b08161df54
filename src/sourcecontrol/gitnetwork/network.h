// The only way git reaches a remote: credential-free, every command isolated
// from user and system configuration, with a private temporary folder, a
// total time ceiling and a transfer speed floor per operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/url.h"
#include "resources/workspacegit/command_recorder.h"

namespace kelvara::gitnetwork {

// The bounds of one network operation.
struct Limits {
  int64_t low_speed_bytes = 0;    // the transfer speed floor, bytes a second
  base::Duration low_speed_time;  // how long a transfer may stay below it
  base::Duration ceiling;         // all git commands of one operation together
};

// Detail of every failure that leaves this package; the error's text is
// `message` alone. Find it with base::As<gitnetwork::Error>.
class Error {
 public:
  std::string code;     // stable snake_case code
  std::string message;  // the sentence shown to the user

 private:
  friend struct ErrorAccess;
  bool transient_ = false;  // the same operation may succeed when tried again
};

// The `Error` found in the chain, unchanged; any other error becomes
// "repository operation unavailable" so no internal detail reaches a user.
base::Error SafeError(const base::Error& err);
// The code of the `Error` in the chain, else "source_unavailable".
std::string Code(const base::Error& err);

// The URL rule: https, no user information, query, fragment, opaque part or
// percent-escape, and a repository path on GitHub's or GitLab's public host.
// Refusal: "invalid_repo_url".
base::Result<base::URL> ParseTarget(std::string_view raw);
base::Status ValidateTarget(std::string_view raw);
// A branch name git and the hosts accept ("invalid_source_ref").
base::Status ValidateBranch(std::string_view branch);

// Which remotes an operation may reach and over which protocol. The
// production policy is ValidateTarget over "https"; tests admit local
// repositories through another one.
struct TargetPolicy {
  std::function<base::Status(std::string_view url)> validate;
  // The one protocol git may speak: GIT_ALLOW_PROTOCOL and
  // "protocol.<protocol>.allow=always".
  std::string protocol;
};
TargetPolicy ProductionTargetPolicy();

struct Operation;
// Applied to a new operation before its environment is built.
using Option = std::function<void(Operation&)>;
// Every git command of the operation is reported to `recorder`.
Option WithCommandRecorder(std::shared_ptr<workspacegit::CommandRecorder> recorder);

struct CloneStats {
  base::Duration duration;     // the whole clone, a retry included
  int64_t received_bytes = 0;  // pack files of the new clone; 0 after a failure
};

struct SyncResult {
  std::string head;                    // the new head; empty when there is none
  std::vector<std::string> conflicts;  // conflicting paths, each once, in order
  base::Status status;
};

class Network;
using NetworkOption = std::function<void(Network&)>;
// Replaces the production target policy (tests only).
NetworkOption WithTargetPolicy(TargetPolicy policy);

// Immutable; shared by all requests of a service without a lock. Every call
// works in a temporary folder of its own that never outlives it.
class Network {
 public:
  // A blobless clone of `url` (at `ref`, or the remote's default branch when
  // empty) into `target`, retried once after a transient failure.
  std::pair<CloneStats, base::Status> Clone(const base::Context& ctx, std::string_view url,
                                            std::string_view ref, const std::string& target) const;
  // A clone of a remote without refs whose HEAD is `branch`, unborn.
  base::Status CloneEmpty(const base::Context& ctx, std::string_view url, std::string_view branch,
                          const std::string& target) const;

  // Every branch of `url` into the working copy's "refs/remotes/origin/".
  base::Status Fetch(const base::Context& ctx, const std::string& workdir, std::string_view url,
                     const std::vector<Option>& options = {}) const;
  // The working copy's HEAD, which must be `expected_head`, to `branch`.
  base::Status Push(const base::Context& ctx, const std::string& workdir, std::string_view url,
                    std::string_view branch, std::string_view expected_head,
                    const std::vector<Option>& options = {}) const;
  // Fetches the checked-out branch, rebases onto it and pushes the result.
  SyncResult Sync(const base::Context& ctx, const std::string& workdir, std::string_view url,
                  std::string_view branch, std::string_view expected_head,
                  const std::vector<Option>& options = {}) const;
  // Pushes the branch and makes the remote branch its upstream.
  base::Status Publish(const base::Context& ctx, const std::string& workdir, std::string_view url,
                       std::string_view branch, std::string_view expected_head,
                       const std::vector<Option>& options = {}) const;

  const Limits& limits() const { return limits_; }
  const TargetPolicy& policy() const { return policy_; }

 private:
  friend Network Default(std::vector<NetworkOption> options);
  friend NetworkOption WithTargetPolicy(TargetPolicy policy);

  Limits limits_;
  TargetPolicy policy_;
};

// 1024 bytes a second for 120 s, one hour in all; the production policy
// unless an option replaces it.
Network Default(std::vector<NetworkOption> options = {});

}  // namespace kelvara::gitnetwork
