// Internal to gitidentity: running git for the service, and the careful
// edit of one configuration file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "runnerproto/operation_result.h"

namespace kelvara::gitidentity {

// "git did not answer in time": a git command outlived its deadline while
// the caller's context was still live.
const base::Error& ErrGitTimeout();

// The environment of the configuration commands: `env` without every GIT_*
// variable and LC_ALL, then GIT_CONFIG_SYSTEM and GIT_CONFIG_GLOBAL on the
// null device and LC_ALL=C.
std::vector<std::string> SetupEnvironment(const std::vector<std::string>& env);

// The combined output of one git run, and how it ended.
struct GitRun {
  std::string output;
  base::Status status;
};

// Runs git (from PATH) with `args` in `dir` (ours when empty) under
// `deadline`; when it ends the child is killed and its output waited for at
// most 1 s more.
GitRun RunGit(const base::Context& ctx, base::Duration deadline, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::string& dir);

// A private folder below the temporary folder, removed on return; a
// failed removal is only logged.
class ScratchDir {
 public:
  // A new folder named `pattern` with its "*" replaced by random characters.
  static base::Result<ScratchDir> Make(std::string_view pattern);
  ScratchDir(ScratchDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The refusal of `step`, logged as a warning: "sandbox_storage_exhausted"
// when the error is or wraps a full disk or quota, else
// "git_identity_configuration_failed" with `message`.
runnerproto::OperationResult ConfigurationFailure(std::string_view step, const base::Error& err,
                                                  std::string_view message);

// The entries one configuration file gets, in order.
struct ConfigEntry {
  std::string key;
  std::string value;
};

// What configuring a file needs besides its path.
struct ConfigureContext {
  const base::Context& ctx;
  base::Duration deadline;
  const std::vector<std::string>& git_env;
  std::function<base::Time()> now;
};

// Sets the entries in a copy of the file with git and replaces the file
// with the copy under its lock file, unless nothing changed. Errors: "git
// configuration must be a regular file", "git configuration changed during
// preparation", a lock that cannot be taken, git's and the file system's.
base::Status ConfigureFile(const ConfigureContext& c, const std::string& path,
                           const std::vector<ConfigEntry>& entries);

}  // namespace kelvara::gitidentity
