/*
 * Finds or installs the Node.js and npm that installs run with, and filters the environment they
 * see. ResolveToolchain drives the work: EnsureNode takes node from PATH or sets up the pinned
 * one, then an npm on PATH is used if it answers major 10 or later, else BootstrapNPM unpacks the
 * pinned tarball. Both setups keep one order: lock, check the marker again, download, verify the
 * digest, fill a temporary folder, write the marker, rename into place. A marker that matches the
 * pinned release is what lets a later run skip the download.
 */
#include "agentprograms/toolchain.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "agentprograms/installer.h"
#include "agentprograms/installer_internal.h"
#include "base/base64.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "platform/file_system.h"
#include "processrun/child_environment.h"
#include "processrun/run.h"

namespace kelvara::agentprograms {
namespace {

using internal::ArchiveReader;
using internal::Hasher;

// 512 MiB. It bounds both the downloaded archive and the one program unpacked from it, since a
// small archive can expand to a large file.
constexpr std::size_t kNodeLimit = 512u << 20;
constexpr std::size_t kNPMLimit = 64u << 20;
constexpr std::string_view kNPMIntegrity =
    "sha512-A74XL8OxmcegZDMWPkWb5bEQppg8HdYwW3rBD2sPoS4UQHVajfaxBkqyzLeJ3wR0kZ+5xoTjItxXaF7eIXUsyw==";

// Names must be upper case here, because InstallEnvironment upper-cases an entry's name before
// looking it up. The array size must match the list too: spare slots would be empty names, and an
// entry such as "=x" would match them.
constexpr std::array<std::string_view, 27> kInstallVariables = {
    "PATH",          "HOME",          "TMPDIR",       "LANG",          "HTTP_PROXY",
    "HTTPS_PROXY",   "ALL_PROXY",     "NO_PROXY",     "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE",
    "SSL_CERT_DIR",  "TMP",           "TEMP",         "WINDIR",        "APPDATA",
    "COMSPEC",       "PATHEXT",       "HOMEPATH",     "HOMEDRIVE",     "SYSTEMROOT",
    "PROGRAMDATA",   "SYSTEMDRIVE",   "USERPROFILE",  "LOCALAPPDATA",  "PROGRAMFILES",
    "PROGRAMFILES(X86)", "PROCESSOR_ARCHITECTURE",
};

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which bytes above 0x7F are where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty pieces: "a::b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers skip the empty ones themselves.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// "node-v1/bin/node" gives "node"; a name without a slash comes back whole.
std::string Last(std::string_view slash_path) {
  const std::size_t at = slash_path.rfind('/');
  return std::string(at == std::string_view::npos ? slash_path : slash_path.substr(at + 1));
}

// The markers of the pinned Node.js and npm folders.
struct NodeMarker {
  // Compared in full with the pinned release, since the folder name carries only the start of the
  // digest.
  std::string version;
  std::string sha256;
  static constexpr auto JsonFields() {
    using T = NodeMarker;
    return base::JsonRecord("agentprograms.nodeMarker", base::JsonField("version", &T::version),
                            base::JsonField("sha256", &T::sha256));
  }
};
struct NPMMarker {
  std::string version;
  std::string integrity;
  static constexpr auto JsonFields() {
    using T = NPMMarker;
    return base::JsonRecord("agentprograms.npmMarker", base::JsonField("version", &T::version),
                            base::JsonField("integrity", &T::integrity));
  }
};

// An unreadable file and one that does not decode both give nullopt, so callers treat a damaged
// marker like a folder that was never installed, and EnsureNode or BootstrapNPM builds it anew.
template <typename M>
std::optional<M> ReadMarker(const std::string& dir) {
  auto data = platform::DefaultFileSystem().ReadFile(base::filepath::Join({dir, ".kelvara-program.json"}));
  if (!data) return std::nullopt;
  auto m = base::Decode<M>(*data, base::DecodeMode::kLenient);
  if (!m) return std::nullopt;
  return *m;
}

// Call this last, once the temporary folder holds everything else: after the rename, a matching
// marker is taken as proof of a complete install.
template <typename M>
base::Status WriteMarker(const std::string& dir, const M& marker) {
  KV_ASSIGN_OR_RETURN(std::string data, base::Encode(marker));
  return platform::DefaultFileSystem().WriteFile(base::filepath::Join({dir, ".kelvara-program.json"}),
                                                 data, 0644);
}

// The first 12 hex digits of the digest are part of the name, so the same version pinned to
// another archive gets its own folder.
std::string PinnedNodeDir(const std::string& root, const NodeRelease& release, const NodeAsset& asset) {
  return base::filepath::Join({root, ".node", release.version + "-" + asset.sha256.substr(0, 12)});
}

// Needs both a marker equal to the pinned version and digest and the program file itself, so a
// folder that lost its program is installed again.
bool PinnedNodeInstalled(const std::string& dir, const std::string& version, const NodeAsset& asset) {
  auto m = ReadMarker<NodeMarker>(dir);
  if (!m || m->version != version || m->sha256 != asset.sha256) return false;
  return internal::RegularFile(platform::DefaultFileSystem(),
                               base::filepath::Join({dir, Last(asset.member)}), false);
}

// Removes a temporary folder unless it was renamed into place.
struct TempDir {
  std::string path;
  bool kept = false;
  // A destructor cannot report a failure, so the result of the removal is dropped. The path is
  // empty or a folder from MkdirTemp, and `kept` is set only after the rename has succeeded.
  ~TempDir() {
    if (!kept && !path.empty()) (void)platform::DefaultFileSystem().RemoveAll(path);
  }
};

base::Result<std::string> ReadLimited(ArchiveReader& r, std::string_view member) {
  // Asks for one byte more than the limit; otherwise a member cut off at the limit would look the
  // same as one of exactly that size.
  KV_ASSIGN_OR_RETURN(std::string data, r.Read(kNodeLimit + 1));
  if (data.size() > kNodeLimit) return base::Unexpected(fmt::format("{} is larger than expected", member));
  return data;
}

}  // namespace

// Trailing slashes are dropped, so registry "R//" gives "R/npm/-/npm-11.16.0.tgz". An empty
// registry leaves the url empty, which BootstrapNPM reports only if it really has to download.
NPMRelease PinnedNPM(std::string_view registry) {
  NPMRelease r{std::string(kPinnedNPMVersion), "", std::string(kNPMIntegrity)};
  if (!registry.empty()) {
    std::string base(registry);
    while (base.ends_with('/')) base.pop_back();
    r.url = fmt::format("{}/npm/-/npm-{}.tgz", base, kPinnedNPMVersion);
  }
  return r;
}

std::vector<std::string> InstallEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    // The name ends at the first "=", so a value may hold more of them. An entry without "=" has
    // no name and is dropped.
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string upper = Upper(std::string_view(entry).substr(0, eq));
    const bool keep = std::ranges::find(kInstallVariables, upper) != kInstallVariables.end() ||
                      upper.starts_with("LC_") || upper.starts_with("NPM_CONFIG_");
    // The entry is kept as it was spelled; only the comparison is upper-cased. Repeated names all
    // stay, in order.
    if (keep) out.push_back(entry);
  }
  return out;
}

