// The build of an npm program: `npm ci` of its pinned package files with
// scripts off, checks of what npm installed, the platform binary and the
// program's settings.
#include "agentprograms/npm_build.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include "agentprograms/installer.h"
#include "agentprograms/installer_internal.h"
#include "base/filepath.h"
#include "platform/file_system.h"
#include "processrun/child_environment.h"
#include "processrun/run.h"

namespace kelvara::agentprograms {
namespace {

using Tail = std::pair<std::string, base::Status>;

// Where the platform's binary comes from inside the build folder.
std::string BinarySource(const std::string& dir, const PlatformBinary& b, const Platform& p,
                         const std::string& key) {
  // With package prefix "@x/cli" and key "linux-x64", the result is node_modules/@x/cli-linux-x64/
  // followed by the binary's path. A Brotli file keeps its listed name on Windows too, since
  // ".exe" is added to uncompressed binaries only.
  std::string binary = b.binary;
  if (p.os == "win32" && !b.brotli) binary += ".exe";
  return base::filepath::Join({dir, "node_modules", internal::FromSlash(b.package_prefix + "-" + key),
                               internal::FromSlash(binary)});
}

// The key picks both the package folder and the pinned checksum, so the two must use the same
// spelling. A libc-neutral binary ignores musl altogether. Otherwise, on a musl system with
// musl_os "linuxmusl" and arch "x64", the key is "linuxmusl-x64"; with musl_os empty, the
// platform's own key is used.
std::string BinaryKey(const PlatformBinary& b, const Platform& p) {
  if (b.libc_neutral) return p.os + "-" + p.arch;
  if (p.musl && !b.musl_os.empty()) return b.musl_os + "-" + p.arch;
  return p.Key();
}

// Streams the Brotli file through the digest into `out`; false when more
// than the limit came out.
base::Result<bool> Decompress(platform::File& in, platform::File& out, internal::Hasher& digest) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  // Frees the decoder on every way out, including the early returns hidden in the KV_ macros.
  struct Free {
    BrotliDecoderState* s;
    ~Free() { BrotliDecoderDestroyInstance(s); }
  } release{state};
  std::string in_buf(1 << 16, '\0');
  std::string out_buf(1 << 16, '\0');
  std::size_t total = 0;
  std::size_t avail_in = 0;
  const uint8_t* next_in = nullptr;
  // Starting in this state makes the first turn of the loop read a block before it decodes.
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // Input is read only when the decoder asks for it. If it stopped because the output buffer was
    // full, next_in and avail_in still point at unread bytes, and reading now would overwrite
    // them.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      KV_ASSIGN_OR_RETURN(std::size_t n, in.Read(std::span<char>(in_buf.data(), in_buf.size())));
      // The file ended while the decoder still wanted bytes, so the stream is cut short. This must
      // be an error, or a truncated binary would pass as complete.
      if (n == 0) return base::Unexpected(base::ErrUnexpectedEOF());
      avail_in = n;
      next_in = reinterpret_cast<const uint8_t*>(in_buf.data());
    }
    std::size_t avail_out = out_buf.size();
    auto* next_out = reinterpret_cast<uint8_t*>(out_buf.data());
    rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    if (rc == BROTLI_DECODER_RESULT_ERROR) return base::Unexpected("brotli: corrupt input");
    const std::size_t produced = out_buf.size() - avail_out;
    if (produced > 0) {
      total += produced;
      // Tested before the write, so the chunk that crosses the limit never reaches the disk.
      // Output of exactly the limit is allowed.
      if (total > kDecompressedLimit) return false;
      const std::string_view chunk(out_buf.data(), produced);
      digest.Update(chunk);
      KV_RETURN_IF_ERROR(out.Write(chunk));
    }
    // Tested after the write, because the call that finishes the stream can also deliver its last
    // bytes.
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) return true;
  }
}

}  // namespace

// Drops the oldest bytes beyond the limit: with a limit of 4, "abc" followed by "de" leaves
// "bcde". The cut counts bytes, so it may fall inside a multi-byte character.
void TailBuffer::Write(std::string_view data) {
  base::MutexLock lock(mu_);
  data_.append(data);
  if (data_.size() > limit_) data_.erase(0, data_.size() - limit_);
}

std::string TailBuffer::Read() const {
  base::MutexLock lock(mu_);
  return data_;
}

// The exclusive flag makes the copy fail if the destination exists, so PlaceBinary removes it
// first. A read or write error ends the loop, but the output is still closed and its close error
// joined, since a failed write may show up only then.
base::Status CopyFile(const std::string& source, const std::string& destination) {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> in, fs.Open(source));
  auto out = fs.OpenFile(destination, platform::kWriteOnly | platform::kCreate | platform::kExclusive, 0755);
  if (!out) {
    (void)in->Close();
    return base::Unexpected(out.error());
  }
  std::vector<base::Error> errs;
  std::string buf(1 << 16, '\0');
  while (true) {
    auto n = in->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      errs.push_back(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto w = (*out)->Write(std::string_view(buf.data(), *n)); !w) {
      errs.push_back(w.error());
      break;
    }
  }
  if (auto c = (*out)->Close(); !c) errs.push_back(c.error());
  (void)in->Close();
  return base::JoinStatus(errs);
}

