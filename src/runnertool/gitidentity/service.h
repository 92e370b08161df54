// The managed sandbox's git identity: the name and address its commits
// carry, written as git defaults into the runner's global configuration and
// the project's repository configuration, then proved with git itself for
// author and committer, inside the project and outside any repository.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "runnerproto/git_identity_messages.h"
#include "runnerproto/operation_result.h"
#include "runnerservices/services.h"

namespace kelvara::gitidentity {

class Service;
// Applied to a new service by New, in order.
using Option = std::function<void(Service&)>;

// One Configure runs at a time per process (mu_). Every failure is answered
// in the outcome; Configure never returns an error of its own. Its records
// are warnings on the process logger.
class Service final : public runnerservices::GitIdentityService {
 public:
  base::Result<runnerproto::OperationResult> Configure(
      const base::Context& ctx, const runnerproto::RuntimeGitIdentityConfigureRequest& req) override;

  const std::string& global_path() const { return global_path_; }

 private:
  friend base::Result<std::shared_ptr<Service>> New(std::vector<Option> options);
  friend Option WithLockClock(std::function<base::Time()> now);
  friend Option WithGitDeadline(base::Duration deadline);
  Service() = default;

  runnerproto::OperationResult ConfigureLocked(const base::Context& ctx,
                                               const runnerproto::RuntimeGitIdentityConfigureRequest& req);

  base::Mutex mu_;
  std::string global_path_;
  std::function<std::vector<std::string>()> environ_;
  base::Duration deadline_;
  std::function<base::Time()> now_;  // judges the age of a lock file
};

// The service over "<home>/.gitconfig", after setting GIT_CONFIG_GLOBAL to
// that file in the process environment for every git started from then on.
// Errors: "resolve managed Git configuration home: %w", "managed Git
// configuration requires an absolute runtime home", "select managed Git
// configuration: %w".
base::Result<std::shared_ptr<Service>> New(std::vector<Option> options = {});

// Replaces the clock that decides whether a lock file is stale (tests).
Option WithLockClock(std::function<base::Time()> now);

// Replaces the 20 s each git command may take (tests).
Option WithGitDeadline(base::Duration deadline);

// Whether the name and address may become git's identity.
bool ValidIdentity(const runnerproto::GitIdentity& identity);

}  // namespace kelvara::gitidentity
