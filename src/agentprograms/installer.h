// The installer of the pinned agent programs: one folder per program and
// version below a root, a completeness check that takes no lock, installs
// serialised across tasks and processes by a lock file, and how to start
// an installed program.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentprograms/installer_platform.h"
#include "agentprograms/program_catalog.h"
#include "agentprograms/toolchain.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_raw.h"
#include "base/sync.h"
#include "logging/logger.h"
#include "platform/http_client.h"

namespace kelvara::agentprograms {

// Detail of an install failure a user may read: a stable code, the
// program's name and, as the error's text, the sentence shown. The error
// wraps its cause.
struct InstallError {
  std::string code;
  std::string program;
};

inline constexpr std::string_view kToolchainUnavailable = "runtime_software_toolchain_unavailable";
inline constexpr std::string_view kStorageFull = "runtime_software_storage_full";
inline constexpr std::string_view kIntegrityFailed = "runtime_software_integrity_failed";
inline constexpr std::string_view kInstallFailed = "runtime_software_install_failed";

// An InstallError value: `message` is the text, `cause` is wrapped.
base::Error NewInstallError(std::string_view code, std::string_view program, std::string message,
                            const base::Error& cause);

// Errors recognised by identity, also when they arrive wrapped.
const base::Error& ErrNotInstalled();          // "agent program is not installed"
const base::Error& ErrBinaryDigestMismatch();  // "the decompressed binary does not match its pinned SHA-256"
const base::Error& ErrBinaryNotPinned();       // "no pinned SHA-256 covers this platform's binary"
const base::Error& ErrReleaseDigestMismatch(); // "release archive does not match its pinned SHA-512"
const base::Error& ErrReleaseMembers();        // "release archive does not hold exactly the pinned binary"
const base::Error& ErrReleaseNotPinned();      // "release is not pinned for this platform"
const base::Error& ErrSettingsNotObject();     // "the settings file is not a JSON object"

// One installed program: its record and the folder it lives in,
// {root}/{name}/{folder}. A plain value.
struct Installation {
  Program program;
  std::string dir;

  // dir joined with the program's slash-separated entry path.
  std::string Entrypoint() const;
  // dir/package-cache when the program asks for a package cache, else "".
  std::string PackageCache() const;
};

// How to start an installation.
struct ProgramLaunch {
  std::string command;
  std::vector<std::string> args;
};

// Finds a pinned program by name; nullopt for a name the catalogue lacks.
using ProgramLookup = std::function<std::optional<Program>(std::string_view)>;

// The shared installer. Installed, Launch and Toolchain may be called from
// any task; Ensure from several tasks and processes at once (installs of one
// program wait for each other on its lock file).
class Installer {
 public:
  std::string root;
  std::vector<std::string> environ;
  NPMRelease bootstrap;
  NodeRelease node_bootstrap;
  Platform platform;
  std::shared_ptr<platform::HTTPClient> http_client;
  logging::Logger logger;
  // The catalogue the names are looked up in: the pinned programs.
  ProgramLookup catalogue;

  Installer() = default;
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Fails with "agent program %q is not pinned", or ErrNotInstalled() for an
  // absent or incomplete installation. Reads only.
  base::Result<Installation> Installed(std::string_view name) const;
  // Installs when needed and, unless the program is native, makes sure of
  // Node.js. Fails with the not-pinned error, an InstallError, or an error
  // whose chain holds ctx's end.
  base::Result<Installation> Ensure(const base::Context& ctx, std::string_view name);
  // The command and arguments that start the installation; never downloads.
  base::Result<ProgramLaunch> Launch(const Installation& installation) const;

  // The Node.js and npm of installs, resolved once (see toolchain.h).
  base::Result<Toolchain> ResolveToolchain(const base::Context& ctx);
  // A Node.js found on the install PATH or already pinned; installs nothing.
  base::Result<std::string> Node() const;
  // Node(), or the pinned Node.js installed under its lock.
  base::Result<std::string> EnsureNode(const base::Context& ctx);
  // The pinned npm's npm-cli.js, installed under its lock when needed.
  base::Result<std::string> BootstrapNPM(const base::Context& ctx);
  // The version `npm` answers (trimmed) and the run's error.
  std::pair<std::string, std::optional<base::Error>> NPMVersion(
      const base::Context& ctx, const std::vector<std::string>& npm) const;
  // GET of `url`; fails unless 200 or above `limit` bytes.
  base::Result<std::string> DownloadLimited(const base::Context& ctx, const std::string& url,
                                            std::size_t limit) const;

  // Build steps, exposed for their tests: each fills an empty folder and
  // writes the marker last.
  // The npm step returns the tail of npm's output beside its result.
  std::pair<std::string, base::Status> InstallNPM(const base::Context& ctx, const std::string& dir,
                                                  const Program& program,
                                                  const Toolchain& toolchain) const;
  base::Status InstallRelease(const base::Context& ctx, const std::string& dir,
                              const Program& program) const;
  // Merges a program's settings into the install environment's HOME.
  base::Status ApplySettings(const ProgramSettings& settings) const;

 private:
  using BuildStep = std::function<std::pair<std::string, base::Status>(const std::string& dir)>;
  base::Result<Installation> EnsureInstalled(const base::Context& ctx, std::string_view name);
  base::Result<Installation> Publish(const std::string& program_dir, const BuildStep& step,
                                     const Program& program);
  base::Status RemoveIncomplete(const std::string& program_dir, const Program& program) const;
  base::Error Failure(const base::Error& err, std::string_view output,
                      const Program& program) const;
  base::Error ToolchainFailure(const base::Context& ctx, const base::Error& err,
                               const Program& program) const;
  base::Result<Program> Lookup(std::string_view name) const;
  // The first optional package of the platform that `dir` lacks.
  std::optional<OptionalPackage> MissingPackage(const std::string& dir, const Program& p) const;

  base::Mutex toolchain_mu_;
  std::optional<Toolchain> toolchain_ KV_GUARDED_BY(toolchain_mu_);
};

// An installer on `root` with a copy of `environ`, the host platform, the
// pinned npm and Node.js, an HTTP client with a 300 s time-out, and
// `logger` (the default logger when it discards everything). Touches no
// files.
std::unique_ptr<Installer> NewInstaller(std::string root, std::vector<std::string> environ,
                                        logging::Logger logger);

// Writes the install marker ".kelvara-program.json" of `program` into
// `dir` (0644).
base::Status WriteRecord(const std::string& dir, const Program& program);

// Merges `values` into the top-level keys of a JSON settings object
// (nullopt: no file yet) and returns it compact, keys sorted, with a
// newline. Fails with ErrSettingsNotObject().
base::Result<std::string> SetSettings(const std::optional<std::string>& existing,
                                      const std::map<std::string, base::RawJSON>& values);

// Takes the one-byte exclusive install lock of `path`, polling every 50 ms
// until ctx ends (then ctx's error). Returns the unlock action.
base::Result<std::function<void()>> LockFile(const base::Context& ctx, const std::string& path);

// A display name for mid-sentence use: a leading "The " becomes "the ".
std::string MidSentence(std::string_view display);

}  // namespace kelvara::agentprograms
