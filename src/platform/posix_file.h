// Internal to the POSIX implementation: the File over a descriptor and the
// translations that several *_posix.cpp files share. No system header here;
// struct stat is only named.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "platform/fd.h"
#include "platform/file_system.h"

struct stat;

namespace kelvara::platform::internal {

int ToOsFlags(int flags);
FileType TypeFromMode(unsigned mode);
FileInfo InfoFromStat(std::string name, const struct stat& st);
std::string RandomDigits();
// Lists the folder open at `fd` (which stays open) into `out`, sorted.
base::Status ReadDirFd(int fd, std::string_view path, std::vector<DirEntry>& out);
// openat(2) that gives a file it creates exactly `mode`; sets *created.
int OpenExactAt(int dirfd, const char* path, int os_flags, uint32_t mode, bool* created);
// True when `name` holds a NUL byte. The system would read such a name only
// up to the NUL and act on another file than the one named, so every call
// that hands a name to the system refuses it first with EINVAL ("invalid
// argument"), as Go's system calls do.
inline bool HoldsNul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// A File over an owned descriptor. mu_ guards fd_, refs_ and closing_.
class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string name);
  ~PosixFile() override;

  const std::string& Name() const override { return name_; }
  int Fd() const override;
  base::Result<std::size_t> Read(std::span<char> buf) override;
  base::Result<std::size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  base::Status Write(std::string_view data) override;
  base::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  base::Status Sync() override;
  base::Status Chmod(uint32_t mode) override;
  base::Status Truncate(int64_t size) override;
  base::Result<FileInfo> Stat() override;
  base::Result<bool> TryLock(LockMode mode, LockRange range) override;
  base::Status Lock(const base::Context& ctx, LockMode mode, LockRange range) override;
  base::Status Unlock(LockRange range) override;
  base::Status Close() override;

 private:
  // Counts a running operation and returns the descriptor, or fails with
  // "<op> <name>: file already closed".
  base::Result<int> Acquire(std::string_view op);
  void ReleaseRef();

  mutable base::Mutex mu_;
  int fd_ KV_GUARDED_BY(mu_);
  int refs_ KV_GUARDED_BY(mu_) = 0;
  bool closing_ KV_GUARDED_BY(mu_) = false;
  const std::string name_;
};

}  // namespace kelvara::platform::internal