std::string EnvironmentValue(const std::vector<std::string>& env, std::string_view name,
                             bool ignore_case) {
  std::string value;
  const std::string want = ignore_case ? Upper(name) : std::string(name);
  for (const std::string& entry : env) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = std::string_view(entry).substr(0, eq);
    // No early return: a later entry overwrites an earlier one, so ["A=1", "A=2"] gives "2". A
    // variable set to nothing looks the same as one that is not set.
    if ((ignore_case ? Upper(key) : std::string(key)) == want) value = entry.substr(eq + 1);
  }
  return value;
}

// Folders are tried in PATH order and, within one folder, names in PATHEXT order, so an earlier
// folder wins over an earlier extension.
base::Result<std::string> LookPathOn(bool windows, std::string_view name,
                                     const std::vector<std::string>& env) {
  const std::string path = EnvironmentValue(env, "PATH", windows);
  std::vector<std::string> candidates;
  if (windows) {
    std::string pathext = EnvironmentValue(env, "PATHEXT", true);
    // An unset and an empty PATHEXT both fall back to this list; without it there would be no
    // candidates at all.
    if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
    for (const std::string& ext : Split(pathext, ';')) {
      // Each extension is trimmed and lower-cased before it is joined to the name: " .CMD" turns
      // "node" into "node.cmd".
      const std::string_view trimmed = base::TrimSpace(ext);
      if (!trimmed.empty()) candidates.push_back(std::string(name) + Lower(trimmed));
    }
  } else {
    candidates.emplace_back(name);
  }
  platform::FileSystem& fs = platform::DefaultFileSystem();
  for (const std::string& dir : Split(path, windows ? ';' : ':')) {
    // Empty and relative folders would make the result depend on the current directory.
    if (dir.empty() || !base::filepath::IsAbs(dir)) continue;
    for (const std::string& c : candidates) {
      const std::string full = base::filepath::Join({dir, c});
      // The last argument asks for an execute bit, which is demanded only under the non-Windows
      // rules.
      if (internal::RegularFile(fs, full, !windows)) return full;
    }
  }
  return base::Unexpected(fmt::format("{} is not on PATH", name));
}

