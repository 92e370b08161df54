// The lock that lets one command at a time serve a folder on this machine,
// and tells a second command who holds it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/file_system.h"

namespace kelvara::cmd {

// The lock file's content while it is held.
struct FolderHolder {
  std::string served_by;  // "app" or "terminal"
  std::int64_t pid = 0;

  // The user's sentence for a folder held by this holder.
  std::string Sentence() const;

  static constexpr auto JsonFields() {
    using T = FolderHolder;
    return base::JsonRecord("main.folderHolder", base::JsonField("served_by", &T::served_by),
                            base::JsonField("pid", &T::pid));
  }
};

// Exactly one of the two is set when LockFolder succeeds: `release` when
// this process now holds the lock, `holder` when another process does.
struct FolderLock {
  std::function<void()> release = {};
  std::optional<FolderHolder> holder = {};
};

// "<device folder>/folders/<sha256 hex of the served folder>.lock".
std::string FolderLockPath(std::string_view device_folder, std::string_view served_folder);

// Takes the served folder's lock without waiting. Fails with "could not keep
// this folder's lock: %w" or "could not lock this folder: %w".
base::Result<FolderLock> LockFolder(std::string_view device_folder, std::string_view served_folder,
                                    std::string_view served_by,
                                    platform::FileSystem& fs = platform::DefaultFileSystem());

}  // namespace kelvara::cmd
