// Everything the entry hands work to: the agent programs, the native
// program runner, the direct-model debug log and the machine commands. The
// entry is written against this table so that each command can be plugged
// in as its component is built, and so that tests can stand in for them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/kelvara/agent_programs.h"
#include "cmd/kelvara/native_runner.h"
#include "cmd/kelvara/stdio.h"
#include "logging/logger.h"
#include "platform/http_client.h"

namespace kelvara::cmd {

using Words = std::vector<std::string>;

// The direct-model debug log of `runner serve`.
struct DebugLogService {
  // The log file's path; empty when none can be resolved.
  std::function<std::string(const LookupEnv&)> resolve_path;
  // Closes any open debug log and opens one at `path`.
  std::function<base::Status(std::string_view path)> configure;
  std::function<void()> close;
};

// The machine commands and the in-chat client, each returning its exit
// status unless said otherwise.
struct MachineCommands {
  std::function<int(const Words&, const Stdio&)> update;
  std::function<int(const Words&, const Stdio&, const LookupEnv&)> login;
  std::function<int(const Words&, const Stdio&)> skill;
  // The in-chat client: the commands address, the entry's HTTP client and
  // all the words. True when the chat's tool refused; an error when the
  // command could not run.
  std::function<base::Result<bool>(const std::string& address,
                                   const std::shared_ptr<platform::HTTPClient>& client,
                                   const Words&, const Stdio&)>
      chat;
  // `runner start` and `runner folders`, under a context that an interrupt
  // or terminate signal cancels.
  std::function<int(const base::Context&, const Words&, const Stdio&)> runner_start;
  std::function<int(const base::Context&, const Words&, const Stdio&)> runner_folders;
  // The body of `runner serve`, run inside the runner logging.
  std::function<base::Status(const logging::Logger&, const Words&, const Stdio&,
                             const LookupEnv&)>
      serve;
};

// The table the entry dispatches into; see DefaultServices().
struct Services {
  std::shared_ptr<const AgentPrograms> agent_programs;
  std::shared_ptr<const NativeRunner> native_runner;
  DebugLogService debug_log;
  MachineCommands commands;
};

// "kelvara <name> is not available in this build yet".
base::Error CommandUnavailable(std::string_view name);

// The services of this build. Commands whose components are not built yet
// say so on standard error and end with status 1 (the in-chat client: its
// error, so status 2); serve runs the runner beside the direct-model debug
// log the environment names.
Services DefaultServices();

}  // namespace kelvara::cmd
