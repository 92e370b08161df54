/*
 * Opens files that can hold content and reads them whole or up to a limit. OpenWithContent
 * receives its stat and open steps as functions, so the same checks serve the default file system
 * here and a confined folder handle elsewhere. ReadRegularFile chains OpenRegularFile and ReadAll
 * without a limit and closes the file whether or not the read succeeded.
 */
#include "resources/workspacefs/file_content.h"

#include <algorithm>
#include <span>
#include <utility>

namespace kelvara::workspacefs {

using base::Result;
using base::Unexpected;
using platform::File;
using platform::FileType;

// Works by exclusion: a type not listed here, a symlink included, counts as having content.
bool HasFileContent(FileType type) {
  switch (type) {
    case FileType::kDirectory:
    case FileType::kBlockDevice:
    case FileType::kCharDevice:
    case FileType::kNamedPipe:
    case FileType::kSocket:
      return false;
    default:
      return true;
  }
}

namespace internal {
namespace {

// Small enough that a cancelled whole-file read stops soon.
constexpr std::size_t kChunk = 256 * 1024;

}  // namespace

Result<std::unique_ptr<File>> OpenWithContent(std::string_view name, int flags, uint32_t perm,
                                              const StatFunc& stat, const OpenFunc& open) {
  // A missing name passes only with kCreate, since the open may then make the file. Any other stat
  // failure is returned before anything is opened.
  if (auto info = stat(name)) {
    if (!HasFileContent(info->type)) return Unexpected(ErrNotRegularFile());
  } else if (!base::Is(info.error(), base::ErrNotExist()) || (flags & platform::kCreate) == 0) {
    return Unexpected(info.error());
  }
  KV_ASSIGN_OR_RETURN(std::unique_ptr<File> file, open(name, flags | platform::kNonBlock, perm));
  auto info = file->Stat();
  if (info && HasFileContent(info->type)) return file;
  // The caller gets no handle on this path, so the file is closed here, and a close failure is
  // added to the reason, not put in its place.
  base::Error err = info ? ErrNotRegularFile() : info.error();
  if (auto closed = file->Close(); !closed) err = base::Join({err, closed.error()});
  return Unexpected(std::move(err));
}

Result<LimitedContent> ReadAll(const base::Context& ctx, File& file, int64_t limit) {
  // Read one byte past the limit to learn whether more followed.
  const std::size_t cap = limit < 0 ? SIZE_MAX : static_cast<std::size_t>(limit) + 1;
  LimitedContent out;
  // The size is only a hint for reserving. The extra 512 bytes leave room for the last, empty read
  // without growing: size 1000 reserves 1512, or 101 when the limit is 100.
  if (auto info = file.Stat(); info && info->size >= 1) {
    out.data.reserve(std::min(static_cast<std::size_t>(info->size) + 512, cap));
  }
  while (out.data.size() < cap) {
    if (auto err = ctx.Err()) return Unexpected(*err);
    const std::size_t have = out.data.size();
    // Read into the room already reserved; grow only when it is full.
    if (out.data.capacity() == have) out.data.reserve(std::max<std::size_t>(512, have * 2));
    // Room was just ensured and have is below cap, so want is at least 1 and a read of zero bytes
    // can only mean the end.
    const std::size_t want = std::min({out.data.capacity() - have, kChunk, cap - have});
    out.data.resize(have + want);
    auto n = file.Read(std::span<char>(out.data.data() + have, want));
    out.data.resize(have + (n ? *n : 0));
    if (!n) {
      // An ended context takes precedence over the read error it may have caused.
      if (auto err = ctx.Err()) return Unexpected(*err);
      return Unexpected(n.error());
    }
    if (*n == 0) break;
  }
  if (auto err = ctx.Err()) return Unexpected(*err);
  // With limit 10, 11 bytes read are cut to 10 and marked truncated; a file of exactly 10 bytes is
  // not marked.
  if (limit >= 0 && out.data.size() > static_cast<std::size_t>(limit)) {
    out.data.resize(static_cast<std::size_t>(limit));
    out.truncated = true;
  }
  return out;
}

}  // namespace internal

Result<std::unique_ptr<File>> OpenRegularFile(std::string_view path, int flags, uint32_t perm) {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  return internal::OpenWithContent(
      path, flags, perm, [&](std::string_view name) { return fs.Stat(name); },
      [&](std::string_view name, int f, uint32_t p) { return fs.OpenFile(name, f, p); });
}

Result<std::string> ReadRegularFile(const base::Context& ctx, std::string_view path) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  KV_ASSIGN_OR_RETURN(std::unique_ptr<File> file, OpenRegularFile(path, platform::kReadOnly, 0));
  auto content = internal::ReadAll(ctx, *file, -1);
  (void)file->Close();
  if (!content) return Unexpected(content.error());
  return std::move(content->data);
}

}  // namespace kelvara::workspacefs
