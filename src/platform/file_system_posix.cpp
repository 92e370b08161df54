/*
 * Implements file access on POSIX system calls, turning each failure into an error value that
 * carries the operation and the path. Paths enter through PosixFileSystem, which refuses names
 * holding a NUL, makes the system call and wraps an opened descriptor in a PosixFile. Operations
 * on an open file take a reference under a mutex, run without holding it, then drop the reference,
 * so closing can overlap with running calls. Folder listing and recursive removal share one
 * descriptor-based reader. Helpers at the end build on the same interface.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/filepath.h"
#include "base/sync.h"
#include "platform/environment.h"
#include "platform/file_lock_internal.h"
#include "platform/file_system.h"
#include "platform/posix_file.h"

namespace kelvara::platform {

using base::Error;
using base::PathErrnoError;
using base::Result;
using base::Status;
using base::Unexpected;
using internal::HoldsNul;

namespace internal {

// The access mode is a small field rather than a set of bits (O_RDONLY is 0 on Linux), so it is
// masked out and switched on; the remaining flags are tested one by one. For example kReadWrite |
// kCreate gives O_CLOEXEC | O_RDWR | O_CREAT. O_CLOEXEC is always set, so descriptors do not leak
// into programs started with exec.
int ToOsFlags(int flags) {
  int os = O_CLOEXEC;
  switch (flags & kAccessMask) {
    case kWriteOnly: os |= O_WRONLY; break;
    case kReadWrite: os |= O_RDWR; break;
    default: os |= O_RDONLY; break;
  }
  if (flags & kCreate) os |= O_CREAT;
  if (flags & kExclusive) os |= O_EXCL;
  if (flags & kTruncate) os |= O_TRUNC;
  if (flags & kAppend) os |= O_APPEND;
  if (flags & kNoFollow) os |= O_NOFOLLOW;
  if (flags & kDirectory) os |= O_DIRECTORY;
  if (flags & kNonBlock) os |= O_NONBLOCK;
  return os;
}

FileType TypeFromMode(unsigned mode) {
  // The type is a value inside the S_IFMT field, not a bit of its own, so it must be masked and
  // compared whole.
  switch (mode & S_IFMT) {
    case S_IFREG: return FileType::kRegular;
    case S_IFDIR: return FileType::kDirectory;
    case S_IFLNK: return FileType::kSymlink;
    case S_IFIFO: return FileType::kNamedPipe;
    case S_IFSOCK: return FileType::kSocket;
    case S_IFCHR: return FileType::kCharDevice;
    case S_IFBLK: return FileType::kBlockDevice;
    default: return FileType::kUnknown;
  }
}

// Some file systems answer DT_UNKNOWN for every entry. That becomes kUnknown here, which ReadDirFd
// takes as the cue to ask fstatat instead.
FileType TypeFromDirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return FileType::kRegular;
    case DT_DIR: return FileType::kDirectory;
    case DT_LNK: return FileType::kSymlink;
    case DT_FIFO: return FileType::kNamedPipe;
    case DT_SOCK: return FileType::kSocket;
    case DT_CHR: return FileType::kCharDevice;
    case DT_BLK: return FileType::kBlockDevice;
    default: return FileType::kUnknown;
  }
}

FileInfo InfoFromStat(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.type = TypeFromMode(st.st_mode);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the type bits: 0100640
  // becomes 0640.
  info.mode = st.st_mode & 07777;
  info.size = st.st_size;
  info.mod_time = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.nlink = st.st_nlink;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  return info;
}

// Appends the entries of the folder open at `fd` to `out`, without "." and "..", and leaves `fd`
// open for the caller. The duplicate made here shares its read position with `fd`, so the stream
// is rewound first; without that, a second listing through the same `fd`, as RemoveAllAt does,
// would start at the end and look empty. After a read error the entries found so far are still in
// `out`, sorted.
Status ReadDirFd(int fd, std::string_view path, std::vector<DirEntry>& out) {
  // fdopendir takes the descriptor; give it its own.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Unexpected(PathErrnoError("open", path, errno));
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(own);
    return Unexpected(PathErrnoError("open", path, err));
  }
  ::rewinddir(dir);
  Status status = base::Ok();
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) status = Unexpected(PathErrnoError("readdirent", path, errno));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), TypeFromDirent(ent->d_type)};
    if (entry.type == FileType::kUnknown) {
      struct stat st;
      // Does not follow links, so a link is reported as a link. If the entry has vanished or
      // cannot be examined it stays in the list as kUnknown.
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.type = TypeFromMode(st.st_mode);
      }
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  // Sorts by bytes, so "B" comes before "a". The whole vector is sorted, including anything the
  // caller had already put in it.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return status;
}

// Opens `path` relative to `dirfd` with flags; a file this call creates gets
// exactly `mode` (O_CREAT alone cannot tell whether it created the file, so
// an exclusive create is tried first).
int OpenExactAt(int dirfd, const char* path, int os_flags, uint32_t mode, bool* created) {
  *created = false;
  // Without O_CREAT nothing can be created, so the mode is irrelevant and `created` stays false.
  if ((os_flags & O_CREAT) == 0) return ::openat(dirfd, path, os_flags, 0);
  // The caller asked for an exclusive create, so EEXIST is the answer to hand back and there is no
  // fallback to opening the existing file.
  if (os_flags & O_EXCL) {
    const int fd = ::openat(dirfd, path, os_flags, mode);
    if (fd >= 0) *created = true;
    return fd;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::openat(dirfd, path, os_flags | O_EXCL, mode);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    // Just EEXIST means that something already has the name; other failures, such as a missing
    // parent folder, would not be cured by the second open.
    if (errno != EEXIST) return -1;
    // Opens what is already there. O_CREAT is taken out so that this call cannot create a file
    // without `created` being set.
    fd = ::openat(dirfd, path, os_flags & ~O_CREAT, 0);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Removed between the two opens, or a dangling link: try again.
  }
  // A dangling link gets here after three rounds: the exclusive open says EEXIST because the link
  // exists, the plain one says ENOENT because its target does not. O_CREAT without O_EXCL follows
  // the link and creates the target.
  return ::openat(dirfd, path, os_flags, mode);
}

// Gives the varying part of temporary names, 1 to 10 decimal digits. Uniqueness does not rest on
// it: the callers create exclusively and draw again on a collision.
std::string RandomDigits() {
  uint32_t r = 0;
  // A failure returns -1, which converts to a huge unsigned value in this comparison and so also
  // differs from 4. The fallback then mixes the process id with the clock.
  if (::getrandom(&r, sizeof r, 0) != sizeof r) {
    r = static_cast<uint32_t>(::getpid()) * 2654435761u ^
        static_cast<uint32_t>(base::Time::Now().UnixNano());
  }
  return std::to_string(r);
}

// A File over a descriptor. refs_ counts running operations; the
// descriptor is closed by Close() or, when operations still run, by the last
// of them.
PosixFile::PosixFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

// Closes the descriptor if Close() never did; fd_ is -1 once it has been closed. refs_ is not
// consulted, so no operation may still be running when the object is destroyed.
PosixFile::~PosixFile() {
  base::MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

// Answers -1 as soon as Close() was called, even while a running operation still keeps the
// descriptor open. No reference is taken, so the number is good only as long as nobody closes the
// file.
int PosixFile::Fd() const {
  base::MutexLock lock(mu_);
  return closing_ ? -1 : fd_;
}

// Starts an operation. The descriptor it returns stays open until the matching ReleaseRef(), even
// if Close() is called meanwhile, so each success must be paired with exactly one ReleaseRef().
// After Close() it refuses with ErrClosed under the name of the operation.
Result<int> PosixFile::Acquire(std::string_view op) {
  base::MutexLock lock(mu_);
  if (closing_) return Unexpected(base::MakePathError(op, name_, base::ErrClosed()));
  ++refs_;
  return fd_;
}

void PosixFile::ReleaseRef() {
  base::MutexLock lock(mu_);
  // With two operations running when Close() is called, the first release takes refs_ from 2 to 1
  // and does nothing more; the second reaches 0 and closes.
  if (--refs_ == 0 && closing_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::size_t> PosixFile::Read(std::span<char> buf) {
  KV_ASSIGN_OR_RETURN(const int fd, Acquire("read"));
  Result<std::size_t> n = ReadSome(fd, buf);
  ReleaseRef();
  if (!n) return Unexpected(base::MakePathError("read", name_, n.error()));
  return n;
}

// Reads at `offset` without moving the file position that Read and Seek use. It makes one
// successful pread, so the count may be smaller than the buffer and is 0 at the end of the file.
Result<std::size_t> PosixFile::ReadAt(std::span<char> buf, int64_t offset) {
  KV_ASSIGN_OR_RETURN(const int fd, Acquire("read"));
  ssize_t n;
  do {
    n = ::pread(fd, buf.data(), buf.size(), offset);
  } while (n < 0 && errno == EINTR);
  // errno is copied before ReleaseRef(), which may close the descriptor and overwrite it. The
  // other operations that call the system directly keep the same order.
  const int err = errno;
  ReleaseRef();
  if (n < 0) return Unexpected(PathErrnoError("read", name_, err));
  return static_cast<std::size_t>(n);
}

Status PosixFile::Write(std::string_view data) {
  KV_ASSIGN_OR_RETURN(const int fd, Acquire("write"));
  Status s = WriteAll(fd, data);
  ReleaseRef();
  if (!s) return Unexpected(base::MakePathError("write", name_, s.error()));
  return s;
}

Result<int64_t> PosixFile::Seek(int64_t offset, Whence whence) {
  KV_ASSIGN_OR_RETURN(const int fd, Acquire("seek"));
  // Whatever is neither kStart nor kCurrent counts from the end of the file.
  const int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(fd, offset, w);
  const int err = errno;
  ReleaseRef();
  if (pos < 0) return Unexpected(PathErrnoError("seek", name_, err));
  return static_cast<int64_t>(pos);
}

Status PosixFile::Sync() {
  KV_ASSIGN_OR_RETURN(const int fd, Acquire("sync"));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ReleaseRef();
  if (rc != 0) return Unexpected(PathErrnoError("sync", name_, err));
  return base::Ok();
}

Status PosixFile::Chmod(uint32_t mode) {
  KV_ASSIGN_OR_RETURN(const int fd, Acquire("chmod"));
  const int rc = ::fchmod(fd, mode);
  const int err = errno;
  ReleaseRef();
  if (rc != 0) return Unexpected(PathErrnoError("chmod", name_, err));
  return base::Ok();
}

Status PosixFile::Truncate(int64_t size) {
  KV_ASSIGN_OR_RETURN(const int fd, Acquire("truncate"));
  const int rc = ::ftruncate(fd, size);
  const int err = errno;
  ReleaseRef();
  if (rc != 0) return Unexpected(PathErrnoError("truncate", name_, err));
  return base::Ok();
}

Result<FileInfo> PosixFile::Stat() {
  KV_ASSIGN_OR_RETURN(const int fd, Acquire("stat"));
  struct stat st;
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ReleaseRef();
  if (rc != 0) return Unexpected(PathErrnoError("stat", name_, err));
  // The name comes from the path the file was opened with, so it does not change when the file is
  // renamed.
  return InfoFromStat(base::filepath::Base(name_), st);
}

Result<bool> PosixFile::TryLock(LockMode mode, LockRange range) {
  KV_ASSIGN_OR_RETURN(const int fd, Acquire("lock"));
  Result<bool> got = TryLockFd(fd, mode, range);
  ReleaseRef();
  if (!got) return Unexpected(base::MakePathError("lock", name_, got.error()));
  return got;
}

// Waits while holding a reference, so a Close() from another thread returns at once and the
// descriptor stays open until the wait ends.
Status PosixFile::Lock(const base::Context& ctx, LockMode mode, LockRange range) {
  KV_ASSIGN_OR_RETURN(const int fd, Acquire("lock"));
  Status s = LockFdWait(ctx, fd, mode, range);
  ReleaseRef();
  // Cancellation and deadline errors go back unwrapped so that callers can compare them directly
  // with the context's own errors; other failures get the path added.
  if (!s && !base::Is(s.error(), base::ErrContextCanceled()) &&
      !base::Is(s.error(), base::ErrContextDeadlineExceeded())) {
    return Unexpected(base::MakePathError("lock", name_, s.error()));
  }
  return s;
}

Status PosixFile::Unlock(LockRange range) {
  KV_ASSIGN_OR_RETURN(const int fd, Acquire("unlock"));
  Status s = UnlockFd(fd, range);
  ReleaseRef();
  if (!s) return Unexpected(base::MakePathError("unlock", name_, s.error()));
  return s;
}

// Marks the file as closing under the mutex, which makes later operations fail, then closes
// outside it so that a slow close does not block them. A second call gets ErrClosed.
Status PosixFile::Close() {
  int fd;
  {
    base::MutexLock lock(mu_);
    if (closing_) return Unexpected(base::MakePathError("close", name_, base::ErrClosed()));
    closing_ = true;
    if (refs_ > 0) return base::Ok();  // the last running operation closes it
    // Leaves -1 behind so that the destructor does not close the same number again, which by then
    // might belong to another file.
    fd = std::exchange(fd_, -1);
  }
  // Linux has already released the descriptor when close reports EINTR, so this counts as closed.
  // Retrying could close a descriptor another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) return Unexpected(PathErrnoError("close", name_, errno));
  return base::Ok();
}

}  // namespace internal

namespace {

using internal::InfoFromStat;

// Adds a slash only where one is missing: "/tmp" and "x" give "/tmp/x", "/" and "x" give "/x". An
// empty `dir` would yield "/x", a path from the root, so callers pass "." for the current folder.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Splits a temporary-name pattern at its last star: "rec-*.tmp" gives "rec-" and ".tmp", "a*b*c"
// gives "a*b" and "c". Without a star the whole pattern is the prefix and the digits go at the
// end. Slashes are refused because they would move the result out of the chosen folder.
Status PrefixAndSuffix(std::string_view op, std::string_view pattern, std::string* prefix,
                       std::string* suffix) {
  if (pattern.find('/') != std::string_view::npos) {
    return Unexpected(base::MakePathError(op, pattern, Error("pattern contains path separator")));
  }
  const std::size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) {
    *prefix = std::string(pattern);
    suffix->clear();
  } else {
    *prefix = std::string(pattern.substr(0, star));
    *suffix = std::string(pattern.substr(star + 1));
  }
  return base::Ok();
}

// Sets a folder's mode exactly (mkdir applies the umask).
void FixDirMode(const char* path, uint32_t mode) {
  // Working through a descriptor ties the change to the folder that was opened, and O_NOFOLLOW
  // rejects a link put in its place. The open can fail because the umask took away the owner's
  // read permission; the mode is then set by path.
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    ::fchmod(fd, mode);
    ::close(fd);
  } else {
    ::chmod(path, mode);
  }
}

// Removes `name` below the folder `parent_fd` (whose path is `parent`),
// recursing into folders through descriptors so that no link is followed.
Status RemoveAllAt(int parent_fd, const std::string& parent, const std::string& name) {
  // Built for error texts and for joining child names; the system calls use `parent_fd` and the
  // bare name.
  const std::string path = JoinPath(parent, name);
  if (HoldsNul(name)) return Unexpected(PathErrnoError("unlinkat", path, EINVAL));
  // Tries the name as a file first, which also removes a link without touching its target. A name
  // that is already gone counts as removed.
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return base::Ok();
  const int unlink_err = errno;
  // These three can mean that the name is a folder: Linux says EISDIR, POSIX names EPERM, and
  // EACCES leaves it open. Other errors are final.
  if (unlink_err != EISDIR && unlink_err != EPERM && unlink_err != EACCES) {
    return Unexpected(PathErrnoError("unlinkat", path, unlink_err));
  }
  // O_NOFOLLOW with O_DIRECTORY makes this succeed only for a real folder, so a link swapped in
  // after the unlink attempt is not entered. The descriptor stays open during the recursion, so
  // each level of depth uses one.
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Ok();
    // It is not a folder after all, so the failed unlink was the real problem and its error is
    // reported.
    if (errno == ENOTDIR || errno == ELOOP) return Unexpected(PathErrnoError("unlinkat", path, unlink_err));
    return Unexpected(PathErrnoError("openfdat", path, errno));
  }
  std::vector<Error> errs;
  // Lists again after each pass because others may add entries meanwhile. It ends when the folder
  // is empty, when listing fails, when a full pass removes nothing, or after ten rounds.
  for (int round = 0; round < 10; ++round) {
    std::vector<DirEntry> entries;
    Status listed = internal::ReadDirFd(fd, path, entries);
    if (!listed) {
      errs.push_back(listed.error());
      break;
    }
    if (entries.empty()) break;
    std::size_t failed = 0;
    for (const DirEntry& e : entries) {
      Status s = RemoveAllAt(fd, path, e.name);
      if (!s) {
        ++failed;
        // Keeps the first failure only; later ones would not be reported anyway.
        if (errs.empty()) errs.push_back(s.error());
      }
    }
    if (failed == entries.size()) break;  // no progress
  }
  ::close(fd);
  // This call decides the outcome: if the folder can be removed, errors collected on the way no
  // longer matter.
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return base::Ok();
  const int rmdir_err = errno;
  // A child's error names the entry that blocked the removal, which says more than the "not empty"
  // error of the folder.
  if (!errs.empty()) return Unexpected(errs.front());
  return Unexpected(PathErrnoError("unlinkat", path, rmdir_err));
}

// The FileSystem over real system calls. It has no fields, so one instance serves all callers.
// Paths arrive as string views, which need not end in NUL, so each method copies them into a
// std::string before calling the system.
class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> OpenFile(std::string_view path, int flags, uint32_t mode) override {
    if (HoldsNul(path)) return Unexpected(PathErrnoError("open", path, EINVAL));
    const std::string p(path);
    bool created = false;
    const int fd = internal::OpenExactAt(AT_FDCWD, p.c_str(), internal::ToOsFlags(flags), mode, &created);
    if (fd < 0) return Unexpected(PathErrnoError("open", path, errno));
    // The umask may have removed bits at creation, so the mode is set again, but only for a file
    // this call made; an existing file keeps its own. With umask 077 and mode 0640 the file starts
    // as 0600 and ends as 0640.
    if (created && ::fchmod(fd, mode) != 0) {
      const int err = errno;
      ::close(fd);
      return Unexpected(PathErrnoError("chmod", path, err));
    }
    return std::unique_ptr<File>(new internal::PosixFile(fd, p));
  }

  Result<std::unique_ptr<File>> CreateTemp(std::string_view dir, std::string_view pattern,
                                           uint32_t mode) override {
    const std::string folder = dir.empty() ? TempDir() : std::string(dir);
    std::string prefix, suffix;
    KV_RETURN_IF_ERROR(PrefixAndSuffix("createtemp", pattern, &prefix, &suffix));
    prefix = JoinPath(folder, prefix);
    for (int attempt = 0; attempt < 10000; ++attempt) {
      const std::string name = prefix + internal::RandomDigits() + suffix;
      auto file = OpenFile(name, kReadWrite | kCreate | kExclusive, mode);
      // Success and every error except "exists" end the loop; a missing folder, for instance,
      // would fail the same way 10000 times.
      if (file || !base::Is(file.error(), base::ErrExist())) return file;
    }
    return Unexpected(base::MakePathError("createtemp", prefix + "*" + suffix, base::ErrExist()));
  }

  Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) override {
    const std::string folder = dir.empty() ? TempDir() : std::string(dir);
    std::string prefix, suffix;
    KV_RETURN_IF_ERROR(PrefixAndSuffix("mkdirtemp", pattern, &prefix, &suffix));
    prefix = JoinPath(folder, prefix);
    for (int attempt = 0; attempt < 10000; ++attempt) {
      const std::string name = prefix + internal::RandomDigits() + suffix;
      // mkdir fails if the name exists in any form, so success means that this call made the
      // folder.
      Status made = Mkdir(name, 0700);
      if (made) return name;
      if (!base::Is(made.error(), base::ErrExist())) return Unexpected(made.error());
    }
    return Unexpected(base::MakePathError("mkdirtemp", prefix + "*" + suffix, base::ErrExist()));
  }

  Status Rename(std::string_view old_path, std::string_view new_path) override {
    if (HoldsNul(old_path) || HoldsNul(new_path)) {
      return Unexpected(base::LinkErrnoError("rename", old_path, new_path, EINVAL));
    }
    if (::rename(std::string(old_path).c_str(), std::string(new_path).c_str()) != 0) {
      return Unexpected(base::LinkErrnoError("rename", old_path, new_path, errno));
    }
    return base::Ok();
  }

  Status SyncDir(std::string_view path) override {
    if (HoldsNul(path)) return Unexpected(PathErrnoError("open", path, EINVAL));
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Unexpected(PathErrnoError("open", path, errno));
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    // EINVAL is how a file system says that it cannot sync a folder; there is nothing more to do
    // then, so it counts as success.
    if (rc != 0 && err != EINVAL) return Unexpected(PathErrnoError("sync", path, err));
    return base::Ok();
  }

  Status Mkdir(std::string_view path, uint32_t mode) override {
    if (HoldsNul(path)) return Unexpected(PathErrnoError("mkdir", path, EINVAL));
    const std::string p(path);
    if (::mkdir(p.c_str(), mode) != 0) return Unexpected(PathErrnoError("mkdir", path, errno));
    FixDirMode(p.c_str(), mode);
    return base::Ok();
  }

  // Creates missing parents from the top down. Stat follows links, so a link to a folder is
  // accepted as existing. For "a/b//" the scans skip the trailing slashes and stop at j = 2, so
  // the parent "a" is made first and then the path itself.
  Status MkdirAll(std::string_view path, uint32_t mode) override {
    if (auto info = Stat(path)) {
      if (info->IsDir()) return base::Ok();
      return Unexpected(PathErrnoError("mkdir", path, ENOTDIR));
    }
    std::size_t i = path.size();
    while (i > 0 && path[i - 1] == '/') --i;
    std::size_t j = i;
    while (j > 0 && path[j - 1] != '/') --j;
    // j is the length up to and including the slash before the last name. For "/a" it is 1 and for
    // "a" it is 0, and neither has a parent to create.
    if (j > 1) KV_RETURN_IF_ERROR(MkdirAll(path.substr(0, j - 1), mode));
    Status made = Mkdir(path, mode);
    if (!made) {
      // "foo/." and races with another creator.
      auto info = Lstat(path);
      if (info && info->IsDir()) return base::Ok();
      return made;
    }
    return base::Ok();
  }

  // Removes a file, link or empty folder without asking first which it is: unlink handles the
  // first two and rmdir the last. For a folder with entries, unlink says EISDIR and rmdir
  // ENOTEMPTY, and the latter is reported.
  Status Remove(std::string_view path) override {
    if (HoldsNul(path)) return Unexpected(PathErrnoError("remove", path, EINVAL));
    const std::string p(path);
    if (::unlink(p.c_str()) == 0) return base::Ok();
    int err = errno;
    if (::rmdir(p.c_str()) == 0) return base::Ok();
    // rmdir of a file says ENOTDIR on every system; then unlink's error is
    // the real one.
    if (errno != ENOTDIR) err = errno;
    return Unexpected(PathErrnoError("remove", path, err));
  }

  // Tries a plain Remove first and goes on to RemoveAllAt only if that fails. Something that does
  // not exist counts as removed.
  Status RemoveAll(std::string_view path) override {
    if (path.empty()) return base::Ok();
    if (path == "." || path.ends_with("/.")) {
      return Unexpected(PathErrnoError("RemoveAll", path, EINVAL));
    }
    Status removed = Remove(path);
    if (removed || base::Is(removed.error(), base::ErrNotExist())) return base::Ok();
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const std::size_t slash = trimmed.rfind('/');
    // Splits into parent and last name: "a/b/" gives "a" and "b", "/x" gives "/" and "x", "x"
    // gives "." and "x". Links in the parent path are followed; the last name and everything below
    // it are not.
    const std::string parent = slash == std::string_view::npos ? "."
                               : slash == 0                   ? "/"
                                                              : std::string(trimmed.substr(0, slash));
    const std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    if (HoldsNul(parent)) return Unexpected(PathErrnoError("open", parent, EINVAL));
    const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) {
      // Without the parent the target cannot exist either, so the goal is already met.
      if (errno == ENOENT) return base::Ok();
      return Unexpected(PathErrnoError("open", parent, errno));
    }
    Status s = RemoveAllAt(parent_fd, parent, name);
    ::close(parent_fd);
    return s;
  }

  Status Chmod(std::string_view path, uint32_t mode) override {
    if (HoldsNul(path)) return Unexpected(PathErrnoError("chmod", path, EINVAL));
    if (::chmod(std::string(path).c_str(), mode) != 0) {
      return Unexpected(PathErrnoError("chmod", path, errno));
    }
    return base::Ok();
  }

  Status Symlink(std::string_view target, std::string_view link_path) override {
    if (HoldsNul(target) || HoldsNul(link_path)) {
      return Unexpected(base::LinkErrnoError("symlink", target, link_path, EINVAL));
    }
    if (::symlink(std::string(target).c_str(), std::string(link_path).c_str()) != 0) {
      return Unexpected(base::LinkErrnoError("symlink", target, link_path, errno));
    }
    return base::Ok();
  }

  Result<FileInfo> Stat(std::string_view path) override {
    if (HoldsNul(path)) return Unexpected(PathErrnoError("stat", path, EINVAL));
    struct stat st;
    if (::stat(std::string(path).c_str(), &st) != 0) return Unexpected(PathErrnoError("stat", path, errno));
    return InfoFromStat(base::filepath::Base(path), st);
  }

  Result<FileInfo> Lstat(std::string_view path) override {
    if (HoldsNul(path)) return Unexpected(PathErrnoError("lstat", path, EINVAL));
    struct stat st;
    if (::lstat(std::string(path).c_str(), &st) != 0) {
      return Unexpected(PathErrnoError("lstat", path, errno));
    }
    return InfoFromStat(base::filepath::Base(path), st);
  }

  Result<std::string> ReadLink(std::string_view path) override {
    if (HoldsNul(path)) return Unexpected(PathErrnoError("readlink", path, EINVAL));
    const std::string p(path);
    std::string buf(128, '\0');
    for (;;) {
      const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
      if (n < 0) return Unexpected(PathErrnoError("readlink", path, errno));
      // readlink cuts a long target silently and adds no NUL. A count equal to the buffer size may
      // therefore be a cut one: a target of exactly 128 bytes is read again with 256.
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }

  Result<std::string> EvalSymlinks(std::string_view path) override;

  Status ReadDirInto(std::string_view path, std::vector<DirEntry>& out) override {
    if (HoldsNul(path)) return Unexpected(PathErrnoError("open", path, EINVAL));
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Unexpected(PathErrnoError("open", path, errno));
    Status s = internal::ReadDirFd(fd, path, out);
    ::close(fd);
    return s;
  }

  Result<std::string> ReadFile(std::string_view path) override {
    if (HoldsNul(path)) return Unexpected(PathErrnoError("open", path, EINVAL));
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Unexpected(PathErrnoError("open", path, errno));
    std::string out;
    struct stat st;
    // The size is just a hint for the allocation. Files under /proc can report 0 and still have
    // content, so the loop reads until it gets 0 bytes.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + 512);
    char buf[32768];
    for (;;) {
      Result<std::size_t> n = ReadSome(fd, buf);
      if (!n) {
        ::close(fd);
        return Unexpected(base::MakePathError("read", path, n.error()));
      }
      if (*n == 0) break;
      out.append(buf, *n);
    }
    ::close(fd);
    return out;
  }
};

}  // namespace

// Walks `path` one element at a time and collects the resolved part in `dest`, which holds no
// links. `vol` is "/" for an absolute path and empty for a relative one, and vol_len keeps the
// backward scans from eating it. `start` and `end` bracket the current element.
Result<std::string> PosixFileSystem::EvalSymlinks(std::string_view input) {
  // Go's filepath.walkSymlinks on Unix.
  std::string path(input);
  std::size_t vol_len = (!path.empty() && path[0] == '/') ? 1 : 0;
  std::string vol = path.substr(0, vol_len);
  std::string dest = vol;
  int links_walked = 0;
  for (std::size_t start = vol_len, end = vol_len; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    const std::string_view elem = std::string_view(path).substr(start, end - start);
    if (elem == ".") continue;
    if (elem == "..") {
      // Looks for the last slash in `dest` to drop one name: "/a/b" becomes "/a". Since `dest` has
      // its links resolved, this gives the true parent of a link's target.
      std::ptrdiff_t r = static_cast<std::ptrdiff_t>(dest.size()) - 1;
      for (; r >= static_cast<std::ptrdiff_t>(vol_len); --r) {
        if (dest[static_cast<std::size_t>(r)] == '/') break;
      }
      // Nothing can be dropped when no slash is left after `vol` or when the last name is itself
      // "..". The ".." is then appended, so "../.." grows to "../../.."; "/a" becomes "/a/..",
      // which Clean shortens at the end.
      if (r < static_cast<std::ptrdiff_t>(vol_len) ||
          std::string_view(dest).substr(static_cast<std::size_t>(r) + 1) == "..") {
        if (dest.size() > vol_len) dest += '/';
        dest += "..";
      } else {
        dest.resize(static_cast<std::size_t>(r));
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest += '/';
    dest += elem;
    KV_ASSIGN_OR_RETURN(const FileInfo info, Lstat(dest));
    if (info.type != FileType::kSymlink) {
      // Text remains after something that is not a folder, as in "f/x" or "f/".
      if (!info.IsDir() && end < path.size()) return Unexpected(base::ErrnoError(ENOTDIR));
      continue;
    }
    // Bounds the walk for links that lead back to themselves: 255 may be followed, the next one
    // fails.
    if (++links_walked > 255) return Unexpected("EvalSymlinks: too many links");
    KV_ASSIGN_OR_RETURN(const std::string link, ReadLink(dest));
    // Puts the link's text in place of the part walked so far and keeps the rest. With `dest`
    // "/t/rel", path "/t/rel/sub/f" and link "real", the new path is "real/sub/f".
    path = link + path.substr(end);
    if (!link.empty() && link[0] == '/') {
      // An absolute target starts over from the root, and a relative walk becomes an absolute one.
      // `end` is 1 to skip the leading slash.
      dest = "/";
      end = 1;
      vol = "/";
      vol_len = 1;
    } else {
      // A relative target counts from the folder holding the link, so the link's own name is cut
      // from `dest`: "/t/rel" becomes "/t". The walk then restarts at the beginning of the new
      // path.
      std::ptrdiff_t r = static_cast<std::ptrdiff_t>(dest.size()) - 1;
      for (; r >= static_cast<std::ptrdiff_t>(vol_len); --r) {
        if (dest[static_cast<std::size_t>(r)] == '/') break;
      }
      if (r < static_cast<std::ptrdiff_t>(vol_len)) {
        dest = vol;
      } else {
        dest.resize(static_cast<std::size_t>(r));
      }
      end = 0;
    }
  }
  return base::filepath::Clean(dest);
}

// Reads from the current position to the end, not from the start of the file.
Result<std::string> ReadAll(File& file) {
  std::string out;
  char buf[32768];
  for (;;) {
    KV_ASSIGN_OR_RETURN(const std::size_t n, file.Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// Collects into a fresh vector, so a listing that fails midway returns the error and no partial
// entries.
Result<std::vector<DirEntry>> FileSystem::ReadDir(std::string_view path) {
  std::vector<DirEntry> out;
  KV_RETURN_IF_ERROR(ReadDirInto(path, out));
  return out;
}

// Truncates and writes in place, so readers can see a partly written file. `mode` matters only if
// the file is new.
Status FileSystem::WriteFile(std::string_view path, std::string_view data, uint32_t mode) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<File> file, OpenFile(path, kWriteOnly | kCreate | kTruncate, mode));
  Status written = file->Write(data);
  // Closes even after a failed write. The write error wins if both fail; otherwise the close error
  // is returned, since close can be where a delayed write failure shows up.
  Status closed = file->Close();
  if (!written) return written;
  return closed;
}

FileSystem& DefaultFileSystem() {
  // Created on first use, which the language makes thread-safe, and never deleted, so it stays
  // usable while other static objects are being destroyed.
  static PosixFileSystem* fs = new PosixFileSystem();
  return *fs;
}

Status HardLink(std::string_view old_path, std::string_view new_path) {
  if (HoldsNul(old_path) || HoldsNul(new_path)) {
    return Unexpected(base::LinkErrnoError("link", old_path, new_path, EINVAL));
  }
  if (::link(std::string(old_path).c_str(), std::string(new_path).c_str()) != 0) {
    return Unexpected(base::LinkErrnoError("link", old_path, new_path, errno));
  }
  return base::Ok();
}

std::string TempDir() {
  std::string dir = ProcessEnvironment().Get("TMPDIR");
  // An empty value is treated like no value, since it would otherwise make temporary paths start
  // at the root.
  if (dir.empty()) dir = "/tmp";
  return dir;
}

}  // namespace kelvara::platform
