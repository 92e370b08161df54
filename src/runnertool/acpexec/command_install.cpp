/*
 * Makes the kelvara command available to a chat's agent through a symbolic link to the runner's
 * executable in the user's cache folder. ChatCommandEnvironment resolves the executable, has
 * InstallKelvaraCommand create or refresh the link, and hands the agent that folder for its path
 * together with the bridge's address. Parts set in CommandInstallSystem take the place of the
 * platform's own. A failed install is logged and yields an empty environment, so the agent goes
 * without the command.
 */
#include "runnertool/acpexec/command_install.h"

#include <utility>

#include "base/filepath.h"
#include "base/sync.h"
#include "base/unicode.h"
#include "platform/process.h"
#include "platform/user_dirs.h"

namespace kelvara::acpexec {

namespace {

platform::FileSystem& FsOf(const CommandInstallSystem& system) {
  return system.fs != nullptr ? *system.fs : platform::DefaultFileSystem();
}

base::Result<std::string> CacheDirOf(const CommandInstallSystem& system) {
  return system.cache_dir ? system.cache_dir() : platform::UserCacheDir();
}

// Installs in one process share their temporary name; taking turns keeps
// a second install from failing on the first one's link.
base::Mutex& InstallMutex() {
  static base::Mutex mu;
  return mu;
}

}  // namespace

// Resolves links because a runner started through the installed link could otherwise have that
// link pointed at itself.
base::Result<std::string> RunnerExecutablePath() {
  KV_ASSIGN_OR_RETURN(std::string path, platform::ExecutablePath());
  return platform::DefaultFileSystem().EvalSymlinks(path);
}

// Returns the folder rather than the link. The new link is made under a temporary name and renamed
// over the old one, so the command's name is not missing in between.
base::Result<std::string> InstallKelvaraCommand(std::string_view executable,
                                                const CommandInstallSystem& system) {
  auto cache = CacheDirOf(system);
  if (!cache || base::TrimSpace(*cache).empty()) {
    return base::Unexpected(
        "acpexec: no cache folder for the kelvara command: " + (cache ? std::string() : cache.error().Text()));
  }
  platform::FileSystem& fs = FsOf(system);
  const std::string folder = base::filepath::Join({*cache, "kelvara", "bin"});
  if (auto st = fs.MkdirAll(folder, 0755); !st) {
    return base::Unexpected(base::Wrap(st.error(), "acpexec: create the kelvara command folder"));
  }
  const std::string link = base::filepath::Join({folder, "kelvara"});
  base::MutexLock lock(InstallMutex());
  // An unreadable or missing link counts as outdated and is made anew.
  if (auto target = fs.ReadLink(link); target && *target == executable) return folder;

  const int pid = system.process_id != 0 ? system.process_id : platform::ProcessID();
  // Process 42 uses "kelvara.42", which keeps concurrent processes apart. A leftover of that name
  // is removed first, as Symlink would fail on it.
  const std::string temporary = link + "." + std::to_string(pid);
  (void)fs.Remove(temporary);
  if (auto st = fs.Symlink(executable, temporary); !st) {
    return base::Unexpected(base::Wrap(st.error(), "acpexec: link the kelvara command"));
  }
  if (auto st = fs.Rename(temporary, link); !st) {
    (void)fs.Remove(temporary);
    return base::Unexpected(base::Wrap(st.error(), "acpexec: install the kelvara command"));
  }
  return folder;
}

acp::CommandEnvironment ChatCommandEnvironment(const logging::Logger& logger,
                                               std::string_view chat_id,
                                               const remotemcp::Bridge* bridge,
                                               const CommandInstallSystem& system) {
  if (bridge == nullptr) return {};
  auto installed = [&system]() -> base::Result<std::string> {
    KV_ASSIGN_OR_RETURN(std::string executable,
                        system.executable ? system.executable() : RunnerExecutablePath());
    // Passes on a cache folder error as it stands, before InstallKelvaraCommand would put its own
    // text in front.
    KV_RETURN_IF_ERROR(CacheDirOf(system));
    return InstallKelvaraCommand(executable, system);
  }();
  if (!installed) {
    logger.Warn("the kelvara command is unavailable to this chat's agent",
                {{"event", "kelvara_command_unavailable"},
                 {"chat_id", std::string(chat_id)},
                 {"error", installed.error()}});
    return {};
  }
  acp::CommandEnvironment env;
  env.variables.push_back(std::string(kKelvaraToolsURLVariable) + "=" + bridge->CLIURL());
  env.path.push_back(std::move(*installed));
  env.kelvara_tools = bridge->OffersKelvaraTools();
  return env;
}

}  // namespace kelvara::acpexec
