// One configuration file edited the way git would: the change is made by
// git on a private copy, and the file is replaced whole under git's own lock
// file, so a concurrent writer that honours the lock is never overwritten.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "platform/file_system.h"
#include "runnertool/gitidentity/internal.h"

namespace kelvara::gitidentity {

using base::Result;
using base::Status;
using base::Unexpected;

namespace {

constexpr base::Duration kStaleLockAge = 60 * base::kSecond;

platform::FileSystem& Fs() { return platform::DefaultFileSystem(); }

struct Current {
  std::string content;
  uint32_t perm = 0644;
};

// The file's content and permission; a missing file is empty with 0644.
Result<Current> ReadRegular(const std::string& path) {
  Result<platform::FileInfo> info = Fs().Lstat(path);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist())) return Current{};
    return Unexpected(info.error());
  }
  if (!info->IsRegular()) return Unexpected("git configuration must be a regular file");
  KV_ASSIGN_OR_RETURN(std::string content, Fs().ReadFile(path));
  return Current{std::move(content), info->Perm()};
}

// Removes a lock file left behind at least a minute ago; whether it did.
bool RemoveStaleLock(const std::string& lock, const std::function<base::Time()>& now) {
  Result<platform::FileInfo> info = Fs().Lstat(lock);
  if (!info || !info->IsRegular()) return false;
  const base::Duration age = (now ? now() : base::Time::Now()).Sub(info->mod_time);
  if (age < kStaleLockAge) return false;
  if (Status removed = Fs().Remove(lock); !removed) {
    logging::Default().Warn("stale Git configuration lock could not be removed",
                            {{"path", lock}, {"error", removed.error()}});
    return false;
  }
  const int64_t seconds = (age.Nanoseconds() + base::kSecond.Nanoseconds() / 2) / base::kSecond.Nanoseconds();
  logging::Default().Warn("removed a stale Git configuration lock",
                          {{"path", lock}, {"age", seconds * base::kSecond}});
  return true;
}

Result<std::unique_ptr<platform::File>> CreateLock(const std::string& lock, uint32_t perm,
                                                   const std::function<base::Time()>& now) {
  constexpr int kFlags = platform::kWriteOnly | platform::kCreate | platform::kExclusive;
  auto file = Fs().OpenFile(lock, kFlags, perm);
  if (!file && base::Is(file.error(), base::ErrExist()) && RemoveStaleLock(lock, now)) {
    file = Fs().OpenFile(lock, kFlags, perm);
  }
  return file;
}

// Replaces the file with `content` under "<path>.lock", provided it still
// holds `expected`. Nothing is left behind, whatever the outcome.
Status ReplaceConfig(const std::string& path, const std::string& content, const Current& expected,
                     const std::function<base::Time()>& now) {
  const std::string lock_path = path + ".lock";
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> lock, CreateLock(lock_path, expected.perm, now));
  Status done = [&]() -> Status {
    KV_ASSIGN_OR_RETURN(Current again, ReadRegular(path));
    if (again.content != expected.content) {
      return Unexpected("git configuration changed during preparation");
    }
    KV_RETURN_IF_ERROR(lock->Chmod(expected.perm));
    KV_RETURN_IF_ERROR(lock->Write(content));
    KV_RETURN_IF_ERROR(lock->Sync());
    KV_RETURN_IF_ERROR(lock->Close());
    return Fs().Rename(lock_path, path);
  }();
  if (!done) {
    (void)lock->Close();
    (void)Fs().Remove(lock_path);
  }
  return done;
}

}  // namespace

Result<ScratchDir> ScratchDir::Make(std::string_view pattern) {
  KV_ASSIGN_OR_RETURN(std::string path, Fs().MkdirTemp("", pattern));
  return ScratchDir(std::move(path));
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  if (Status removed = Fs().RemoveAll(path_); !removed) {
    logging::Default().Warn("temporary Git identity directory cleanup failed", {{"error", removed.error()}});
  }
}

Status ConfigureFile(const ConfigureContext& c, const std::string& path,
                     const std::vector<ConfigEntry>& entries) {
  KV_ASSIGN_OR_RETURN(Current current, ReadRegular(path));
  KV_ASSIGN_OR_RETURN(ScratchDir scratch, ScratchDir::Make("kelvara-git-config-*"));
  const std::string copy = scratch.path() + "/config";
  KV_RETURN_IF_ERROR(Fs().WriteFile(copy, current.content, 0600));
  for (const ConfigEntry& entry : entries) {
    // The key comes before the value, so a value beginning with "-" is
    // stored as given and never read as an option.
    GitRun run = RunGit(c.ctx, c.deadline, {"config", "--file", copy, "--replace-all", entry.key, entry.value},
                        c.git_env, "");
    KV_RETURN_IF_ERROR(run.status);
  }
  KV_ASSIGN_OR_RETURN(std::string edited, Fs().ReadFile(copy));
  if (edited == current.content) return base::Ok();
  return ReplaceConfig(path, edited, current, c.now);
}

}  // namespace kelvara::gitidentity