base::Status PlaceBinary(const std::string& source, const std::string& destination) {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  KV_ASSIGN_OR_RETURN(platform::FileInfo info, fs.Stat(source));
  if (!info.IsRegular()) return base::Unexpected(fmt::format("{} is not a regular file", source));
  // An absent destination is fine. An existing one must go first, because neither a hard link nor
  // CopyFile's exclusive create can replace a file.
  if (auto removed = fs.Remove(destination); !removed && !base::Is(removed.error(), base::ErrNotExist())) {
    return removed;
  }
  // Linking avoids a second copy of the data; when it fails, for instance across file systems, the
  // bytes are copied.
  if (!platform::HardLink(source, destination)) KV_RETURN_IF_ERROR(CopyFile(source, destination));
  // A linked file shares its mode with the source, so this changes the one under node_modules as
  // well.
  return fs.Chmod(destination, 0755);
}

base::Status PlaceDecompressedBinary(const std::string& source, const std::string& destination,
                                     std::string_view sha256) {
  // InstallNPM passes an empty checksum when the platform's key has none, so an unpinned binary is
  // refused before any file is opened.
  if (sha256.empty()) return base::Unexpected(ErrBinaryNotPinned());
  platform::FileSystem& fs = platform::DefaultFileSystem();
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> in, fs.Open(source));
  // Held in a lambda so that its early returns all lead back to the single close of the input
  // below.
  auto place = [&]() -> base::Status {
    KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> tmp,
                        fs.CreateTemp(base::filepath::Dir(destination), ".decompress-*"));
    const std::string tmp_path = tmp->Name();
    bool renamed = false;
    // Holds a reference to the flag and so sees its value at the time of leaving: every exit
    // before the rename deletes the temporary file.
    struct Cleanup {
      platform::FileSystem& fs;
      const std::string& path;
      const bool& renamed;
      ~Cleanup() {
        if (!renamed) (void)fs.Remove(path);
      }
    } cleanup{fs, tmp_path, renamed};
    internal::Hasher digest(internal::Hasher::Kind::kSHA256);
    auto within = Decompress(*in, *tmp, digest);
    std::vector<base::Error> errs;
    if (!within) errs.push_back(within.error());
    if (auto c = tmp->Close(); !c) errs.push_back(c.error());
    KV_RETURN_IF_ERROR(base::JoinStatus(errs));
    // The digest covers the decompressed bytes. Output beyond the limit is reported as a mismatch
    // too, without consulting the digest, which then covers only part of the data. The comparison
    // is plain text, so the pinned value must use the same letter case as HexEncode.
    if (!*within || internal::HexEncode(digest.Sum()) != sha256) {
      return base::Unexpected(ErrBinaryDigestMismatch());
    }
    // The mode is set before the rename, so the file never appears under its final name without
    // its execute bits.
    KV_RETURN_IF_ERROR(fs.Chmod(tmp_path, 0755));
    KV_RETURN_IF_ERROR(fs.Rename(tmp_path, destination));
    renamed = true;
    return base::Ok();
  };
  base::Status placed = place();
  if (auto closed = in->Close(); !closed) {
    std::vector<base::Error> errs;
    if (!placed) errs.push_back(placed.error());
    errs.push_back(closed.error());
    return base::JoinStatus(errs);
  }
  return placed;
}

// For "/a/config.json" the temporary name is "/a/.config.json.*". Write, mode and close errors are
// gathered, and the rename happens only when there are none, so a failure leaves the old file as
// it was.
base::Status WriteFileAtomically(const std::string& path, std::string_view data, uint32_t mode) {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> tmp,
                      fs.CreateTemp(base::filepath::Dir(path), "." + base::filepath::Base(path) + ".*"));
  const std::string tmp_path = tmp->Name();
  std::vector<base::Error> errs;
  if (auto w = tmp->Write(data); !w) errs.push_back(w.error());
  if (auto c = tmp->Chmod(mode); !c) errs.push_back(c.error());
  if (auto c = tmp->Close(); !c) errs.push_back(c.error());
  base::Status result = base::JoinStatus(errs);
  if (result) result = fs.Rename(tmp_path, path);
  if (!result) (void)fs.Remove(tmp_path);
  return result;
}

