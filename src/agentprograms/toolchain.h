// The Node.js and npm that installs run: found on the install
// environment's PATH, or the pinned releases set up once below the
// programs root; and the variables installs may see.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agentprograms/program_catalog.h"
#include "base/error.h"

namespace kelvara::agentprograms {

// The pinned npm used when the PATH offers none of major 10 or later.
struct NPMRelease {
  std::string version;
  std::string url;        // the tarball's address; empty when no registry is configured
  std::string integrity;  // "sha512-" + standard base64 of the SHA-512
};

// A usable toolchain: the Node.js program, the npm command (one path, or
// Node.js and the pinned npm-cli.js) and the version npm answered.
struct Toolchain {
  std::string node;
  std::vector<std::string> npm;
  std::string npm_version;
};

inline constexpr std::string_view kPinnedNPMVersion = "11.16.0";
inline constexpr std::string_view kPinnedNodeVersion = "24.18.0";

// npm 11.16.0 with its tarball below `registry` (npm's registry address,
// "" when none is configured: the bootstrap then fails to download).
NPMRelease PinnedNPM(std::string_view registry);

// The entries of `env` installs may see, in order: PATH, HOME, proxies,
// certificates, temporary folders, Windows basics, LC_* and NPM_CONFIG_*
// (names compared upper-cased).
std::vector<std::string> InstallEnvironment(const std::vector<std::string>& env);

// The value of the last entry named `name` (ignoring case when asked);
// "" when none.
std::string EnvironmentValue(const std::vector<std::string>& env, std::string_view name,
                             bool ignore_case);

// Finds `name` on the PATH of `env`, skipping empty and relative folders;
// with Windows rules only name + each PATHEXT extension is tried. Fails
// with "%s is not on PATH".
base::Result<std::string> LookPathOn(bool windows, std::string_view name,
                                     const std::vector<std::string>& env);

// The major number of a version text; 0 when the part before the first "."
// is not a decimal number.
int NPMMajor(std::string_view version);

// The SHA-512 digest in an SRI text. Fails with "npm integrity %q is not
// sha512" or "npm integrity %q is malformed".
base::Result<std::string> SRIDigest(std::string_view integrity);

// The program `member` of a Node.js archive (zip, else gzip-compressed tar;
// a leading "./" of a tar name is ignored). Fails with "the archive holds
// no %s" or "%s is larger than expected".
base::Result<std::string> NodeArchiveMember(std::string_view archive, std::string_view member);

// Unpacks an npm tarball below `dir`: only regular files and folders under
// "package/".
base::Status ExtractPackage(std::string_view tarball, const std::string& dir);

}  // namespace kelvara::agentprograms
