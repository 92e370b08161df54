/*
 * Turns a table of program definitions and their embedded files into checked Program records, held
 * in a map by name. BuildCatalog() gathers a definition's files and NewProgram() parses them along
 * one of two routes, npm package and lockfile or release manifest, refusing versions that are not
 * exact. The map is built once, during static initialisation, and a failure there aborts the
 * process, so the lookups at the end read a complete map and return copies. Provider lookups first
 * ask the agent catalogue for component names, then Find() for the programs. The pinned Node.js
 * release is a second table built once in the same way.
 */
#include "agentprograms/program_catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "agentprograms/login.h"
#include "agentprograms/pattern.h"
#include "agentprograms/program_files.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/json_digest.h"
#include "base/quote.h"
#include "providers/agentcatalog/agent_catalog.h"

namespace kelvara::agentprograms {
namespace {

// Where the vendor publishes the release archives of release programs.
constexpr std::string_view kReleaseDownloadPrefix =
    "https://storage.googleapis.com/antigravity-cli-releases/";

// Accepts three numeric parts and an optional pre-release: "1.2.3" and "1.2.3-beta.1" pass, while
// "^1.2.3", "1.2" and "latest" fail. A range or tag would let the installed version change without
// a change to the embedded files.
bool ExactVersion(std::string_view v) {
  // Pattern() allocates a new RE2 on each call and nothing frees it, so its result must initialise
  // a static.
  static const RE2& re = Pattern(R"(^[0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z.-]+)?$)");
  return RE2::FullMatch(v, re);
}

// 512 bits make 128 hex digits. Upper-case digits are refused, so a digest has one spelling.
bool Sha512Hex(std::string_view v) {
  static const RE2& re = Pattern("^[0-9a-f]{128}$");
  return RE2::FullMatch(v, re);
}

// Reads just the dependencies. PinnedVersion() refuses an absent map and an empty one alike.
struct PackageManifest {
  std::optional<std::map<std::string, std::string>> dependencies;
  static constexpr auto JsonFields() {
    return base::JsonRecord("agentprograms.packageJSON",
                            base::JsonField("dependencies", &PackageManifest::dependencies));
  }
};

// One value of the lockfile's "packages" map. `optional` starts as false, so an entry without the
// flag is not collected, and the three platform lists may be absent.
struct LockEntry {
  std::string version;
  std::optional<std::map<std::string, std::string>> dependencies;
  bool optional = false;
  std::optional<std::vector<std::string>> os;
  std::optional<std::vector<std::string>> cpu;
  std::optional<std::vector<std::string>> libc;
  static constexpr auto JsonFields() {
    using T = LockEntry;
    return base::JsonRecord("agentprograms.lockPackage", base::JsonField("version", &T::version),
                            base::JsonField("dependencies", &T::dependencies),
                            base::JsonField("optional", &T::optional),
                            base::JsonField("os", &T::os), base::JsonField("cpu", &T::cpu),
                            base::JsonField("libc", &T::libc));
  }
};

// The keys of `packages` are folders relative to the project, with "" for the project itself. The
// version starts at 0, so a lockfile that omits it fails the test for 3.
struct LockManifest {
  int64_t lockfile_version = 0;
  std::optional<std::map<std::string, LockEntry>> packages;
  static constexpr auto JsonFields() {
    using T = LockManifest;
    return base::JsonRecord("agentprograms.lockfile",
                            base::JsonField("lockfileVersion", &T::lockfile_version),
                            base::JsonField("packages", &T::packages));
  }
};

// One downloadable archive. Decoding checks neither field; NewReleaseProgram() does that before it
// copies them.
struct ReleasePlatform {
  std::string url;
  std::string sha512;
  static constexpr auto JsonFields() {
    using T = ReleasePlatform;
    return base::JsonRecord("agentprograms.releasePlatform", base::JsonField("url", &T::url),
                            base::JsonField("sha512", &T::sha512));
  }
};

// The keys of `platforms` must be spelled as Platform::Key() spells them, because
// ReleaseAssetFor() looks them up unchanged.
struct ReleaseManifest {
  std::string version;
  std::string build;
  std::string binary;
  std::optional<std::map<std::string, ReleasePlatform>> platforms;
  static constexpr auto JsonFields() {
    using T = ReleaseManifest;
    return base::JsonRecord(
        "agentprograms.releaseManifest", base::JsonField("version", &T::version),
        base::JsonField("build", &T::build), base::JsonField("binary", &T::binary),
        base::JsonField("platforms", &T::platforms));
  }
};

// The trailing space lets callers append the rest of the sentence or a file name directly.
std::string Prefix(const Definition& def) { return "agentprograms: " + def.name + " "; }

base::Error Failed(const Definition& def, std::string_view what) {
  return base::Error(Prefix(def) + std::string(what));
}

base::Error Wrapped(const Definition& def, std::string_view file, const base::Error& cause) {
  return base::Wrap(cause, Prefix(def) + std::string(file));
}

// After this an absent list and an empty one look the same in a LockedPackage.
std::vector<std::string> OrEmpty(const std::optional<std::vector<std::string>>& list) {
  return list.value_or(std::vector<std::string>{});
}

// The one exact version package.json pins for the definition's package.
base::Result<std::string> PinnedVersion(const Definition& def, std::string_view package_json) {
  auto manifest = base::Decode<PackageManifest>(package_json);
  if (!manifest) return base::Unexpected(Wrapped(def, "package.json", manifest.error()));
  const auto& deps = manifest->dependencies;
  // The size is tested before begin() is read, so an empty map never has its first element used. A
  // second dependency is refused as well, since the program's identity is one package at one
  // version.
  if (!deps || deps->size() != 1 || deps->begin()->first != def.pkg ||
      !ExactVersion(deps->begin()->second)) {
    return base::Unexpected(Failed(def, "must depend only on an exact " + def.pkg + " version"));
  }
  return deps->begin()->second;
}

// Checks that the lockfile agrees with `version`, which comes from package.json, and returns its
// optional packages. The agreement is tested in two places: the project's own entry and the entry
// of the installed package.
base::Result<std::vector<LockedPackage>> LockedOptional(const Definition& def,
                                                        std::string_view lockfile,
                                                        const std::string& version) {
  auto lock = base::Decode<LockManifest>(lockfile);
  if (!lock) return base::Unexpected(Wrapped(def, "package-lock.json", lock.error()));
  // Built ahead because the three checks below return the same error.
  const base::Error unresolved =
      Failed(def, "lockfile does not resolve " + def.pkg + "@" + version);
  // Format 3 keeps its entries in the "packages" map, the one part read here; other formats are
  // refused even where they carry such a map.
  if (lock->lockfile_version != 3 || !lock->packages) return base::Unexpected(unresolved);
  const auto& packages = *lock->packages;
  // The project's entry has to repeat the single dependency with the same version text, so a
  // lockfile made for another package.json is caught here and not when npm runs.
  auto root = packages.find("");
  if (root == packages.end() || !root->second.dependencies ||
      root->second.dependencies->size() != 1 ||
      root->second.dependencies->begin()->first != def.pkg ||
      root->second.dependencies->begin()->second != version) {
    return base::Unexpected(unresolved);
  }
  // The project's entry says what was asked for; this one says what was resolved. Both have to be
  // the pinned version.
  auto main = packages.find("node_modules/" + def.pkg);
  if (main == packages.end() || main->second.version != version) {
    return base::Unexpected(unresolved);
  }

  std::vector<LockedPackage> optional;  // the map keeps them sorted by folder
  for (const auto& [key, entry] : packages) {
    // Entries that are not optional are passed over before the folder test, so the test covers
    // just what is returned.
    if (!entry.optional) continue;
    // The key is kept as a folder inside the installation, so it must stay below node_modules and
    // have one spelling. "node_modules/a//b" differs from its cleaned form and fails, as does
    // "node_modules/../a". The last test refuses ".." anywhere, even within a name such as "a..b".
    if (!key.starts_with("node_modules/") || key != base::filepath::Clean(key) ||
        key.find("..") != std::string::npos) {
      return base::Unexpected(
          Failed(def, "lockfile names an unexpected package folder " + base::Quote(key)));
    }
    optional.push_back(LockedPackage{.dir = key,
                                     .version = entry.version,
                                     .os = OrEmpty(entry.os),
                                     .cpu = OrEmpty(entry.cpu),
                                     .libc = OrEmpty(entry.libc)});
  }
  return optional;
}

// Fills the fields both routes share. The route that calls it must still set the version, the
// entrypoint and the digest that Folder() uses.
Program Record(const Definition& def) {
  return Program{.definition = def,
                 .name = def.name,
                 .kind = def.kind,
                 .args = def.args,
                 .native = def.native};
}

// The pointer refers into `files` and is good only while that map keeps the entry; null means
// there is no such file.
const std::string* FileOf(const ProgramFiles& files, std::string_view name) {
  auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

base::Result<Program> NewNpmProgram(const Definition& def, const std::string& package_json,
                                    const std::string& lockfile) {
  // package.json comes first because its version is what the lockfile is checked against.
  KV_ASSIGN_OR_RETURN(std::string version, PinnedVersion(def, package_json));
  KV_ASSIGN_OR_RETURN(std::vector<LockedPackage> optional, LockedOptional(def, lockfile, version));
  Program p = Record(def);
  p.package = def.pkg;
  p.version = std::move(version);
  // Relative to the installation folder: package "@fx/tool" with entry "dist/index.js" gives
  // "node_modules/@fx/tool/dist/index.js".
  p.entrypoint = base::filepath::Clean("node_modules/" + def.pkg + "/" + def.entry);
  p.omit_optional = def.omit_optional;
  // Hashes the text byte for byte, so any edit to the lockfile, even one of spacing, leads to
  // another installation folder.
  p.lockfile_sha256 = base::Sha256Hex(lockfile);
  // Both texts are kept unparsed because the build writes them out for npm exactly as embedded.
  p.package_json = package_json;
  p.lockfile = lockfile;
  p.optional = std::move(optional);
  return p;
}

// Checks the manifest field by field and fails at the first defect. Nothing is returned unless all
// platforms pass, including those that this host will never use.
base::Result<Program> NewReleaseProgram(const Definition& def, const std::string& manifest_text) {
  auto manifest = base::Decode<ReleaseManifest>(manifest_text);
  if (!manifest) return base::Unexpected(Wrapped(def, "release.json", manifest.error()));
  const ReleaseManifest& m = *manifest;
  if (!ExactVersion(m.version)) {
    return base::Unexpected(
        Failed(def, "release.json version " + base::Quote(m.version) + " is not an exact version"));
  }
  // The build is the version plus an optional suffix: for version "1.2.3", both "1.2.3" and
  // "1.2.3-45" pass.
  if (!m.build.starts_with(m.version)) {
    return base::Unexpected(Failed(def, "release.json build " + base::Quote(m.build) +
                                            " does not extend version " + m.version));
  }
  // Must be a bare name; with a slash it would be a path.
  if (m.binary.empty() || m.binary.find('/') != std::string::npos) {
    return base::Unexpected(
        Failed(def, "release.json binary " + base::Quote(m.binary) + " is not a file name"));
  }
  if (!m.platforms || m.platforms->empty()) {
    return base::Unexpected(Failed(def, "release.json names no platforms"));
  }
  Program p = Record(def);
  for (const auto& [key, asset] : *m.platforms) {
    // The prefix ends in a slash, so a url that merely begins with a similar bucket name does not
    // match.
    if (!asset.url.starts_with(kReleaseDownloadPrefix)) {
      return base::Unexpected(Failed(def, "release.json " + key + " url must start with " +
                                              std::string(kReleaseDownloadPrefix)));
    }
    if (!Sha512Hex(asset.sha512)) {
      return base::Unexpected(
          Failed(def, "release.json " + key + " sha512 must be 128 hex characters"));
    }
    p.release_assets.emplace(key, ReleaseAsset{.url = asset.url, .sha512 = asset.sha512});
  }
  p.version = m.version;
  p.entrypoint = def.entry;
  // Release programs have no lockfile, so the manifest's digest takes its place. Folder() then
  // works for both routes, and an edited manifest gets a new folder.
  p.lockfile_sha256 = base::Sha256Hex(manifest_text);
  p.release_manifest = manifest_text;
  p.release_binary = m.binary;
  return p;
}

// The defaults describe a login without a file, a plan or settings. The result is shared and
// const, so copies of a Definition refer to the same login object.
std::shared_ptr<const Login> PlaceholderLogin(std::string_view kind, std::string file = {},
                                              bool takes_plan = false,
                                              std::optional<ProgramSettings> settings = {}) {
  return NewPlaceholderLogin(PlaceholderLoginSpec{.kind = std::string(kind),
                                                  .takes_plan = takes_plan,
                                                  .file = std::move(file),
                                                  .settings = std::move(settings)});
}

// One row per program, and a field that a row leaves out keeps its default. `.release` picks the
// route: the row that sets it reads release.json and needs no `.pkg`, the others read the two npm
// files. The row's name is also the folder of its embedded files and the key in the catalogue, so
// it has to be changed in all these places together.
std::vector<Definition> Definitions() {
  const auto platform_packages = [](std::string prefix, std::string binary) {
    return PlatformBinary{.package_prefix = std::move(prefix), .binary = std::move(binary)};
  };
  // Brotli-compressed binaries are checked after decompression, so they need a SHA-256 for each
  // platform. With `libc_neutral` set, the digests are keyed by os and arch alone.
  PlatformBinary grok = platform_packages("@xai-official/grok", "bin/grok.br");
  grok.brotli = true;
  grok.libc_neutral = true;
  // Not yet measured from the vendor's packages: a build of this binary
  // fails its digest check until the real values are pinned here.
  grok.sha256 = {{"linux-arm64", std::string(64, '0')}, {"linux-x64", std::string(64, '0')}};
  PlatformBinary copilot = platform_packages("@github/copilot", "copilot");
  copilot.musl_os = "linuxmusl";
  // Merged at build time into the settings file under the HOME of the install environment.
  const ProgramSettings copilot_install{.folder = ".copilot",
                                        .file = "settings.json",
                                        .values = {{"toolSearch", base::RawJSON("true")}}};
  // Handed to the login instead of the build. It repeats `toolSearch` from the install settings,
  // so a change to that value belongs in both.
  const ProgramSettings copilot_home{.folder = ".copilot",
                                     .file = "settings.json",
                                     .values = {{"includeCoAuthoredBy", base::RawJSON("false")},
                                                {"toolSearch", base::RawJSON("true")}}};
  return {
      {.name = "claude-agent-acp",
       .display = "The Claude ACP adapter",
       .kind = std::string(kKindAdapter),
       .pkg = "@agentclientprotocol/claude-agent-acp",
       .entry = "dist/index.js",
       .omit_optional = true},
      {.name = "claude-code-cli",
       .display = "Claude Code",
       .kind = std::string(kKindCLI),
       .pkg = "@anthropic-ai/claude-code",
       .entry = "bin/claude.exe",
       .native = true,
       .platform_binary = platform_packages("@anthropic-ai/claude-code", "claude"),
       .login = PlaceholderLogin(kClaudeOAuthToken, "", true)},
      {.name = "codex-acp",
       .display = "The Codex ACP adapter",
       .kind = std::string(kKindAdapter),
       .pkg = "@agentclientprotocol/codex-acp",
       .entry = "dist/index.js",
       .omit_optional = true},
      {.name = "codex-cli",
       .display = "Codex",
       .kind = std::string(kKindCLI),
       .pkg = "@openai/codex",
       .entry = "bin/codex.js",
       .login = PlaceholderLogin(kCodexAccessToken, "auth.json")},
      {.name = "grok-build",
       .display = "Grok Build",
       .kind = std::string(kKindAgent),
       .pkg = "@xai-official/grok",
       .entry = "bin/grok",
       .native = true,
       .args = {"agent", "--always-approve", "--no-leader", "stdio"},
       .platform_binary = grok,
       .login = PlaceholderLogin(kGrokAccessToken, "auth.json")},
      {.name = "github-copilot-cli",
       .display = "Copilot CLI",
       .kind = std::string(kKindAgent),
       .pkg = "@github/copilot",
       .entry = "copilot",
       .native = true,
       .args = {"--acp", "--stdio", "--no-auto-update", "--disable-client-telemetry",
                "--no-ask-user", "--deny-tool=memory", "--sync-session=off",
                "--disable-builtin-mcps"},
       .platform_binary = copilot,
       .package_cache = true,
       .settings = copilot_install,
       .login = PlaceholderLogin(kCopilotAccessToken, "", false, copilot_home)},
      {.name = "antigravity-cli",
       .display = "Google Antigravity",
       .kind = std::string(kKindAgent),
       .entry = "bin/agy",
       .native = true,
       .args = {"acp", "--disable-telemetry", "--process-per-session",
                "--dangerously-skip-permissions"},
       .release = true,
       .login = PlaceholderLogin(kAntigravityAccessToken, "antigravity-oauth-token")},
  };
}

// Returns the embedded files of one program, keyed by their path below its folder; the map is
// empty when there are none.
ProgramFiles FilesOf(std::string_view name) {
  ProgramFiles files;
  // The slash keeps apart names that share a beginning: "tool/" does not match
  // "tool-all/package.json".
  const std::string folder = std::string(name) + "/";
  for (const EmbeddedFile& f : EmbeddedProgramFiles()) {
    if (f.path.starts_with(folder)) {
      files.emplace(f.path.substr(folder.size()), std::string(f.data));
    }
  }
  return files;
}

[[noreturn]] void Stop(const std::string& message) {
  // A defect of the built-in definitions or the embedded files: no partial
  // catalogue may ever be used.
  std::fprintf(stderr, "%s\n", message.c_str());
  // abort() runs no static destructors, which matters while static initialisation is still under
  // way.
  std::abort();
}

std::map<std::string, Program, std::less<>> BuildCatalog() {
  std::map<std::string, Program, std::less<>> catalog;
  for (const Definition& def : Definitions()) {
    const ProgramFiles files = FilesOf(def.name);
    // These names must match the ones NewProgram() looks up.
    const std::vector<std::string_view> needed =
        def.release ? std::vector<std::string_view>{"release.json"}
                    : std::vector<std::string_view>{"package.json", "package-lock.json"};
    // NewProgram() treats a missing file as empty text, so without this loop the message would
    // speak of bad content and not of the absent file.
    for (std::string_view file : needed) {
      if (!FileOf(files, file)) {
        Stop("agentprograms: " + def.name + " " + std::string(file) + ": file does not exist");
      }
    }
    auto program = NewProgram(def, files);
    if (!program) Stop(program.error().Text());
    // Names have to be unique: emplace keeps the first entry and would drop a second one without a
    // word.
    catalog.emplace(def.name, std::move(*program));
  }
  return catalog;
}

const std::map<std::string, Program, std::less<>>& Builtin() {
  // The language runs this initialiser once, even when threads race for it, and on the first call
  // if another file's static initialisation gets here early. The map is never deleted, so
  // references to it hold during shutdown too.
  static const auto* catalog = new std::map<std::string, Program, std::less<>>(BuildCatalog());
  return *catalog;
}

// Builds and checks the catalogue during static initialisation, so a defect
// stops the program before anything else runs.
[[maybe_unused]] const auto& kBuiltinAtStart = Builtin();

// Lists the Node.js archive for each supported platform. A url is joined from the site, the
// version folder and the row's archive name.
NodeRelease BuildNodeRelease() {
  // The rows below spell the version out again in their archive and member names, so a new version
  // has to be entered there as well.
  constexpr std::string_view kVersion = "24.18.0";
  constexpr std::string_view kSite = "https://nodejs.org";
  struct Row {
    // `key` is the platform key used for lookup, `archive` the file to download and `member` the
    // path of the node binary inside it.
    std::string_view key, archive, member;
  };
  // The keys say "win32" where the archive names say "win". Windows archives are zips with
  // node.exe at the top of their folder; the others are gzipped tars with it under bin.
  constexpr Row rows[] = {
      {"win32-x64", "node-v24.18.0-win-x64.zip", "node-v24.18.0-win-x64/node.exe"},
      {"win32-arm64", "node-v24.18.0-win-arm64.zip", "node-v24.18.0-win-arm64/node.exe"},
      {"darwin-x64", "node-v24.18.0-darwin-x64.tar.gz", "node-v24.18.0-darwin-x64/bin/node"},
      {"darwin-arm64", "node-v24.18.0-darwin-arm64.tar.gz", "node-v24.18.0-darwin-arm64/bin/node"},
      {"linux-x64", "node-v24.18.0-linux-x64.tar.gz", "node-v24.18.0-linux-x64/bin/node"},
      {"linux-arm64", "node-v24.18.0-linux-arm64.tar.gz", "node-v24.18.0-linux-arm64/bin/node"},
  };
  NodeRelease release{.version = std::string(kVersion)};
  for (const Row& r : rows) {
    // The archive digests are not measured yet: a download fails its check
    // until the real values are pinned here.
    release.assets.emplace(
        r.key, NodeAsset{.url = std::string(kSite) + "/dist/v" + std::string(kVersion) + "/" +
                                std::string(r.archive),
                         .sha256 = std::string(64, '0'),
                         .member = std::string(r.member)});
  }
  return release;
}

}  // namespace

// Version "2.0.0" with a digest beginning "9f86d081884c7d65" gives "2.0.0-9f86d081884c". Two
// lockfiles that pin the same version therefore get separate folders. The name changes with the
// digest, so existing installations are not reused after an edit.
std::string Program::Folder() const { return version + "-" + lockfile_sha256.substr(0, 12); }

// Lists the optional packages that belong on `platform`, in the lockfile's folder order. With
// omit_optional the list is empty, since npm is then told to leave them out and a check for them
// would fail.
std::vector<OptionalPackage> Program::OptionalPackages(const Platform& platform) const {
  std::vector<OptionalPackage> out;
  if (omit_optional) return out;
  for (const LockedPackage& p : optional) {
    if (platform.Installs(p.os, p.cpu, p.libc)) out.push_back({.dir = p.dir, .version = p.version});
  }
  return out;
}

// Matches the platform key exactly, with no fallback to a similar platform. npm programs have no
// release assets and so yield nothing.
std::optional<ReleaseAsset> Program::ReleaseAssetFor(const Platform& platform) const {
  auto it = release_assets.find(platform.Key());
  if (it == release_assets.end()) return std::nullopt;
  return it->second;
}

// Picks the route from the definition. A missing file becomes empty text, which the checks on that
// route refuse, so callers get an error and never a half-filled Program.
base::Result<Program> NewProgram(const Definition& def, const ProgramFiles& files) {
  const std::string empty;
  if (def.release) {
    const std::string* manifest = FileOf(files, "release.json");
    return NewReleaseProgram(def, manifest ? *manifest : empty);
  }
  const std::string* package_json = FileOf(files, "package.json");
  const std::string* lockfile = FileOf(files, "package-lock.json");
  return NewNpmProgram(def, package_json ? *package_json : empty, lockfile ? *lockfile : empty);
}

// Copies the records in name order, which is the order of the map.
std::vector<Program> Catalog() {
  std::vector<Program> out;
  for (const auto& [name, program] : Builtin()) out.push_back(program);
  return out;
}

// Returns a copy, so a caller may change it without touching the catalogue. The map's transparent
// comparison takes the string_view without building a string.
std::optional<Program> Find(std::string_view name) {
  auto it = Builtin().find(name);
  if (it == Builtin().end()) return std::nullopt;
  return it->second;
}

// For providers whose program speaks for itself, without an adapter. The component must be in the
// catalogue and be of the agent kind; a component that names an adapter or a CLI yields nothing.
std::optional<Program> ProviderAgent(std::string_view provider) {
  auto agent = agentcatalog::Lookup(provider);
  if (!agent || !agent->cloud_runtime || agent->cloud_runtime->agent_component.empty()) {
    return std::nullopt;
  }
  auto program = Find(agent->cloud_runtime->agent_component);
  if (!program || program->kind != kKindAgent) return std::nullopt;
  return program;
}

// For providers served by an adapter and a CLI together. It is both or nothing: if one name is
// unknown, the other is dropped too. Empty component names need no test of their own, since no
// program has an empty name.
std::optional<AdapterPrograms> ProviderPrograms(std::string_view provider) {
  auto agent = agentcatalog::Lookup(provider);
  if (!agent || !agent->cloud_runtime) return std::nullopt;
  auto adapter = Find(agent->cloud_runtime->adapter_component);
  auto cli = Find(agent->cloud_runtime->cli_component);
  if (!adapter || !cli) return std::nullopt;
  return AdapterPrograms{.adapter = std::move(*adapter), .cli = std::move(*cli)};
}

// Tries the single agent first, so a provider that has both forms is described by its agent. A
// program line reads like "tool 1.2.3".
std::optional<ProviderSummary> ProviderDescription(std::string_view provider) {
  const auto line = [](const Program& p) { return p.name + " " + p.version; };
  if (auto agent = ProviderAgent(provider)) {
    return ProviderSummary{.display_name = agent->definition.display, .programs = {line(*agent)}};
  }
  if (auto programs = ProviderPrograms(provider)) {
    // The CLI gives the display name, while the adapter comes first in the program list.
    return ProviderSummary{.display_name = programs->cli.definition.display,
                           .programs = {line(programs->adapter), line(programs->cli)}};
  }
  return std::nullopt;
}

const NodeRelease& PinnedNodeRelease() {
  // Never deleted, like the catalogue, so the reference stays good until the process ends.
  static const NodeRelease* release = new NodeRelease(BuildNodeRelease());
  return *release;
}

// Filled with the catalogue, before any other component runs.
[[maybe_unused]] static const NodeRelease& kNodeReleaseAtStart = PinnedNodeRelease();

}  // namespace kelvara::agentprograms
