/*
 * Decides through an exclusive file lock which process serves a folder, with one lock file per
 * served folder. LockFolder tries the lock once: the winner writes a FolderHolder into the file
 * and gets a release closure, the loser reads that text back. Only the lock settles ownership. The
 * text just informs the user, so failures to write or read it are ignored.
 */
#include "cmd/kelvara/folder_lock.h"

#include <fmt/format.h>

#include <memory>

#include "base/filepath.h"
#include "base/json_digest.h"
#include "platform/process.h"

namespace kelvara::cmd {

namespace {

// The locked byte lies beyond any holder text, so that a second process
// can read the holder while the lock is held.
constexpr platform::LockRange kLockedByte{.start = std::int64_t{1} << 32, .length = 1};

}  // namespace

std::string FolderHolder::Sentence() const {
  if (served_by == "app") {
    return fmt::format("This folder is already served by the kelvara app (process {}).", pid);
  }
  if (served_by == "terminal") {
    return fmt::format("This folder is already served from a terminal (process {}).", pid);
  }
  // A default FolderHolder ends up here too, so its pid of 0 is not shown.
  return "This folder is already served by another kelvara on this machine.";
}

// Hashing turns a path of any length, slashes included, into one file name of 64 hex digits plus
// ".lock". The text is hashed as given, so two commands meet on the same lock only if they spell
// the folder the same way.
std::string FolderLockPath(std::string_view device_folder, std::string_view served_folder) {
  return base::filepath::Join({device_folder, "folders", base::Sha256Hex(served_folder) + ".lock"});
}

base::Result<FolderLock> LockFolder(std::string_view device_folder, std::string_view served_folder,
                                    std::string_view served_by, platform::FileSystem& fs) {
  const std::string path = FolderLockPath(device_folder, served_folder);
  if (base::Status st = fs.MkdirAll(base::filepath::Dir(path), 0700); !st) {
    return base::Unexpected(base::Wrap(st.error(), "could not keep this folder's lock"));
  }
  auto opened = fs.OpenFile(path, platform::kReadWrite | platform::kCreate, 0600);
  if (!opened) return base::Unexpected(base::Wrap(opened.error(), "could not keep this folder's lock"));
  std::shared_ptr<platform::File> file = std::move(*opened);

  auto acquired = file->TryLock(platform::LockMode::kExclusive, kLockedByte);
  // An error means the attempt itself failed; a lock held elsewhere is a successful result of
  // false.
  if (!acquired) {
    (void)file->Close();
    return base::Unexpected(base::Wrap(acquired.error(), "could not lock this folder"));
  }
  if (*acquired) {
    // Clears text left by a holder that ended without releasing, so that no tail of it follows a
    // shorter new one.
    if (file->Truncate(0)) {
      auto text = base::Encode(FolderHolder{.served_by = std::string(served_by),
                                            .pid = platform::ProcessID()});
      if (text && file->Seek(0, platform::Whence::kStart)) (void)file->Write(*text);
    }
    // The closure shares ownership of the file, which keeps it open after this function returns.
    // The text is cleared before the unlock; the other way round could wipe what the next holder
    // has just written.
    return FolderLock{.release = [file] {
      (void)file->Truncate(0);
      (void)file->Unlock(kLockedByte);
      (void)file->Close();
    }};
  }
  // Stays at its defaults if any step below fails, for instance when the winner has locked but not
  // yet written.
  FolderHolder holder;
  if (file->Seek(0, platform::Whence::kStart)) {
    if (auto text = platform::ReadAll(*file)) {
      if (auto decoded = base::Decode<FolderHolder>(*text, base::DecodeMode::kLenient)) {
        holder = std::move(*decoded);
      }
    }
  }
  (void)file->Close();
  return FolderLock{.holder = std::move(holder)};
}

}  // namespace kelvara::cmd
