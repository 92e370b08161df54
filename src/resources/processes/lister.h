// Lists the sandbox's processes grouped under the agent, terminal or runner
// that owns them, with command, start time, CPU share and memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/file_system.h"
#include "runnerproto/sandbox_processes.h"

namespace kelvara::processes {

// One owned process tree the caller knows about.
struct Root {
  std::string kind;  // "agent" or "terminal"
  std::int64_t pid = 0;
  std::string chat_id;
  std::string provider;
  std::string state;
};

// Where and how a lister samples. The defaults are the real system's.
struct ListerOptions {
  std::string proc_root = "/proc";
  std::string cgroup_root = "/sys/fs/cgroup";  // empty: no control-group limits
  std::int64_t runner_pid = 0;
  base::Duration window = base::kSecond;
  std::size_t limit = 400;
  bool supported = false;
  std::int64_t page_size = 4096;
  platform::FileSystem* fs = nullptr;  // nullptr: the real one
  std::function<double()> logical_cpus;  // empty: the machine's
  std::function<base::Time()> now;       // empty: the wall clock
  // Waits `d` or until ctx ends (then ctx's error). Empty: ctx.WaitFor.
  std::function<base::Status(const base::Context&, base::Duration)> wait;
};

// The process lister. Read-only once made: List() may run concurrently.
class Lister {
 public:
  explicit Lister(ListerOptions options);

  // An unsupported lister answers at once, reading nothing: "supported"
  // false, zero time and figures, an empty "groups" list, no error. A
  // supported one returns ctx's error when it ends first, or the scan's
  // errors ("processes: read <root>: ...", "processes: read boot time:
  // ...", "processes: read memory total: ...", ...).
  base::Result<runnerproto::SandboxProcessesListResponse> List(const base::Context& ctx,
                                                               const std::vector<Root>& roots) const;

 private:
  ListerOptions options_;
};

// The runner's lister: on this build it is unsupported (see List()).
Lister New(std::int64_t runner_pid);

}  // namespace kelvara::processes