int NPMMajor(std::string_view version) {
  const std::string_view head = version.substr(0, version.find('.'));
  int major = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), major);
  // Demanding that parsing stops at the end of `head` rejects "1a", where from_chars would accept
  // the 1. A number too large for int sets ec and gives 0 as well, which ResolveToolchain treats
  // as too old.
  if (ec != std::errc() || end != head.data() + head.size() || head.empty()) return 0;
  return major;
}

base::Result<std::string> SRIDigest(std::string_view integrity) {
  if (!integrity.starts_with("sha512-")) {
    return base::Unexpected(fmt::format("npm integrity {} is not sha512", base::Quote(integrity)));
  }
  // 7 is the length of "sha512-". A SHA-512 digest is 64 bytes, so text that decodes to another
  // size is refused before it can be compared with a download.
  auto digest = base::Base64StdDecode(integrity.substr(7));
  if (!digest || digest->size() != 64) {
    return base::Unexpected(fmt::format("npm integrity {} is malformed", base::Quote(integrity)));
  }
  return *digest;
}

base::Result<std::string> NodeArchiveMember(std::string_view archive, std::string_view member) {
  // The format is told from the content, by the signature that opens a zip file, and not from a
  // file name.
  const bool zip = archive.starts_with(std::string_view("PK\x03\x04", 4));
  KV_ASSIGN_OR_RETURN(std::unique_ptr<ArchiveReader> r,
                      ArchiveReader::Open(archive, zip ? ArchiveReader::Format::kZip
                                                       : ArchiveReader::Format::kTarGz));
  while (true) {
    KV_ASSIGN_OR_RETURN(std::optional<internal::ArchiveEntry> e, r->Next());
    if (!e) break;
    std::string_view name = e->name;
    if (!zip && name.starts_with("./")) name.remove_prefix(2);
    // Type '0' is a regular file. A folder or link with the wanted name is passed over, and the
    // search goes on to the entries after it.
    if (name == member && e->type == '0') return ReadLimited(*r, member);
  }
  return base::Unexpected(fmt::format("the archive holds no {}", member));
}

