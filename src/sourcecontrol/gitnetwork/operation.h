// Inside the network layer: one isolated operation, its command runner and
// the classification of failures. Not for use outside this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "sourcecontrol/gitnetwork/network.h"

namespace kelvara::gitnetwork {

struct ErrorAccess {
  static bool Transient(const Error& e) { return e.transient_; }
  static base::Error Make(std::string code, std::string message, bool transient = false);
};

// The platform's null device, where git's "NUL" settings point.
inline constexpr std::string_view kNullDevice = "/dev/null";
// Git's standard error kept per command.
inline constexpr std::size_t kStderrTailBytes = 65536;

// Keeps the last `limit` bytes written to it. Thread-safe: the child's
// output is copied in by another task.
class TailWriter {
 public:
  explicit TailWriter(std::size_t limit) : limit_(limit) {}
  void Write(std::string_view chunk);
  std::string String() const;

 private:
  mutable base::Mutex mu_;
  const std::size_t limit_;
  std::string tail_ KV_GUARDED_BY(mu_);
};

// Removes the operation's folder once the last copy of the operation ends.
struct OperationFolder {
  std::string path;
  OperationFolder() = default;
  OperationFolder(const OperationFolder&) = delete;
  OperationFolder& operator=(const OperationFolder&) = delete;
  ~OperationFolder();
};

// One isolated network operation. Copies share the temporary folder.
struct Operation {
  std::shared_ptr<workspacegit::CommandRecorder> recorder;
  std::string dir;
  std::vector<std::string> env;
  Limits limits;
  std::string protocol;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<OperationFolder> folder;
  // Test seam: runs in Sync right after a rebase stopped part-way.
  std::function<void()> after_rebase_stopped;

  // The command's own arguments after git and the 34 isolation arguments.
  std::vector<std::string> CommandLine(const std::vector<std::string>& args) const;

  base::Result<std::string> RunIn(const base::Context& ctx, const std::string& workdir,
                                  const std::string& measured, bool outcome_unknown,
                                  const std::vector<std::string>& extra_env,
                                  const std::vector<std::string>& args) const;
  base::Result<std::string> Run(const base::Context& ctx, const std::string& dir_to_run,
                                const std::vector<std::string>& args) const {
    return RunIn(ctx, dir_to_run, dir_to_run, false, {}, args);
  }
  // Removes the folder now (every later copy sees it gone).
  void Close();
};

base::Result<Operation> NewOperation(const Limits& limits, const std::string& protocol,
                                     const std::vector<Option>& options);

// The Error for a failed command's output.
base::Error Classify(const base::Context& caller, const base::Context& derived, bool outcome_unknown,
                     std::string_view text, const Limits& limits);
bool ServerOrConnectionFailure(std::string_view lowered);
// The first argument that is not an option, skipping each "-c" value.
std::string Subcommand(const std::vector<std::string>& args);
// The progress phase of git's standard error, for logs.
std::string GitPhase(std::string_view stderr_text);
// Sizes of the regular files in <folder>/.git/objects/pack: all, or the
// "*.pack" ones.
int64_t ObjectBytes(const std::string& folder);
int64_t PackBytes(const std::string& folder);

base::Error RefNotFound();
// "^(?:[0-9a-f]{40}|[0-9a-f]{64})$".
bool IsCommitID(std::string_view id);

}  // namespace kelvara::gitnetwork

namespace kelvara::gitnetwork {

// An isolated operation bound to one working copy, with a scratch bare
// repository that borrows the working copy's objects.
struct RepositoryOperation {
  Operation git;
  std::string workdir;  // as the caller gave it
  std::string gitdir;   // <operation folder>/repository.git
  std::string objects;  // the working copy's object folder

  // In the scratch repository with GIT_OBJECT_DIRECTORY set.
  base::Result<std::string> Run(const base::Context& ctx, bool outcome_unknown,
                                const std::vector<std::string>& args) const;
  base::Result<std::string> RunLocal(const base::Context& ctx, const std::vector<std::string>& args) const {
    return Run(ctx, false, args);
  }
  // In the working copy itself.
  base::Result<std::string> RunWorkdir(const base::Context& ctx, const std::vector<std::string>& args) const {
    return git.Run(ctx, workdir, args);
  }

  // Whether the working copy is a partial clone.
  base::Result<bool> PrepareFetch(const base::Context& ctx) const;
  base::Status Fetch(const base::Context& ctx, std::string_view url, std::string_view refspec) const;
  base::Status Push(const base::Context& ctx, std::string_view url, std::string_view branch,
                    std::string_view commit) const;
  base::Status CheckHead(const base::Context& ctx, std::string_view branch, std::string_view expected) const;
  bool RebaseInProgress() const;
};

base::Result<RepositoryOperation> PrepareRepository(const base::Context& ctx, const std::string& workdir,
                                                    const Limits& limits, const std::string& protocol,
                                                    const std::vector<Option>& options);

}  // namespace kelvara::gitnetwork