base::Status Installer::ApplySettings(const ProgramSettings& settings) const {
  const std::string home = EnvironmentValue(environ, "HOME", false);
  // A relative or missing HOME would put the settings somewhere under the current directory.
  if (!base::filepath::IsAbs(home)) return base::Unexpected("the install environment has no absolute HOME");
  const std::string target = base::filepath::Join({home, settings.folder, settings.file});
  platform::FileSystem& fs = platform::DefaultFileSystem();
  // Stays unset when the file does not exist, which keeps that case apart from an empty file. Any
  // other read error stops here, so settings that could not be read are never overwritten.
  std::optional<std::string> existing;
  if (auto data = fs.ReadFile(target)) {
    existing = std::move(*data);
  } else if (!base::Is(data.error(), base::ErrNotExist())) {
    return base::Unexpected(data.error());
  }
  auto merged = SetSettings(existing, settings.values);
  if (!merged) return base::Unexpected(base::Wrap(merged.error(), target));
  KV_RETURN_IF_ERROR(fs.MkdirAll(base::filepath::Dir(target), 0700));
  return WriteFileAtomically(target, *merged, 0600);
}

// Returns the end of npm's output together with the status, on failure as well as success. The
// steps build on each other: npm must succeed before its packages are checked, the platform binary
// is placed before the entrypoint is checked, and the settings and the record come last.
std::pair<std::string, base::Status> Installer::InstallNPM(const base::Context& ctx, const std::string& dir,
                                                           const Program& program,
                                                           const Toolchain& toolchain) const {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  for (auto [name, data] : {std::pair<const char*, const std::string*>{"package.json", &program.package_json},
                            {"package-lock.json", &program.lockfile}}) {
    if (auto w = fs.WriteFile(base::filepath::Join({dir, name}), *data, 0644); !w) return Tail{"", w};
  }
  // The npm command may be several words and must not be empty. With {"node", "npm-cli.js"}, node
  // is the program run and "npm-cli.js" comes before "ci".
  std::vector<std::string> args(toolchain.npm.begin() + 1, toolchain.npm.end());
  for (const char* a : {"ci", "--ignore-scripts", "--omit=dev"}) args.emplace_back(a);
  if (program.omit_optional) args.emplace_back("--omit=optional");
  for (const char* a : {"--no-audit", "--no-fund", "--no-update-notifier", "--prefer-offline", "--cache"}) {
    args.emplace_back(a);
  }
  // This is the value of "--cache", so it must directly follow the flag that ends the list above.
  args.push_back(base::filepath::Join({root, ".npm-cache"}));

  TailBuffer tail(kNPMTailLimit);
  auto sink = [&tail](std::string_view chunk) {
    tail.Write(chunk);
    return base::Ok();
  };
  base::Status ran = processrun::Run(ctx, sink, sink, false, toolchain.npm.front(), std::move(args), dir,
                                     processrun::ChildEnvironment(environ));
  if (!ran) {
    // A cancelled or expired context is returned as itself, not wrapped as an "npm ci" failure.
    if (auto end = ctx.Err()) return Tail{tail.Read(), base::Unexpected(*end)};
    return Tail{tail.Read(), base::Unexpected(base::Wrap(ran.error(), "npm ci"))};
  }
  auto fail = [&](base::Error err) { return Tail{tail.Read(), base::Unexpected(std::move(err))}; };
  const auto version = internal::PackageVersion(
      fs, base::filepath::Join({dir, "node_modules", internal::FromSlash(program.package), "package.json"}));
  if (!version || *version != program.version) {
    return fail(base::Error(fmt::format("npm ci did not install {}@{}", program.package, program.version)));
  }
  if (auto missing = MissingPackage(dir, program)) {
    std::string_view folder = missing->dir;
    // Only the leading folder is cut: "node_modules/a/node_modules/b" is reported as
    // "a/node_modules/b", which still shows the nesting.
    if (folder.starts_with("node_modules/")) folder.remove_prefix(std::string_view("node_modules/").size());
    return fail(base::Error(fmt::format("npm ci left out {}@{}", folder, missing->version)));
  }
  const std::string entry = base::filepath::Join({dir, internal::FromSlash(program.entrypoint)});
  if (const auto& b = program.definition.platform_binary) {
    const std::string key = BinaryKey(*b, platform);
    const std::string source = BinarySource(dir, *b, platform, key);
    base::Status placed;
    if (b->brotli) {
      auto pinned = b->sha256.find(key);
      placed = PlaceDecompressedBinary(source, entry, pinned == b->sha256.end() ? "" : pinned->second);
    } else {
      placed = PlaceBinary(source, entry);
    }
    if (!placed) return fail(base::Wrap(placed.error(), fmt::format("place the {} binary", key)));
  }
  // This has to follow the placement, since the platform binary is written to the entrypoint's own
  // path.
  if (!internal::RegularFile(fs, entry, program.native)) {
    return fail(base::Error(fmt::format("installed {} has no entrypoint {}", program.name, program.entrypoint)));
  }
  // This step changes a file in the user's home, outside the build folder, so it waits until the
  // installed program has passed the checks above.
  if (const auto& s = program.definition.settings) {
    if (auto applied = ApplySettings(*s); !applied) {
      return fail(base::Wrap(applied.error(), fmt::format("set {}'s config", program.name)));
    }
  }
  // Reached only when every earlier step succeeded, so a failed build gets no record from here.
  return Tail{tail.Read(), WriteRecord(dir, program)};
}

}  // namespace kelvara::agentprograms