// Stops at the first bad entry and leaves what was already written, so callers unpack into a
// temporary folder that they discard on failure.
base::Status ExtractPackage(std::string_view tarball, const std::string& dir) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<ArchiveReader> r,
                      ArchiveReader::Open(tarball, ArchiveReader::Format::kTarGz));
  platform::FileSystem& fs = platform::DefaultFileSystem();
  while (true) {
    KV_ASSIGN_OR_RETURN(std::optional<internal::ArchiveEntry> e, r->Next());
    if (!e) return base::Ok();
    // Cleaning comes before the check, so "package/../evil" becomes "evil" and fails the prefix
    // test, while "package//lib/./a.js" becomes "package/lib/a.js" and passes. Two dots are
    // refused anywhere in the name, even in "package/a..b".
    const std::string clean = base::filepath::Clean(e->name);
    if (!clean.starts_with("package/") || clean.find("..") != std::string::npos) {
      return base::Unexpected(fmt::format("npm tarball entry {} is outside package/", base::Quote(e->name)));
    }
    const std::string target = base::filepath::Join({dir, internal::FromSlash(clean)});
    if (e->type == '5') {
      KV_RETURN_IF_ERROR(fs.MkdirAll(target, 0755));
      continue;
    }
    // Refusing links also means that no later entry can be written through a link unpacked from
    // the same tarball.
    if (e->type != '0') {
      return base::Unexpected(fmt::format("npm tarball entry {} is not a regular file", base::Quote(e->name)));
    }
    // A tarball may list a file without listing its folder first.
    KV_RETURN_IF_ERROR(fs.MkdirAll(base::filepath::Dir(target), 0755));
    // Exclusive creation makes a repeated name fail instead of overwriting the first file. The
    // mode becomes readable by everyone and writable by the owner alone, with execute bits kept:
    // 0600 gives 0644 and 0777 gives 0755.
    KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> f,
                        fs.OpenFile(target, platform::kWriteOnly | platform::kCreate | platform::kExclusive,
                                    (e->perm & 0755) | 0644));
    // Errors are collected instead of returned at once, so that the file is closed after a failed
    // read or write too, and a failure to close is reported beside the first one.
    std::vector<base::Error> errs;
    while (true) {
      auto chunk = r->Read(1 << 20);
      if (!chunk) {
        errs.push_back(chunk.error());
        break;
      }
      if (chunk->empty()) break;
      if (auto w = f->Write(*chunk); !w) {
        errs.push_back(w.error());
        break;
      }
    }
    if (auto c = f->Close(); !c) errs.push_back(c.error());
    KV_RETURN_IF_ERROR(base::JoinStatus(errs));
  }
}

base::Result<std::string> Installer::DownloadLimited(const base::Context& ctx, const std::string& url,
                                                     std::size_t limit) const {
  platform::HTTPRequest req;
  req.url = url;
  // One byte above the limit tells a body of exactly the limit from a larger one: with limit 9, a
  // 10-byte body arrives whole and is then refused by the size check.
  req.max_body_bytes = limit + 1;
  KV_ASSIGN_OR_RETURN(platform::HTTPResponse resp, http_client->Do(ctx, req));
  if (resp.status_code != 200) return base::Unexpected(fmt::format("registry answered {}", resp.status));
  if (resp.body.size() > limit) {
    return base::Unexpected(fmt::format("download is larger than the expected {} bytes", limit));
  }
  return std::move(resp.body);
}

// Only looks, without downloading or locking. A node on PATH wins whatever its version; the pinned
// one counts only if its marker matches. The PATH error is kept as the cause when neither is
// there.
base::Result<std::string> Installer::Node() const {
  auto found = LookPathOn(false, "node", environ);
  if (found) return found;
  auto asset = node_bootstrap.assets.find(platform.Key());
  if (asset != node_bootstrap.assets.end()) {
    const std::string dir = PinnedNodeDir(root, node_bootstrap, asset->second);
    if (PinnedNodeInstalled(dir, node_bootstrap.version, asset->second)) {
      return base::filepath::Join({dir, Last(asset->second.member)});
    }
  }
  return base::Unexpected(base::Wrap(found.error(), "Node.js is not available"));
}

