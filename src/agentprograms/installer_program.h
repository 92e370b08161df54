// The pinned program record as the installer reads it. Stands in until the
// program catalogue's own header is merged; the field names follow it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentprograms/installer_platform.h"
#include "base/json_raw.h"

namespace kelvara::agentprograms {

struct PlatformBinary {
  std::string package_prefix;
  std::string binary;
  bool brotli = false;
  bool libc_neutral = false;
  std::map<std::string, std::string> sha256;
  std::string musl_os;
};

struct ProgramSettings {
  std::string folder;
  std::string file;
  std::map<std::string, base::RawJSON> values;
};

struct Definition {
  std::string name;
  std::string display;
  std::string kind;
  std::string pkg;
  std::string entry;
  bool native = false;
  bool omit_optional = false;
  std::vector<std::string> args;
  std::optional<PlatformBinary> platform_binary;
  bool package_cache = false;
  std::optional<ProgramSettings> settings;
  bool release = false;
};

// An empty os, cpu or libc list sets no limit, and an entry such as "!linux" rules that system
// out. Platform::Installs judges the three lists together.
struct LockedPackage {
  std::string dir;
  std::string version;
  std::vector<std::string> os;
  std::vector<std::string> cpu;
  std::vector<std::string> libc;
};

struct OptionalPackage {
  std::string dir;
  std::string version;
};

// The digest is written in hex, 128 characters for SHA-512, and is compared with the downloaded
// archive.
struct ReleaseAsset {
  std::string url;
  std::string sha512;
};

struct Program {
  Definition definition;
  std::string name;
  std::string kind;
  std::string package;
  std::string version;
  std::string entrypoint;
  std::vector<std::string> args;
  bool native = false;
  bool omit_optional = false;
  std::string lockfile_sha256;
  std::string package_json;
  std::string lockfile;
  std::vector<LockedPackage> optional;
  std::string release_manifest;
  // Keyed by Platform::Key(), for example "plan9-x64". A platform without an entry has no release
  // to install.
  std::map<std::string, ReleaseAsset> release_assets;
  std::string release_binary;

  // Version "1.2.3" with a digest of 64 "a" gives "1.2.3-aaaaaaaaaaaa". As the digest is part of
  // the name, a changed lockfile gets its own folder even at the same version.
  std::string Folder() const { return version + "-" + lockfile_sha256.substr(0, 12); }
  // The packages that must be present on this platform, in lockfile order. With omit_optional the
  // list is empty, whatever `optional` holds, so nothing is demanded of the installation.
  std::vector<OptionalPackage> OptionalPackages(const Platform& p) const {
    std::vector<OptionalPackage> out;
    if (omit_optional) return out;
    for (const LockedPackage& l : optional) {
      if (p.Installs(l.os, l.cpu, l.libc)) out.push_back({l.dir, l.version});
    }
    return out;
  }
  // Returns a copy of the entry, or nullopt when this platform has none, which an install reports
  // as having no pinned release.
  std::optional<ReleaseAsset> ReleaseAssetFor(const Platform& p) const {
    auto it = release_assets.find(p.Key());
    if (it == release_assets.end()) return std::nullopt;
    return it->second;
  }
};

// The catalogue's look-up by name; nullopt for a name it lacks.
std::optional<Program> LookupProgram(std::string_view name);

}  // namespace kelvara::agentprograms
