// The shell commands an agent runs as terminals: their output, exit, kill
// and release.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "platform/child_process.h"
#include "providers/acp/command_environment.h"
#include "providers/acp/types.h"

namespace kelvara::acp {

inline constexpr int64_t kDefaultTerminalOutputMaxBytes = 1 << 20;

// Told +1 when a command is about to start, -1 when that start failed or
// the command finished; called from several tasks at once.
using WorkChangeFunc = std::function<void(int64_t delta)>;

// The shell line that runs `command` with `args`: each argument is quoted
// for the POSIX shell, so that it stays one word and runs nothing itself.
std::string TerminalCommandLine(std::string_view command,
                                const std::optional<std::vector<std::string>>& args);

// How a finished command ended, as an agent reads it: the exit code, or
// 128 + the signal number together with the signal's name.
ExitStatus TerminalExitStatus(const std::optional<platform::ExitStatus>& state);

// Each command runs as `/bin/sh -c <line>` leading a process group of its
// own; stopping a terminal stops that group. Numbers ("term_1", ...) count
// per registry and a failed start uses one up. Safe for concurrent use:
// mu_ guards the maps, the cap and the environment; each started command
// has a wait task that reaps it. Destruction kills what still runs and
// waits for those tasks.
class TerminalRegistry {
 public:
  explicit TerminalRegistry(WorkChangeFunc work_change = nullptr);
  ~TerminalRegistry();
  TerminalRegistry(const TerminalRegistry&) = delete;
  TerminalRegistry& operator=(const TerminalRegistry&) = delete;

  // Starts the command in `cwd` (a relative one taken inside `work_dir`,
  // an empty one meaning `work_dir`). "start command: %w".
  base::Result<std::string> Create(const CreateTerminalParams& params, std::string_view work_dir);
  void SetStartTime(std::string_view id, base::Time start);
  base::Result<TerminalOutputResult> GetOutput(std::string_view id) const;
  // The exit, or the context's error when it ends first.
  base::Result<TerminalWaitResult> WaitForExit(const base::Context& ctx, std::string_view id) const;
  // SIGTERM to the group, then SIGKILL when it is not done 3 s later.
  base::Status Kill(std::string_view id);
  // Forgets the terminal and stops its command as Kill does.
  base::Status Release(std::string_view id);
  // SIGKILL to every registered terminal's group, without grace; forgets
  // them all.
  void KillAll();
  // Commands started and not yet reaped, ascending.
  std::vector<int> RunningPIDs() const;
  // The command line and start time; both empty for an unknown id.
  std::pair<std::string, base::Time> GetCommandInfo(std::string_view id) const;
  void SetEnvironment(CommandEnvironment environment);
  // 0 or less: the default cap.
  void SetOutputMaxBytes(int64_t max_bytes);
  // Commands started and not yet finished.
  int64_t Work() const { return work_.load(); }

  // The grace between SIGTERM and SIGKILL; for tests only.
  void SetKillGraceForTesting(std::chrono::nanoseconds grace) { kill_grace_ = grace; }

 private:
  struct Terminal;
  using TerminalPtr = std::shared_ptr<Terminal>;

  base::Result<TerminalPtr> Find(std::string_view id) const;
  base::Status Stop(const TerminalPtr& terminal) const;
  void Reap(TerminalPtr terminal);
  void ChangeWork(int64_t delta);

  const WorkChangeFunc work_change_;
  std::atomic<int64_t> work_{0};
  std::atomic<int64_t> next_id_{0};
  std::chrono::nanoseconds kill_grace_ = std::chrono::seconds(3);

  mutable base::SharedMutex mu_;
  std::map<std::string, TerminalPtr, std::less<>> terminals_ KV_GUARDED_BY(mu_);
  std::set<int> running_ KV_GUARDED_BY(mu_);
  int64_t output_max_bytes_ KV_GUARDED_BY(mu_) = 0;
  CommandEnvironment environment_ KV_GUARDED_BY(mu_);

  base::TaskGroup waits_;
};

}  // namespace kelvara::acp
