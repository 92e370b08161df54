/*
 * Keeps pinned agent programs in folders below a root, installs those that are absent or
 * incomplete, and tells how to start them. A request first checks the folder without a lock; if
 * that fails it takes the program's lock file, checks again, clears leftovers, builds into a
 * temporary sibling folder and renames that to its final name. A folder counts as installed only
 * when its marker file agrees with the catalogue's record and the needed files are there. Errors
 * of the install steps become an InstallError with a code and a readable sentence, while the end
 * of the context passes through unchanged.
 */
#include "agentprograms/installer.h"

#include <fmt/format.h>

#include <chrono>

#include "agentprograms/installer_internal.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/quote.h"
#include "platform/file_system.h"

namespace kelvara::agentprograms {
namespace {

using internal::IsContextEnd;
using internal::StorageExhausted;

constexpr std::string_view kMarkerName = ".kelvara-program.json";

// The install marker's content, in wire order.
struct Marker {
  // The default 0 differs from the 1 that MarkerOf writes, so a value left unset cannot match.
  int64_t schema_version = 0;
  std::string name;
  std::string package;
  std::string version;
  std::string lockfile_sha256;
  static constexpr auto JsonFields() {
    using T = Marker;
    return base::JsonRecord("agentprograms.marker", base::JsonField("schema_version", &T::schema_version),
                            base::JsonField("name", &T::name), base::JsonField("package", &T::package),
                            base::JsonField("version", &T::version),
                            base::JsonField("lockfile_sha256", &T::lockfile_sha256));
  }
};

// The leading 1 is the schema version. Raising it makes existing folders fail MarkerMatches, so
// the next Ensure removes and rebuilds them.
Marker MarkerOf(const Program& p) { return {1, p.name, p.package, p.version, p.lockfile_sha256}; }

// A missing, unreadable or undecodable marker counts as a mismatch rather than an error, so the
// caller reinstalls instead of giving up.
bool MarkerMatches(platform::FileSystem& fs, const std::string& dir, const Program& p) {
  auto data = fs.ReadFile(base::filepath::Join({dir, kMarkerName}));
  if (!data) return false;
  auto m = base::Decode<Marker>(*data, base::DecodeMode::kLenient);
  if (!m) return false;
  const Marker want = MarkerOf(p);
  // The lockfile hash is compared besides the version, so a program pinned anew under the same
  // version still replaces its old folder.
  return m->schema_version == want.schema_version && m->name == want.name &&
         m->package == want.package && m->version == want.version &&
         m->lockfile_sha256 == want.lockfile_sha256;
}

bool Contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// The code and sentence ending of a failure; the first rule that matches wins.
std::pair<std::string_view, std::string> Classify(const base::Error& err, std::string_view output,
                                                  const Program& p, const Platform& platform) {
  // Storage comes first because a full disk can also cause the failures below: output that holds
  // both "ENOSPC" and "EINTEGRITY" is reported as a full disk. The text is searched as well
  // because npm's own errors reach this code as output, not as an errno in the chain.
  if (StorageExhausted(err) || Contains(output, "ENOSPC") || Contains(output, "EDQUOT")) {
    return {kStorageFull, " because its disk is full."};
  }
  if (base::Is(err, ErrBinaryDigestMismatch())) {
    return {kIntegrityFailed, ": a downloaded package did not match its pinned hash."};
  }
  if (base::Is(err, ErrReleaseDigestMismatch()) || base::Is(err, ErrReleaseMembers())) {
    return {kIntegrityFailed, ": the downloaded release did not match its pinned digest or contents."};
  }
  // A missing release pin gets the general install code, whereas a missing binary pin below gets
  // the integrity code.
  if (base::Is(err, ErrReleaseNotPinned())) {
    return {kInstallFailed, fmt::format(": {} has no pinned release for {}.", p.name, platform.Key())};
  }
  if (base::Is(err, ErrBinaryNotPinned())) {
    return {kIntegrityFailed, ": no pinned hash covers this platform."};
  }
  // npm reports a hash mismatch in its output, so these two phrases lead to the same sentence as
  // ErrBinaryDigestMismatch.
  if (Contains(output, "EINTEGRITY") || Contains(output, "seems to be corrupted")) {
    return {kIntegrityFailed, ": a downloaded package did not match its pinned hash."};
  }
  return {kInstallFailed, "."};
}

// The error in err's chain that carries an InstallError.
std::optional<base::Error> FindInstallError(const base::Error& err) {
  // The error itself is tested before its causes, so the outermost InstallError on a branch wins.
  if (err.DetailAs<InstallError>() != nullptr) return err;
  for (const base::Error& cause : err.Causes()) {
    if (auto found = FindInstallError(cause)) return found;
  }
  return std::nullopt;
}

}  // namespace

// Defines a function that builds its error at the first call and afterwards returns the same
// object. Recognition by identity depends on that single object; a new error with equal text would
// not do.
#define KV_SENTINEL(fn, text)              \
  const base::Error& fn() {                \
    static const base::Error err(text);    \
    return err;                            \
  }
KV_SENTINEL(ErrNotInstalled, "agent program is not installed")
KV_SENTINEL(ErrBinaryDigestMismatch, "the decompressed binary does not match its pinned SHA-256")
KV_SENTINEL(ErrBinaryNotPinned, "no pinned SHA-256 covers this platform's binary")
KV_SENTINEL(ErrReleaseDigestMismatch, "release archive does not match its pinned SHA-512")
KV_SENTINEL(ErrReleaseMembers, "release archive does not hold exactly the pinned binary")
KV_SENTINEL(ErrReleaseNotPinned, "release is not pinned for this platform")
KV_SENTINEL(ErrSettingsNotObject, "the settings file is not a JSON object")
#undef KV_SENTINEL

base::Error NewInstallError(std::string_view code, std::string_view program, std::string message,
                            const base::Error& cause) {
  // The cause stays in the chain, so base::Is and StorageExhausted can still find what lies
  // beneath the sentence.
  return base::Error::WithDetail(std::move(message),
                                 InstallError{std::string(code), std::string(program)}, {cause});
}

std::string Installation::Entrypoint() const {
  return base::filepath::Join({dir, internal::FromSlash(program.entrypoint)});
}

std::string Installation::PackageCache() const {
  if (!program.definition.package_cache) return "";
  return base::filepath::Join({dir, "package-cache"});
}

// Only the exact prefix with its space is changed: "The Foo" becomes "the Foo", while "Theo" stays
// as it is.
std::string MidSentence(std::string_view display) {
  if (display.starts_with("The ")) return "the " + std::string(display.substr(4));
  return std::string(display);
}

std::unique_ptr<Installer> NewInstaller(std::string root, std::vector<std::string> environ,
                                        logging::Logger logger) {
  auto in = std::make_unique<Installer>();
  in->root = std::move(root);
  in->environ = std::move(environ);
  // Reads the member, because the parameter `environ` has already been moved from.
  in->bootstrap = PinnedNPM(EnvironmentValue(in->environ, "NPM_CONFIG_REGISTRY", true));
  in->node_bootstrap = PinnedNodeRelease();
  in->platform = HostPlatform();
  platform::HTTPClientOptions options;
  options.timeout = std::chrono::seconds(300);
  in->http_client = std::make_shared<platform::HTTPClient>(std::move(options));
  in->logger = logger.handler() != nullptr ? std::move(logger) : logging::Default();
  in->catalogue = Find;
  return in;
}

base::Result<Program> Installer::Lookup(std::string_view name) const {
  // An empty std::function would throw when called, so an installer without a catalogue answers as
  // if the name were not pinned.
  std::optional<Program> p = catalogue ? catalogue(name) : std::nullopt;
  if (!p) return base::Unexpected(fmt::format("agent program {} is not pinned", base::Quote(name)));
  return std::move(*p);
}

// Works without the lock because Publish gives a folder its final name only after the build step
// has succeeded. Apart from an unknown name, a failed check yields ErrNotInstalled, which
// EnsureInstalled takes as the signal to install.
base::Result<Installation> Installer::Installed(std::string_view name) const {
  KV_ASSIGN_OR_RETURN(Program p, Lookup(name));
  platform::FileSystem& fs = platform::DefaultFileSystem();
  Installation in{p, base::filepath::Join({root, p.name, p.Folder()})};
  if (!MarkerMatches(fs, in.dir, p)) return base::Unexpected(ErrNotInstalled());
  // A native entry is started directly and needs an execute bit; any other entry is passed to
  // Node.js as an argument and does not.
  if (!internal::RegularFile(fs, in.Entrypoint(), p.native)) {
    return base::Unexpected(ErrNotInstalled());
  }
  if (p.definition.release && !p.ReleaseAssetFor(platform)) {
    return base::Unexpected(ErrNotInstalled());
  }
  // The marker does not record the platform, so a matching marker alone cannot show that this
  // platform's packages are there.
  if (!p.definition.release && MissingPackage(in.dir, p)) {
    return base::Unexpected(ErrNotInstalled());
  }
  return in;
}

std::optional<OptionalPackage> Installer::MissingPackage(const std::string& dir,
                                                         const Program& p) const {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  for (const OptionalPackage& o : p.OptionalPackages(platform)) {
    auto version =
        internal::PackageVersion(fs, base::filepath::Join({dir, internal::FromSlash(o.dir), "package.json"}));
    // An absent or unreadable package.json counts as missing, and so does a package of another
    // version.
    if (!version || *version != o.version) return o;
  }
  return std::nullopt;
}

// A Node.js failure leaves the installed program in place, so a later call finds it and only has
// to obtain Node.js.
base::Result<Installation> Installer::Ensure(const base::Context& ctx, std::string_view name) {
  KV_ASSIGN_OR_RETURN(Installation in, EnsureInstalled(ctx, name));
  if (in.program.native) return in;
  auto node = EnsureNode(ctx);
  if (!node) return base::Unexpected(ToolchainFailure(ctx, node.error(), in.program));
  return in;
}

base::Result<Installation> Installer::EnsureInstalled(const base::Context& ctx,
                                                      std::string_view name) {
  // An error here is dropped, including the one for an unknown name, which Lookup reports on the
  // next line.
  if (auto in = Installed(name)) return in;
  KV_ASSIGN_OR_RETURN(Program p, Lookup(name));
  platform::FileSystem& fs = platform::DefaultFileSystem();
  const std::string program_dir = base::filepath::Join({root, p.name});
  // The lock file lives in this folder, so the folder must exist before LockFile can create it.
  if (auto made = fs.MkdirAll(program_dir, 0755); !made) {
    return base::Unexpected(Failure(made.error(), "", p));
  }
  auto unlock = LockFile(ctx, base::filepath::Join({program_dir, ".lock"}));
  if (!unlock) return base::Unexpected(Failure(unlock.error(), "", p));
  // Unlocks on whichever return is taken. Publish has finished by then, including its clean-up, so
  // the temporary folder is dealt with while the lock is still held.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{std::move(*unlock)};

  // Another task or process may have finished the install during the wait. Without this second
  // check its good folder would be deleted and built again.
  if (auto in = Installed(name)) return in;
  // Must run under the lock: only then does an .install- folder found here belong to no running
  // install of this program.
  if (auto removed = RemoveIncomplete(program_dir, p); !removed) {
    return base::Unexpected(Failure(removed.error(), "", p));
  }
  // A release is installed without npm, so this branch skips the toolchain and has no npm output
  // to return.
  if (p.definition.release) {
    logger.Info("agent_program_install_started", {{"program", p.name},
                                                  {"version", p.version},
                                                  {"folder", p.Folder()},
                                                  {"release", true}});
    return Publish(program_dir, [&](const std::string& dir) {
      return std::pair<std::string, base::Status>{"", InstallRelease(ctx, dir, p)};
    }, p);
  }
  // Resolved before Publish, so a missing toolchain fails before a temporary folder is made.
  auto toolchain = ResolveToolchain(ctx);
  if (!toolchain) return base::Unexpected(ToolchainFailure(ctx, toolchain.error(), p));
  logger.Info("agent_program_install_started", {{"program", p.name},
                                                {"version", p.version},
                                                {"folder", p.Folder()},
                                                {"npm_version", toolchain->npm_version}});
  return Publish(program_dir, [&](const std::string& dir) {
    return InstallNPM(ctx, dir, p, *toolchain);
  }, p);
}

base::Status Installer::RemoveIncomplete(const std::string& program_dir, const Program& p) const {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  KV_ASSIGN_OR_RETURN(std::vector<platform::DirEntry> entries, fs.ReadDir(program_dir));
  const std::string folder = p.Folder();
  for (const platform::DirEntry& e : entries) {
    // If Folder() gives "1.2", then ".install-ab" and "1.2" are removed, while ".lock" and another
    // version's "1.1" stay. The final folder has to go because a directory cannot be renamed onto
    // one that still holds files.
    if (!e.name.starts_with(".install-") && e.name != folder) continue;
    logger.Warn("agent_program_incomplete_install_removed", {{"program", p.name}, {"folder", e.name}});
    KV_RETURN_IF_ERROR(fs.RemoveAll(base::filepath::Join({program_dir, e.name})));
  }
  return base::Ok();
}

// The temporary folder is made inside program_dir, next to its target, so that the rename need not
// copy between file systems.
base::Result<Installation> Installer::Publish(const std::string& program_dir, const BuildStep& step,
                                              const Program& p) {
  const auto started = std::chrono::steady_clock::now();
  platform::FileSystem& fs = platform::DefaultFileSystem();
  auto tmp = fs.MkdirTemp(program_dir, ".install-*");
  if (!tmp) return base::Unexpected(Failure(tmp.error(), "", p));
  bool renamed = false;
  // Holds references, so it sees the value `renamed` has when the function returns. A failed
  // removal is ignored, as RemoveIncomplete catches the leftover at the next install.
  struct Cleanup {
    platform::FileSystem& fs;
    const std::string& dir;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) (void)fs.RemoveAll(dir);
    }
  } cleanup{fs, *tmp, renamed};

  auto [output, built] = step(*tmp);
  if (!built) return base::Unexpected(Failure(built.error(), output, p));
  const std::string folder = p.Folder();
  if (auto moved = fs.Rename(*tmp, base::filepath::Join({program_dir, folder})); !moved) {
    return base::Unexpected(Failure(moved.error(), "", p));
  }
  // Set only after the rename succeeded; set earlier, a failed rename would leave the temporary
  // folder behind.
  renamed = true;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  logger.Info("agent_program_install_completed", {{"program", p.name},
                                                  {"version", p.version},
                                                  {"folder", folder},
                                                  {"duration_ms", static_cast<int64_t>(ms)}});
  // Reads the result back from disk, so a fresh install must pass the same checks as a later
  // lookup.
  return Installed(p.name);
}