base::Result<std::string> Installer::EnsureNode(const base::Context& ctx) {
  if (auto found = Node()) return found;
  const std::string key = platform.Key();
  auto it = node_bootstrap.assets.find(key);
  if (it == node_bootstrap.assets.end()) {
    return base::Unexpected(fmt::format("Node.js is not on PATH, and kelvara pins no Node.js for {}", key));
  }
  const NodeAsset& asset = it->second;
  // A SHA-256 digest is 32 bytes. A malformed pin is refused here, before any folder is made or
  // anything is fetched.
  auto want = internal::HexDecode(asset.sha256);
  if (!want || want->size() != 32) {
    return base::Unexpected(fmt::format("the pinned Node.js {} for {} has a malformed SHA-256",
                                        node_bootstrap.version, key));
  }
  platform::FileSystem& fs = platform::DefaultFileSystem();
  const std::string node_root = base::filepath::Join({root, ".node"});
  KV_RETURN_IF_ERROR(fs.MkdirAll(node_root, 0755));
  // The lock file lies beside the release folders and not inside one, so removing `dir` below does
  // not remove the lock.
  KV_ASSIGN_OR_RETURN(std::function<void()> unlock, LockFile(ctx, base::filepath::Join({node_root, ".lock"})));
  struct Release {
    std::function<void()> f;
    // Unlocks on each return path. `tmp` is declared later and so destroyed earlier, which means a
    // failed install is cleaned up while the lock is still held.
    ~Release() { f(); }
  } release{std::move(unlock)};

  const std::string dir = PinnedNodeDir(root, node_bootstrap, asset);
  const std::string program = base::filepath::Join({dir, Last(asset.member)});
  // Checked again because another holder may have finished the install while this call waited for
  // the lock.
  if (PinnedNodeInstalled(dir, node_bootstrap.version, asset)) return program;
  // Whatever is left here has no matching marker or no program. It has to go, as a folder cannot
  // be renamed over one that is not empty.
  KV_RETURN_IF_ERROR(fs.RemoveAll(dir));
  const std::string version = node_bootstrap.version;
  auto archive = DownloadLimited(ctx, asset.url, kNodeLimit);
  if (!archive) return base::Unexpected(base::Wrap(archive.error(), "download Node.js " + version));
  // The digest is checked before the archive is parsed, so nothing is unpacked from bytes that do
  // not match the pin.
  if (!internal::ConstantTimeEqual(internal::Digest(Hasher::Kind::kSHA256, *archive), *want)) {
    const base::Error mismatch("Node.js archive does not match its pinned SHA-256");
    return base::Unexpected(NewInstallError(
        kIntegrityFailed, "",
        "The Node.js kelvara downloaded to run agent programs did not match its pinned hash.", mismatch));
  }
  auto content = NodeArchiveMember(*archive, asset.member);
  if (!content) return base::Unexpected(base::Wrap(content.error(), "unpack Node.js " + version));
  // Made below node_root, so that the final rename stays within one folder and need not copy
  // across file systems.
  KV_ASSIGN_OR_RETURN(std::string tmp_path, fs.MkdirTemp(node_root, ".install-*"));
  TempDir tmp{tmp_path};
  KV_RETURN_IF_ERROR(fs.WriteFile(base::filepath::Join({tmp.path, Last(asset.member)}), *content, 0755));
  // A mode given at creation can be narrowed by the umask; this sets the execute bits regardless.
  KV_RETURN_IF_ERROR(fs.Chmod(base::filepath::Join({tmp.path, Last(asset.member)}), 0755));
  KV_RETURN_IF_ERROR(WriteMarker(tmp.path, NodeMarker{version, asset.sha256}));
  KV_RETURN_IF_ERROR(fs.Rename(tmp.path, dir));
  tmp.kept = true;
  logger.Info("agent_program_node_installed", {{"node_version", version}, {"node_dir", dir}});
  return program;
}

