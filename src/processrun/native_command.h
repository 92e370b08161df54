// The native launcher's command runner: runs the native program in the
// foreground and keeps its observation records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/child_process.h"
#include "processrun/command.h"

namespace kelvara::processrun {

// `env` (empty: the runner's own) filtered as a base list: neither the
// runner's private variables nor any native-launcher variable survive.
std::vector<std::string> NativeChildEnvironment(const std::vector<std::string>& env);

// What RunNativeCommand ends with: the child's final state (absent when it
// never ran to an end) and an error.
struct NativeRunResult {
  std::optional<platform::ExitStatus> state;
  std::optional<base::Error> error;
};

// Runs an unstarted command (absolute executable; its standard error
// passes to the command's own stderr_stream and into the records) without a
// process tree, recording its pid, exit and standard-error tail in
// `observation_dir` (empty: no records). `on_start` gets the child's pid (0
// when the start failed). A non-zero exit is not an error; the validation
// and start errors are returned (a failed start still publishes a record
// made from its text); an `on_start` failure kills the child.
NativeRunResult RunNativeCommand(Command& cmd, std::string_view observation_dir,
                                 const std::function<base::Status(int pid)>& on_start = nullptr);

}  // namespace kelvara::processrun
