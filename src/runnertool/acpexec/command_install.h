// The in-chat command: a link named "kelvara" to the runner's own
// executable in the user cache's "kelvara/bin", and the environment that
// gives a chat's agent that folder and the address of its bridge's command
// routes (KELVARA_TOOLS_URL).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/logger.h"
#include "platform/file_system.h"
#include "providers/acp/command_environment.h"
#include "runnertool/remotemcp/bridge.h"

namespace kelvara::acpexec {

inline constexpr std::string_view kKelvaraToolsURLVariable = "KELVARA_TOOLS_URL";

// Where the install looks and writes; the defaults are the process's own.
struct CommandInstallSystem {
  platform::FileSystem* fs = nullptr;  // nullptr: the real file system
  // The user cache folder; empty: platform::UserCacheDir().
  std::function<base::Result<std::string>()> cache_dir;
  // The running executable with its links resolved; empty: the process's.
  std::function<base::Result<std::string>()> executable;
  int process_id = 0;  // 0: this process's id
};

// The running executable's path with symbolic links resolved.
base::Result<std::string> RunnerExecutablePath();

// Places the link (kept when it already points at `executable`) and
// returns the command folder. Safe to call repeatedly and concurrently.
base::Result<std::string> InstallKelvaraCommand(std::string_view executable,
                                                const CommandInstallSystem& system = {});

// The in-chat command environment of a chat with `bridge`; empty without a
// bridge or when the install fails (logged as a warning, never an error).
acp::CommandEnvironment ChatCommandEnvironment(const logging::Logger& logger,
                                               std::string_view chat_id,
                                               const remotemcp::Bridge* bridge,
                                               const CommandInstallSystem& system = {});

}  // namespace kelvara::acpexec
