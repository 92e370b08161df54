// What the native launcher uses of the process layer: the child environment
// filter and the foreground run that keeps observation records. An
// interface so that the entry's tests can stand in for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/kelvara/stdio.h"
#include "platform/child_process.h"

namespace kelvara::cmd {

// An unstarted native command: an absolute executable, its arguments
// (argv[0] excluded), its environment and its standard streams.
struct NativeCommand {
  std::string path = {};
  std::vector<std::string> args = {};
  std::vector<std::string> env = {};
  Stdio stdio = {};
};

// Runs native programs in the foreground. Safe for concurrent use.
class NativeRunner {
 public:
  virtual ~NativeRunner() = default;
  // `env` without the runner's private and the native-launcher variables,
  // names de-duplicated.
  virtual std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env) const = 0;
  // Runs the command to its end, keeping observation records in
  // `observation_dir` (none when empty). The child's final state, nullopt
  // when it never ran to an end; a non-zero exit is not an error.
  virtual base::Result<std::optional<platform::ExitStatus>> RunNativeCommand(
      const NativeCommand& command, std::string_view observation_dir) const = 0;
};

// The process layer's native command runner: the child gets the entry's own
// descriptors when the streams are the process's, and copies otherwise.
std::shared_ptr<const NativeRunner> ProcessNativeRunner();

}  // namespace kelvara::cmd
