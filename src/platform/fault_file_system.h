// A FileSystem for tests that forwards to another one and fails chosen
// operations on cue, so that a test can show that a failed fsync, rename or
// folder sync loses nothing (LevelDB's fault-injection idea).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "platform/file_system.h"

namespace kelvara::platform {

// The operations a FaultInjectingFileSystem can fail. The kFile* ones act on
// a File it opened; their path is the file's Name().
enum class FsOp {
  kOpenFile,
  kCreateTemp,
  kMkdirTemp,
  kRename,
  kSyncDir,
  kMkdir,
  kMkdirAll,
  kRemove,
  kRemoveAll,
  kChmod,
  kSymlink,
  kStat,
  kLstat,
  kReadLink,
  kEvalSymlinks,
  kReadDir,
  kReadFile,
  kFileRead,
  kFileWrite,
  kFileSync,
  kFileChmod,
  kFileTruncate,
  kFileLock,
  kFileClose,
};

// Forwards every call to `base` after asking the hook. A hook that returns
// an errno value other than 0 makes the call fail with that errno, in the
// operation's own Go text ("sync /d/f: input/output error", "rename a b:
// ..."), without reaching `base`; a failed kFileClose still closes the file.
// Every call is recorded (op and path) in order. Safe for concurrent use;
// mu_ guards hook_ and calls_. The hook runs without mu_ held.
class FaultInjectingFileSystem final : public FileSystem {
 public:
  using Hook = std::function<int(FsOp op, std::string_view path)>;

  explicit FaultInjectingFileSystem(FileSystem& base) : base_(base) {}

  void SetHook(Hook hook);
  // Fails the next call of `op` (after `skip` successful ones) with `err`;
  // replaces any hook.
  void FailOnce(FsOp op, int err, int skip = 0);
  std::vector<std::pair<FsOp, std::string>> Calls() const;
  void ClearCalls();

  base::Result<std::unique_ptr<File>> OpenFile(std::string_view path, int flags,
                                               uint32_t mode) override;
  base::Result<std::unique_ptr<File>> CreateTemp(std::string_view dir, std::string_view pattern,
                                                 uint32_t mode = 0600) override;
  base::Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) override;
  base::Status Rename(std::string_view old_path, std::string_view new_path) override;
  base::Status SyncDir(std::string_view path) override;
  base::Status Mkdir(std::string_view path, uint32_t mode) override;
  base::Status MkdirAll(std::string_view path, uint32_t mode) override;
  base::Status Remove(std::string_view path) override;
  base::Status RemoveAll(std::string_view path) override;
  base::Status Chmod(std::string_view path, uint32_t mode) override;
  base::Status Symlink(std::string_view target, std::string_view link_path) override;
  base::Result<FileInfo> Stat(std::string_view path) override;
  base::Result<FileInfo> Lstat(std::string_view path) override;
  base::Result<std::string> ReadLink(std::string_view path) override;
  base::Result<std::string> EvalSymlinks(std::string_view path) override;
  base::Status ReadDirInto(std::string_view path, std::vector<DirEntry>& out) override;
  base::Result<std::string> ReadFile(std::string_view path) override;

  // Records the call and asks the hook; the errno to fail with, or 0. Used
  // by the files it hands out.
  int Check(FsOp op, std::string_view path);

 private:
  base::Result<std::unique_ptr<File>> Wrap(base::Result<std::unique_ptr<File>> file);

  FileSystem& base_;
  mutable base::Mutex mu_;
  Hook hook_ KV_GUARDED_BY(mu_);
  std::vector<std::pair<FsOp, std::string>> calls_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::platform