base::Error Installer::Failure(const base::Error& err, std::string_view output,
                               const Program& p) const {
  // Returned unwrapped and without an error log, so callers can tell a cancelled or timed-out
  // install from a failed one.
  if (IsContextEnd(err)) return err;
  auto [code, suffix] = Classify(err, output, p, platform);
  logger.Error("agent_program_install_failed", {{"program", p.name},
                                                {"version", p.version},
                                                {"failure_code", code},
                                                {"error", err},
                                                {"npm_output", output}});
  // The suffix brings its own space or punctuation: "The Foo" with a full disk gives "The Foo
  // could not be installed in this sandbox because its disk is full."
  return NewInstallError(code, p.name,
                         fmt::format("{} could not be installed in this sandbox{}",
                                     p.definition.display, suffix),
                         err);
}

base::Error Installer::ToolchainFailure(const base::Context& ctx, const base::Error& err,
                                        const Program& p) const {
  // An InstallError from the toolchain steps may name something other than the requested program.
  // Its text, code and causes are kept and only the program name is replaced.
  if (std::optional<base::Error> own = FindInstallError(err)) {
    return base::Error::WithDetail(own->Text(),
                                   InstallError{own->DetailAs<InstallError>()->code, p.name},
                                   own->Causes());
  }
  // Failure already passes on a context end and words a full disk, so neither is reported as a
  // missing toolchain.
  if (ctx.Done() || StorageExhausted(err)) return Failure(err, "", p);
  logger.Error("agent_program_toolchain_unavailable", {{"program", p.name}, {"error", err}});
  return NewInstallError(
      kToolchainUnavailable, p.name,
      fmt::format("kelvara could not find Node.js and npm to install {} in this sandbox.",
                  MidSentence(p.definition.display)),
      err);
}

