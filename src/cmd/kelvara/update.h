// `kelvara update`: replaces the running executable with the latest
// release, or keeps the latest release as a separate copy (--to); every
// download is checked against the release's SHA256SUMS first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cmd/kelvara/services.h"
#include "cmd/kelvara/stdio.h"
#include "platform/http_client.h"

namespace kelvara::cmd {

// Year, month and build number of a release version.
struct ReleaseTime {
  int year = 0;
  int month = 0;
  int build = 0;
  auto operator<=>(const ReleaseTime&) const = default;
};

// The parts of a version matching "YY.M.N-<7 lowercase hex>" (month 1 to
// 12, build 0 or up to 5 digits without a leading zero); nullopt otherwise.
std::optional<ReleaseTime> ReleaseTimeOf(std::string_view version);

// Whether `a` is a newer release than `b`; a version off the pattern is
// older than any release.
bool ReleaseNewer(std::string_view a, std::string_view b);

// "kelvara-<os>-<arch>" (".exe" on Windows).
std::string ReleaseAssetName();

// On Windows ".exe" is added unless the path ends in it; elsewhere the path
// is unchanged.
std::string KeptCopyPath(std::string_view goos, std::string_view path);

inline constexpr std::size_t kMaxReleaseText = 64 << 10;
inline constexpr std::size_t kMaxReleaseExecutable = std::size_t{256} << 20;

// GETs a release file, at most `limit` bytes of it; a CommandFailure
// "releases_unreachable" when it cannot be fetched or read.
base::Result<std::string> ReleaseFile(const base::Context& ctx, const platform::HTTPClient& client,
                                      std::string_view url, std::size_t limit);

// The latest release's version named by "<base>/current/manifest.json".
base::Result<std::string> LatestRelease(const base::Context& ctx,
                                        const platform::HTTPClient& client,
                                        std::string_view release_base);

using RenameFunc = std::function<base::Status(std::string_view from, std::string_view to)>;

// Moves `new_path` over `target`; when that fails, sets the target aside as
// "<target>.<unix nanoseconds>.old" first. Clears earlier set-aside copies.
base::Status ReplaceAside(std::string_view new_path, std::string_view target,
                          const RenameFunc& rename);

// Downloads, verifies and installs the release at `target`.
base::Status DownloadRelease(const base::Context& ctx, const platform::HTTPClient& client,
                             std::string_view release_base, std::string_view version,
                             std::string_view target, const RenameFunc& rename);

// The release version the executable at `path` reports with --version, or
// "".
std::string CopyVersion(const base::Context& ctx, std::string_view path);

// Where the releases and this executable are; the defaults are the build's.
struct UpdateConfig {
  std::string release_base;  // the release server's address + "/cli"
  std::string own_version;
  std::function<base::Result<std::string>()> executable_path;
  RenameFunc rename;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(120);
};
UpdateConfig DefaultUpdateConfig();

// A newer release's version for runner start to mention, or "" (also on
// any failure, and at once for a build off the release pattern).
std::string UpdateNotice(const base::Context& ctx, const UpdateConfig& config);

int KelvaraUpdateExit(const Words& words, const Stdio& stdio, const UpdateConfig& config);

}  // namespace kelvara::cmd