base::Result<std::string> Installer::BootstrapNPM(const base::Context& ctx) {
  // Decoded even when npm is already installed, as the folder name needs the digest. It is written
  // there in hex because base64 may contain "/".
  KV_ASSIGN_OR_RETURN(std::string digest, SRIDigest(bootstrap.integrity));
  platform::FileSystem& fs = platform::DefaultFileSystem();
  const std::string npm_root = base::filepath::Join({root, ".npm"});
  const std::string dir =
      base::filepath::Join({npm_root, bootstrap.version + "-" + internal::HexEncode(digest).substr(0, 12)});
  const std::string script = base::filepath::Join({dir, "package", "bin", "npm-cli.js"});
  auto installed = [&] {
    auto m = ReadMarker<NPMMarker>(dir);
    return m && m->version == bootstrap.version && m->integrity == bootstrap.integrity;
  };
  // This first check spares the usual case the lock; the one after LockFile catches an install
  // that finished during the wait.
  if (installed()) return script;
  KV_RETURN_IF_ERROR(fs.MkdirAll(npm_root, 0755));
  KV_ASSIGN_OR_RETURN(std::function<void()> unlock, LockFile(ctx, base::filepath::Join({npm_root, ".lock"})));
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{std::move(unlock)};
  if (installed()) return script;
  KV_RETURN_IF_ERROR(fs.RemoveAll(dir));
  const std::string prefix = "download npm " + bootstrap.version;
  // Tested only now, so an npm that is already installed works without a registry.
  if (bootstrap.url.empty()) {
    return base::Unexpected(base::Wrap(base::Error("no npm registry is configured"), prefix));
  }
  auto tarball = DownloadLimited(ctx, bootstrap.url, kNPMLimit);
  if (!tarball) return base::Unexpected(base::Wrap(tarball.error(), prefix));
  if (!internal::ConstantTimeEqual(internal::Digest(Hasher::Kind::kSHA512, *tarball), digest)) {
    const base::Error mismatch("npm tarball does not match its pinned integrity");
    return base::Unexpected(NewInstallError(
        kIntegrityFailed, "",
        "The npm kelvara downloaded to install agent programs did not match its pinned hash.", mismatch));
  }
  KV_ASSIGN_OR_RETURN(std::string tmp_path, fs.MkdirTemp(npm_root, ".install-*"));
  TempDir tmp{tmp_path};
  if (auto unpacked = ExtractPackage(*tarball, tmp.path); !unpacked) {
    return base::Unexpected(base::Wrap(unpacked.error(), "unpack npm " + bootstrap.version));
  }
  KV_RETURN_IF_ERROR(WriteMarker(tmp.path, NPMMarker{bootstrap.version, bootstrap.integrity}));
  KV_RETURN_IF_ERROR(fs.Rename(tmp.path, dir));
  tmp.kept = true;
  logger.Info("agent_program_npm_bootstrapped", {{"npm_version", bootstrap.version}, {"npm_dir", dir}});
  return script;
}

// `npm` must not be empty: its first item is the program and the rest go before "--version", so
// {node, script} runs "node script --version". Output collected before a failure is returned along
// with the error.
std::pair<std::string, std::optional<base::Error>> Installer::NPMVersion(
    const base::Context& ctx, const std::vector<std::string>& npm) const {
  std::string out;
  std::vector<std::string> args(npm.begin() + 1, npm.end());
  args.emplace_back("--version");
  auto status = processrun::Run(
      ctx,
      [&](std::string_view chunk) {
        out.append(chunk);
        return base::Ok();
      },
      nullptr, false, npm.front(), std::move(args), "", processrun::ChildEnvironment(environ));
  std::optional<base::Error> err;
  if (!status) err = status.error();
  return {std::string(base::TrimSpace(out)), err};
}

base::Result<Toolchain> Installer::ResolveToolchain(const base::Context& ctx) {
  // Held through downloads and version checks, so concurrent callers wait for one result instead
  // of each installing.
  base::MutexLock lock(toolchain_mu_);
  if (toolchain_) return *toolchain_;
  KV_ASSIGN_OR_RETURN(std::string node, EnsureNode(ctx));
  Toolchain tc{node, {}, ""};
  if (auto npm = LookPathOn(false, "npm", environ)) {
    auto [version, err] = NPMVersion(ctx, {*npm});
    // An npm that fails to run, is older than 10 or answers no number leaves tc.npm empty, which
    // selects the pinned one below.
    if (!err && NPMMajor(version) >= 10) tc = {node, {*npm}, version};
  }
  if (tc.npm.empty()) {
    KV_ASSIGN_OR_RETURN(std::string script, BootstrapNPM(ctx));
    std::vector<std::string> npm{node, script};
    auto [version, err] = NPMVersion(ctx, npm);
    // The pinned npm must answer exactly its own version, not just a recent enough one. What it
    // printed joins the causes, so the message shows the wrong answer.
    if (err || version != bootstrap.version) {
      std::vector<base::Error> causes;
      if (err) causes.push_back(*err);
      causes.emplace_back(version);
      const base::Error joined = base::Join(causes);
      return base::Unexpected(base::Error::Wrapped(
          fmt::format("the pinned npm {} does not run: {}", bootstrap.version, joined.Text()), {joined}));
    }
    tc = {node, npm, version};
  }
  // Reached only on success, so after a failure the next call tries everything again.
  toolchain_ = tc;
  return tc;
}

}  // namespace kelvara::agentprograms
