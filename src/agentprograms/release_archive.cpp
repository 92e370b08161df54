// The release program's build: one pinned archive per platform holding one
// executable.
#include "agentprograms/release_archive.h"

#include <fmt/format.h>

#include "agentprograms/installer.h"
#include "agentprograms/installer_internal.h"
#include "base/filepath.h"
#include "base/quote.h"
#include "platform/file_system.h"

namespace kelvara::agentprograms {
namespace {

// 512 shifted left by 20 is 536,870,912 bytes (512 MiB), the cap handed to the archive download.
constexpr std::size_t kArchiveLimit = 512u << 20;

base::Error MemberError(std::string detail) {
  return base::Error::Wrapped(ErrReleaseMembers().Text() + ": " + detail, {ErrReleaseMembers()});
}

// Go's %q of a byte: '0', '\x00'.
std::string QuoteChar(char c) {
  if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') return std::string("'") + c + "'";
  // The cast makes a byte such as 0xff print as \xff and not as a negative number. A quote or
  // backslash also ends up here, so ' becomes '\x27'.
  return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
}

}  // namespace

// Accepts only a tar.gz whose sole member is a regular file called name, and returns its content.
base::Result<std::string> ReleaseMember(std::string_view archive, std::string_view name) {
  auto reader = internal::ArchiveReader::Open(archive, internal::ArchiveReader::Format::kTarGz);
  if (!reader) return base::Unexpected(MemberError(reader.error().Text()));
  auto first = (*reader)->Next();
  if (!first) return base::Unexpected(MemberError("first member: " + first.error().Text()));
  if (!*first) return base::Unexpected(MemberError("first member: EOF"));
  const internal::ArchiveEntry& e = **first;
  if (e.name != name || e.type != '0') {
    return base::Unexpected(MemberError(fmt::format("member {} (type {}), want regular file {}",
                                                    base::Quote(e.name), QuoteChar(e.type),
                                                    base::Quote(name))));
  }
  // Asking for one byte over the limit tells a member of exactly the limit, which passes, from a
  // larger one, without reading the larger one whole.
  auto content = (*reader)->Read(kReleaseMemberLimit + 1);
  if (!content) return base::Unexpected(MemberError(content.error().Text()));
  if (content->size() > kReleaseMemberLimit) {
    return base::Unexpected(MemberError(fmt::format("{} is larger than expected", base::Quote(name))));
  }
  // A read error at this point gets the same message as a real second member.
  auto next = (*reader)->Next();
  if (!next || *next) return base::Unexpected(MemberError("more than one member"));
  return std::move(*content);
}

base::Status Installer::InstallRelease(const base::Context& ctx, const std::string& dir,
                                       const Program& program) const {
  const std::string key = platform.Key();
  std::optional<ReleaseAsset> asset = program.ReleaseAssetFor(platform);
  if (!asset) {
    return base::Unexpected(base::Error::Wrapped(
        fmt::format("{}: {} on {}", ErrReleaseNotPinned().Text(), program.name, key), {ErrReleaseNotPinned()}));
  }
  auto archive = DownloadLimited(ctx, asset->url, kArchiveLimit);
  if (!archive) return base::Unexpected(base::Wrap(archive.error(), "download " + asset->url));
  auto want = internal::HexDecode(asset->sha512);
  if (!want) return base::Unexpected(base::Wrap(want.error(), "pinned digest of " + program.name));
  const std::string got = internal::Digest(internal::Hasher::Kind::kSHA512, *archive);
  // 128 hex digits decode to 64 bytes. The digest is that of the compressed archive as downloaded,
  // so it is compared before any of the archive is unpacked.
  if (want->size() != 64 || !internal::ConstantTimeEqual(got, *want)) {
    return base::Unexpected(base::Error::Wrapped(
        fmt::format("{}: {}", ErrReleaseDigestMismatch().Text(), asset->url), {ErrReleaseDigestMismatch()}));
  }
  KV_ASSIGN_OR_RETURN(std::string member, ReleaseMember(*archive, program.release_binary));
  platform::FileSystem& fs = platform::DefaultFileSystem();
  const std::string dest = base::filepath::Join({dir, internal::FromSlash(program.entrypoint)});
  KV_RETURN_IF_ERROR(fs.MkdirAll(base::filepath::Dir(dest), 0755));
  // The binary is written beside its destination and then renamed, so dest does not appear under
  // its final name half written.
  const std::string tmp = dest + ".tmp";
  KV_RETURN_IF_ERROR(fs.WriteFile(tmp, member, 0755));
  // On Unix the umask can strip bits from the mode given at creation, so the mode is set again
  // explicitly.
  KV_RETURN_IF_ERROR(fs.Chmod(tmp, 0755));
  KV_RETURN_IF_ERROR(fs.Rename(tmp, dest));
  // The record comes last, so a failure in any earlier step returns before it is written.
  return WriteRecord(dir, program);
}

}  // namespace kelvara::agentprograms
