// Files and folders behind one injectable interface.
//
// Everything that must survive a crash (journals, durable replaces, locks)
// reaches the disk through a FileSystem, so that a test can hand in one that
// fails fsync, rename or the folder sync on cue (see fault_file_system.h).
// DefaultFileSystem() is the real POSIX implementation.
//
// Errors carry Go's texts ("open /x: no such file or directory", "rename a
// b: ...") with base::PathError / base::LinkError details, and match
// base::ErrNotExist() and friends with base::Is().
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kelvara::platform {

enum class FileType {
  kRegular,
  kDirectory,
  kSymlink,
  kNamedPipe,
  kSocket,
  kCharDevice,
  kBlockDevice,
  kUnknown,
};

// What stat(2) tells about a file (Go's fs.FileInfo plus the identity
// fields that confined opening compares).
struct FileInfo {
  std::string name;  // the last element of the path it was asked for
  FileType type = FileType::kUnknown;
  uint32_t mode = 0;  // permission, setuid, setgid and sticky bits (07777)
  int64_t size = 0;
  base::Time mod_time;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;

  bool IsDir() const { return type == FileType::kDirectory; }
  bool IsRegular() const { return type == FileType::kRegular; }
  uint32_t Perm() const { return mode & 0777; }
};

// One entry of a folder listing (Go's fs.DirEntry). The type comes from the
// listing, or from lstat where the file system does not report it.
struct DirEntry {
  std::string name;
  FileType type = FileType::kUnknown;
};

// Open flags: our own bits, translated by the implementation. Exactly one of
// the three access modes, or-ed with any of the rest.
enum OpenFlag : int {
  kReadOnly = 0,
  kWriteOnly = 1,
  kReadWrite = 2,
  kAccessMask = 3,
  kCreate = 1 << 3,
  kExclusive = 1 << 4,
  kTruncate = 1 << 5,
  kAppend = 1 << 6,
  kNoFollow = 1 << 7,   // fail when the final element is a symbolic link
  kDirectory = 1 << 8,  // fail unless it is a folder
  kNonBlock = 1 << 9,   // do not block opening a pipe or device
};

enum class LockMode { kShared, kExclusive };

// A byte range of a lock; length 0 reaches to the end of the file and
// beyond, so the default locks the whole file.
struct LockRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

// An open file. Safe for concurrent use: operations running in other
// threads keep the descriptor alive, and Close() releases it when the last
// of them returns, so a descriptor number is never reused under a running
// read. Operations after Close() fail with "<op> <name>: file already
// closed" (base::ErrClosed()).
//
// Locks are open-file-description locks: they belong to this File (not to
// the process), conflict with every other open of the same file, in this
// process or another, and are released when it is closed.
class File {
 public:
  virtual ~File() = default;

  // The path it was opened with.
  virtual const std::string& Name() const = 0;
  // The descriptor, for poll() and for handing to a child; -1 when closed or
  // when the file has none.
  virtual int Fd() const = 0;

  // One read: the byte count, 0 at end of file.
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual base::Result<std::size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
  // Writes every byte (or fails).
  virtual base::Status Write(std::string_view data) = 0;
  virtual base::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // fsync(2): "sync <name>: <errno>".
  virtual base::Status Sync() = 0;
  virtual base::Status Chmod(uint32_t mode) = 0;
  virtual base::Status Truncate(int64_t size) = 0;
  virtual base::Result<FileInfo> Stat() = 0;

  // Takes the lock without waiting: true when granted, false when another
  // open file holds a conflicting lock.
  virtual base::Result<bool> TryLock(LockMode mode, LockRange range = {}) = 0;
  // Waits for the lock until ctx ends; then returns ctx's error unwrapped
  // (base::ErrContextCanceled() or ...DeadlineExceeded()).
  virtual base::Status Lock(const base::Context& ctx, LockMode mode,
                            LockRange range = {}) = 0;
  virtual base::Status Unlock(LockRange range = {}) = 0;

  // Closes once; a second Close() fails with "close <name>: file already
  // closed".
  virtual base::Status Close() = 0;
};

// Reads from the current offset to the end of the file.
base::Result<std::string> ReadAll(File& file);

// The operating system's files, by path. Implementations are safe for
// concurrent use. Modes given for new files and folders are applied exactly,
// whatever the umask.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Go's os.OpenFile with OpenFlag bits. A file that this call creates gets
  // exactly `mode`; an existing file keeps its mode. "open <path>: <errno>".
  virtual base::Result<std::unique_ptr<File>> OpenFile(std::string_view path, int flags,
                                                       uint32_t mode) = 0;
  // Go's os.CreateTemp: a new file in `dir` (the temp folder when empty)
  // named by `pattern` with its last "*" (or its end) replaced by a random
  // number, created exclusively with `mode`, opened read-write.
  virtual base::Result<std::unique_ptr<File>> CreateTemp(std::string_view dir,
                                                         std::string_view pattern,
                                                         uint32_t mode = 0600) = 0;
  // Go's os.MkdirTemp with mode 0700; returns the new folder's path.
  virtual base::Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) = 0;

  // rename(2), replacing a file at `new_path`. It is not durable until the
  // folder is synced. "rename <old> <new>: <errno>".
  virtual base::Status Rename(std::string_view old_path, std::string_view new_path) = 0;
  // fsync(2) of a folder, making its entries (a rename, a new file)
  // durable. A file system that cannot sync folders (EINVAL) counts as
  // success. "open <path>: ..." or "sync <path>: ...".
  virtual base::Status SyncDir(std::string_view path) = 0;

  virtual base::Status Mkdir(std::string_view path, uint32_t mode) = 0;
  // Go's os.MkdirAll: an existing folder is success; an existing non-folder
  // fails with "mkdir <path>: not a directory". New folders get `mode`.
  virtual base::Status MkdirAll(std::string_view path, uint32_t mode) = 0;
  // Go's os.Remove: a file or an empty folder.
  virtual base::Status Remove(std::string_view path) = 0;
  // Go's os.RemoveAll: a missing path is success; links are removed, never
  // followed.
  virtual base::Status RemoveAll(std::string_view path) = 0;
  virtual base::Status Chmod(std::string_view path, uint32_t mode) = 0;
  virtual base::Status Symlink(std::string_view target, std::string_view link_path) = 0;

  // Links followed / final link not followed. "stat <path>: ..." /
  // "lstat <path>: ...".
  virtual base::Result<FileInfo> Stat(std::string_view path) = 0;
  virtual base::Result<FileInfo> Lstat(std::string_view path) = 0;
  virtual base::Result<std::string> ReadLink(std::string_view path) = 0;
  // Go's filepath.EvalSymlinks: the path with every link resolved, cleaned.
  virtual base::Result<std::string> EvalSymlinks(std::string_view path) = 0;

  // The entries of a folder sorted by name, without "." and "..". When the
  // listing fails part way, `out` holds the entries read so far (sorted) and
  // the error is returned.
  virtual base::Status ReadDirInto(std::string_view path, std::vector<DirEntry>& out) = 0;
  virtual base::Result<std::string> ReadFile(std::string_view path) = 0;

  // Conveniences over the calls above.
  base::Result<std::unique_ptr<File>> Open(std::string_view path) {
    return OpenFile(path, kReadOnly, 0);
  }
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view path);
  // Go's os.WriteFile (not durable: no sync, no rename).
  base::Status WriteFile(std::string_view path, std::string_view data, uint32_t mode);
};

// The real file system. Stateless; lives for the whole program.
FileSystem& DefaultFileSystem();

// Go's os.Link: `new_path` becomes a hard link to `old_path`. Fails with
// "link <old> <new>: ..." (a base::LinkError).
base::Status HardLink(std::string_view old_path, std::string_view new_path);

// Go's os.TempDir: $TMPDIR from the process environment, else "/tmp".
std::string TempDir();

}  // namespace kelvara::platform
