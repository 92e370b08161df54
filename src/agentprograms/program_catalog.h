// The pinned agent programs the runner installs itself: seven built-in
// definitions, each pinned to one exact version by package files embedded
// in the executable. The catalogue is built and checked once at start (a
// defect stops the program) and read without locking from then on;
// programs are plain values handed out as copies.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentprograms/program_platform.h"
#include "base/error.h"
#include "base/json_raw.h"

namespace kelvara::agentprograms {

class Login;

inline constexpr std::string_view kKindAdapter = "adapter";  // drives a vendor CLI over ACP
inline constexpr std::string_view kKindCLI = "cli";          // a vendor CLI driven by an adapter
inline constexpr std::string_view kKindAgent = "agent";      // speaks ACP itself

// Where a program's native binary comes from (placed by the npm build).
struct PlatformBinary {
  std::string package_prefix = {};  // npm name prefixing the platform packages
  std::string binary = {};          // slash path of the binary in a platform package
  bool brotli = false;              // stored Brotli-compressed
  bool libc_neutral = false;        // one linux package serves glibc and musl
  // Binary key to the pinned SHA-256 (lowercase hex) of the decompressed binary.
  std::map<std::string, std::string> sha256 = {};
  std::string musl_os = {};  // the vendor's word for musl Linux packages, if any
};

// A settings file the install writes; `values` maps top-level keys to raw JSON.
struct ProgramSettings {
  std::string folder = {};
  std::string file = {};
  std::map<std::string, base::RawJSON> values = {};
};

// The built-in description of one program.
struct Definition {
  std::string name = {};
  std::string display = {};
  std::string kind = {};
  std::string pkg = {};    // npm package; empty for a release program
  std::string entry = {};  // slash path of the entry file
  bool native = false;     // the entry is an executable, not a Node.js script
  bool omit_optional = false;
  std::vector<std::string> args = {};  // start the program as an ACP agent
  std::optional<PlatformBinary> platform_binary = {};
  bool package_cache = false;
  std::optional<ProgramSettings> settings = {};
  bool release = false;                     // from a pinned release archive instead of npm
  std::shared_ptr<const Login> login = {};  // placeholder sign-in, or none
};

// An optional package of a lockfile: its folder key ("node_modules/...")
// and the os/cpu/libc lists as the lockfile gives them.
struct LockedPackage {
  std::string dir = {};
  std::string version = {};
  std::vector<std::string> os = {};
  std::vector<std::string> cpu = {};
  std::vector<std::string> libc = {};
};

struct OptionalPackage {
  std::string dir = {};
  std::string version = {};
  bool operator==(const OptionalPackage&) const = default;
};

// One pinned archive of a release program.
struct ReleaseAsset {
  std::string url = {};
  std::string sha512 = {};  // 128 lowercase hex digits
  bool operator==(const ReleaseAsset&) const = default;
};

// A pinned program: its definition and what its embedded files pin.
struct Program {
  Definition definition = {};
  std::string name = {};
  std::string kind = {};
  std::string package = {};     // empty for a release program
  std::string version = {};     // the exact pinned version
  std::string entrypoint = {};  // slash path inside the installation folder
  std::vector<std::string> args = {};
  bool native = false;
  bool omit_optional = false;
  std::string lockfile_sha256 = {};  // of package-lock.json (npm) or release.json

  std::string package_json = {};
  std::string lockfile = {};
  std::vector<LockedPackage> optional = {};  // sorted by dir
  std::string release_manifest = {};
  std::map<std::string, ReleaseAsset> release_assets = {};  // by platform key
  std::string release_binary = {};

  // The installation folder's name: "<version>-<first 12 of the digest>".
  std::string Folder() const;
  // The optional packages the platform installs, in folder order; none when
  // optional packages are omitted.
  std::vector<OptionalPackage> OptionalPackages(const Platform& platform) const;
  // The release archive pinned for the platform's key, if any.
  std::optional<ReleaseAsset> ReleaseAssetFor(const Platform& platform) const;
  // The pinned package.json and package-lock.json (empty for a release program).
  const std::string& PackageJSON() const { return package_json; }
  const std::string& Lockfile() const { return lockfile; }
};

// Every pinned program, sorted by name.
std::vector<Program> Catalog();
// The program of that name, if pinned.
std::optional<Program> Find(std::string_view name);

// The native ACP agent program of a provider (ID or alias, white space
// trimmed): found only when its cloud runtime names an agent component that
// is a pinned program of kind "agent".
std::optional<Program> ProviderAgent(std::string_view provider);

struct AdapterPrograms {
  Program adapter;
  Program cli;
};
// The adapter and CLI programs a provider's cloud runtime names; found only
// when both are pinned (their kinds are not checked).
std::optional<AdapterPrograms> ProviderPrograms(std::string_view provider);

struct ProviderSummary {
  std::string display_name;
  std::vector<std::string> programs;  // "<name> <version>" each
};
// The display name and pinned programs of a provider: its agent program, or
// its CLI's display name with the adapter and then the CLI.
std::optional<ProviderSummary> ProviderDescription(std::string_view provider);

// The embedded files of one program folder, by file name.
using ProgramFiles = std::map<std::string, std::string, std::less<>>;

// Builds a program from its definition and embedded files, with the
// catalogue's checks. Fails with the start-stopping message, e.g.
// "agentprograms: codex-cli must depend only on an exact @openai/codex version".
base::Result<Program> NewProgram(const Definition& def, const ProgramFiles& files);

// The pinned Node.js release: one archive per platform key (none for musl).
struct NodeAsset {
  std::string url = {};
  std::string sha256 = {};  // lowercase hex SHA-256 of the archive
  std::string member = {};  // path of the node executable inside the archive
  bool operator==(const NodeAsset&) const = default;
};
struct NodeRelease {
  std::string version = {};
  std::map<std::string, NodeAsset> assets = {};
};
const NodeRelease& PinnedNodeRelease();

}  // namespace kelvara::agentprograms