base::Result<ProgramLaunch> Installer::Launch(const Installation& in) const {
  if (in.program.native) return ProgramLaunch{in.Entrypoint(), in.program.args};
  // Looked up anew at each launch, since Node.js may have gone since Ensure ran.
  auto node = Node();
  if (!node) {
    return base::Unexpected(NewInstallError(
        kToolchainUnavailable, in.program.name,
        fmt::format("kelvara could not find Node.js to start {} in this sandbox.",
                    MidSentence(in.program.definition.display)),
        node.error()));
  }
  return ProgramLaunch{*node, {in.Entrypoint()}};
}

// Encodes the same MarkerOf value that MarkerMatches compares, so writer and check stay in step
// when a field is added to both.
base::Status WriteRecord(const std::string& dir, const Program& program) {
  KV_ASSIGN_OR_RETURN(std::string data, base::Encode(MarkerOf(program)));
  return platform::DefaultFileSystem().WriteFile(base::filepath::Join({dir, kMarkerName}), data, 0644);
}

// Keys are replaced whole, not merged in depth: {"a":{"x":1},"b":2} with a set to {"y":3} becomes
// {"a":{"y":3},"b":2}.
base::Result<std::string> SetSettings(const std::optional<std::string>& existing,
                                      const std::map<std::string, base::RawJSON>& values) {
  base::JsonValue object = base::JsonValue::Object{};
  if (existing) {
    auto parsed = base::JsonValue::Parse(*existing, base::JsonNumberMode::kText);
    // Malformed text and valid JSON such as [] get the same error, so a file that cannot be merged
    // is not silently replaced by a new object.
    if (!parsed || !parsed->IsObject()) return base::Unexpected(ErrSettingsNotObject());
    object = std::move(*parsed);
  }
  for (const auto& [key, raw] : values) {
    KV_ASSIGN_OR_RETURN(base::JsonValue v, base::JsonValue::Parse(raw.text, base::JsonNumberMode::kText));
    object.AsObject()[key] = std::move(v);
  }
  KV_ASSIGN_OR_RETURN(std::string text, object.Encode());
  return text + "\n";
}

base::Result<std::function<void()>> LockFile(const base::Context& ctx, const std::string& path) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                      platform::DefaultFileSystem().OpenFile(path, platform::kReadWrite | platform::kCreate, 0600));
  const platform::LockRange first_byte{0, 1};
  // Polls instead of blocking so that the end of ctx can stop the wait. The first attempt comes
  // before ctx is looked at, so a free lock is taken even if ctx has already ended.
  while (true) {
    auto got = file->TryLock(platform::LockMode::kExclusive, first_byte);
    if (!got) {
      (void)file->Close();
      return base::Unexpected(got.error());
    }
    if (*got) break;
    if (ctx.WaitFor(std::chrono::milliseconds(50))) {
      (void)file->Close();
      return base::Unexpected(*ctx.Err());
    }
  }
  // std::function needs a copyable callable, which a captured unique_ptr would prevent. The action
  // leaves the lock file on disk: deleting it would let a newcomer lock a new file of that name
  // while a waiter still holds the old one open.
  std::shared_ptr<platform::File> held(std::move(file));
  return std::function<void()>([held, first_byte] {
    (void)held->Unlock(first_byte);
    (void)held->Close();
  });
}

}  // namespace kelvara::agentprograms
