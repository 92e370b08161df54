/*
 * Replaces a file so that the change lasts through a crash: flush the source, rename it, then sync
 * the folders involved. Flushing first keeps the new name from standing for data not yet on disk;
 * the folder syncs make the move itself durable. A failed folder sync is reported after the move
 * has happened, so an error does not prove that the old target is still there.
 */
#include "durablefile/rename.h"

#include <cerrno>
#include <memory>
#include <string>

#include "base/filepath.h"

namespace kelvara::durablefile {
namespace {

base::Error LinkFailure(std::string_view old_path, std::string_view new_path,
                        const base::Error& cause) {
  std::string text = "rename ";
  text += old_path;
  text += ' ';
  text += new_path;
  text += ": ";
  text += cause.Text();
  return base::Error::WithDetail(
      std::move(text),
      base::LinkError{"rename", std::string(old_path), std::string(new_path)},
      {cause});
}

// Flushes the file about to move. A file that cannot be opened is left to
// the rename, which reports why it cannot be moved.
base::Status SyncSource(platform::FileSystem& fs, std::string_view path) {
  // kNonBlock keeps the open from waiting on a named pipe; kNoFollow is there because a rename
  // moves a symbolic link itself, not its target.
  base::Result<std::unique_ptr<platform::File>> file =
      fs.OpenFile(path, platform::kReadOnly | platform::kNoFollow | platform::kNonBlock, 0);
  if (!file) return base::Ok();
  base::Status synced = (*file)->Sync();
  // Closes even after a failed flush, whose error then takes precedence.
  base::Status closed = (*file)->Close();
  if (!synced) return synced;
  return closed;
}

}  // namespace

base::Status Rename(platform::FileSystem& fs, std::string_view old_path,
                    std::string_view new_path) {
  // System calls end a path at its first NUL, so a cut-off path could name another file.
  if (old_path.find('\0') != std::string_view::npos ||
      new_path.find('\0') != std::string_view::npos) {
    return base::Unexpected(base::LinkErrnoError("rename", old_path, new_path, EINVAL));
  }
  if (base::Status synced = SyncSource(fs, old_path); !synced) {
    return base::Unexpected(LinkFailure(old_path, new_path, synced.error()));
  }
  // The platform's rename error is already "rename OLD NEW: cause".
  KV_RETURN_IF_ERROR(fs.Rename(old_path, new_path));
  const std::string new_dir = base::filepath::Dir(new_path);
  const std::string old_dir = base::filepath::Dir(old_path);
  if (base::Status synced = fs.SyncDir(new_dir); !synced) {
    return base::Unexpected(LinkFailure(old_path, new_path, synced.error()));
  }
  // Within one folder a single sync covers both names.
  if (old_dir != new_dir) {
    if (base::Status synced = fs.SyncDir(old_dir); !synced) {
      return base::Unexpected(LinkFailure(old_path, new_path, synced.error()));
    }
  }
  return base::Ok();
}

base::Status Rename(std::string_view old_path, std::string_view new_path) {
  return Rename(platform::DefaultFileSystem(), old_path, new_path);
}

}  // namespace kelvara::durablefile
