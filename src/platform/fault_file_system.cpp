/*
 * Puts a log and a failure check in front of another file system. Each path operation first calls
 * Check, which records it and returns the hook's errno: nonzero becomes an error built here, zero
 * lets the call through to base_. Opened files pass through Wrap, which returns a FaultFile that
 * sends its reads, writes, syncs and locks through the same Check, so one log and one hook cover
 * both levels. A FaultFile keeps a reference to its file system, which must therefore outlive it.
 */
#include "platform/fault_file_system.h"

#include <atomic>
#include <memory>

namespace kelvara::platform {

using base::Result;
using base::Status;
using base::Unexpected;

namespace {

// A File whose calls pass the owner's hook first.
class FaultFile final : public File {
 public:
  FaultFile(FaultInjectingFileSystem& fs, std::unique_ptr<File> file)
      : fs_(fs), file_(std::move(file)) {}

  const std::string& Name() const override { return file_->Name(); }
  int Fd() const override { return file_->Fd(); }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (int e = fs_.Check(FsOp::kFileRead, Name())) return Fail("read", e);
    return file_->Read(buf);
  }
  // Shares kFileRead with Read, so a FailOnce skip count runs over both kinds of read together.
  Result<std::size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    if (int e = fs_.Check(FsOp::kFileRead, Name())) return Fail("read", e);
    return file_->ReadAt(buf, offset);
  }
  Status Write(std::string_view data) override {
    if (int e = fs_.Check(FsOp::kFileWrite, Name())) return Fail("write", e);
    return file_->Write(data);
  }
  // Goes straight to the wrapped file, as do Stat and Unlock: no hook is asked and nothing is
  // recorded.
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    return file_->Seek(offset, whence);
  }
  Status Sync() override {
    if (int e = fs_.Check(FsOp::kFileSync, Name())) return Fail("sync", e);
    return file_->Sync();
  }
  Status Chmod(uint32_t mode) override {
    if (int e = fs_.Check(FsOp::kFileChmod, Name())) return Fail("chmod", e);
    return file_->Chmod(mode);
  }
  Status Truncate(int64_t size) override {
    if (int e = fs_.Check(FsOp::kFileTruncate, Name())) return Fail("truncate", e);
    return file_->Truncate(size);
  }
  Result<FileInfo> Stat() override { return file_->Stat(); }
  // An injected failure is an error, not the `false` that means another holder has the lock. Lock
  // uses the same kFileLock, so both advance one count.
  Result<bool> TryLock(LockMode mode, LockRange range) override {
    if (int e = fs_.Check(FsOp::kFileLock, Name())) return Fail("lock", e);
    return file_->TryLock(mode, range);
  }
  Status Lock(const base::Context& ctx, LockMode mode, LockRange range) override {
    if (int e = fs_.Check(FsOp::kFileLock, Name())) return Fail("lock", e);
    return file_->Lock(ctx, mode, range);
  }
  Status Unlock(LockRange range) override { return file_->Unlock(range); }
  Status Close() override {
    // Closing comes before the check so that an injected failure cannot leak the descriptor. When
    // the hook does fail the call, its errno replaces whatever the real close returned.
    Status closed = file_->Close();
    if (int e = fs_.Check(FsOp::kFileClose, Name())) return Fail("close", e);
    return closed;
  }

 private:
  // Returns the bare unexpected value, which converts to Status and to any Result<T>, so one
  // helper serves every method above.
  std::unexpected<base::Error> Fail(std::string_view op, int err) const {
    return Unexpected(base::PathErrnoError(op, Name(), err));
  }

  FaultInjectingFileSystem& fs_;
  std::unique_ptr<File> file_;
};

}  // namespace

// An empty hook turns injection off. A call that has already copied the old hook in Check still
// finishes with it.
void FaultInjectingFileSystem::SetHook(Hook hook) {
  base::MutexLock lock(mu_);
  hook_ = std::move(hook);
}

// With skip = 2, matching calls see the counts 0, 1 and 2, and only the third fails. Later ones
// pass because the count keeps rising. Each FailOnce starts again from 0.
void FaultInjectingFileSystem::FailOnce(FsOp op, int err, int skip) {
  // Counts matching calls; the one numbered `skip` fails.
  auto seen = std::make_shared<std::atomic<int>>(0);
  SetHook([=](FsOp called, std::string_view) {
    if (called != op) return 0;
    return seen->fetch_add(1) == skip ? err : 0;
  });
}

std::vector<std::pair<FsOp, std::string>> FaultInjectingFileSystem::Calls() const {
  base::MutexLock lock(mu_);
  return calls_;
}

// Leaves the hook alone, including the count a pending FailOnce has reached.
void FaultInjectingFileSystem::ClearCalls() {
  base::MutexLock lock(mu_);
  calls_.clear();
}

// The call is logged before the hook decides, so Calls() also lists the operations that were made
// to fail.
int FaultInjectingFileSystem::Check(FsOp op, std::string_view path) {
  Hook hook;
  {
    base::MutexLock lock(mu_);
    calls_.emplace_back(op, std::string(path));
    // Working on a copy lets the hook call SetHook, Calls or ClearCalls itself without deadlocking
    // on mu_.
    hook = hook_;
  }
  return hook ? hook(op, path) : 0;
}

// An error from base_ passes through unchanged, and only a real file gets the wrapper.
Result<std::unique_ptr<File>> FaultInjectingFileSystem::Wrap(Result<std::unique_ptr<File>> file) {
  if (!file) return file;
  return std::unique_ptr<File>(new FaultFile(*this, std::move(*file)));
}

Result<std::unique_ptr<File>> FaultInjectingFileSystem::OpenFile(std::string_view path, int flags,
                                                                 uint32_t mode) {
  if (int e = Check(FsOp::kOpenFile, path)) return Unexpected(base::PathErrnoError("open", path, e));
  return Wrap(base_.OpenFile(path, flags, mode));
}

Result<std::unique_ptr<File>> FaultInjectingFileSystem::CreateTemp(std::string_view dir,
                                                                   std::string_view pattern,
                                                                   uint32_t mode) {
  // No file name exists yet, so the hook and the error text get `dir`. Later operations on the
  // file report its full Name().
  if (int e = Check(FsOp::kCreateTemp, dir)) return Unexpected(base::PathErrnoError("open", dir, e));
  return Wrap(base_.CreateTemp(dir, pattern, mode));
}

Result<std::string> FaultInjectingFileSystem::MkdirTemp(std::string_view dir, std::string_view pattern) {
  if (int e = Check(FsOp::kMkdirTemp, dir)) return Unexpected(base::PathErrnoError("mkdir", dir, e));
  return base_.MkdirTemp(dir, pattern);
}

Status FaultInjectingFileSystem::Rename(std::string_view old_path, std::string_view new_path) {
  // The hook and the log see only the old path; the new one appears just in the error text.
  if (int e = Check(FsOp::kRename, old_path)) {
    return Unexpected(base::LinkErrnoError("rename", old_path, new_path, e));
  }
  return base_.Rename(old_path, new_path);
}

Status FaultInjectingFileSystem::SyncDir(std::string_view path) {
  if (int e = Check(FsOp::kSyncDir, path)) return Unexpected(base::PathErrnoError("sync", path, e));
  return base_.SyncDir(path);
}

Status FaultInjectingFileSystem::Mkdir(std::string_view path, uint32_t mode) {
  if (int e = Check(FsOp::kMkdir, path)) return Unexpected(base::PathErrnoError("mkdir", path, e));
  return base_.Mkdir(path, mode);
}

// One check covers the whole chain of folders. The single steps happen inside base_ and do not
// count as kMkdir.
Status FaultInjectingFileSystem::MkdirAll(std::string_view path, uint32_t mode) {
  if (int e = Check(FsOp::kMkdirAll, path)) return Unexpected(base::PathErrnoError("mkdir", path, e));
  return base_.MkdirAll(path, mode);
}

Status FaultInjectingFileSystem::Remove(std::string_view path) {
  if (int e = Check(FsOp::kRemove, path)) return Unexpected(base::PathErrnoError("remove", path, e));
  return base_.Remove(path);
}

Status FaultInjectingFileSystem::RemoveAll(std::string_view path) {
  if (int e = Check(FsOp::kRemoveAll, path)) return Unexpected(base::PathErrnoError("unlinkat", path, e));
  return base_.RemoveAll(path);
}

Status FaultInjectingFileSystem::Chmod(std::string_view path, uint32_t mode) {
  if (int e = Check(FsOp::kChmod, path)) return Unexpected(base::PathErrnoError("chmod", path, e));
  return base_.Chmod(path, mode);
}

Status FaultInjectingFileSystem::Symlink(std::string_view target, std::string_view link_path) {
  // Here the path checked is the link to be created, not its target.
  if (int e = Check(FsOp::kSymlink, link_path)) {
    return Unexpected(base::LinkErrnoError("symlink", target, link_path, e));
  }
  return base_.Symlink(target, link_path);
}

Result<FileInfo> FaultInjectingFileSystem::Stat(std::string_view path) {
  if (int e = Check(FsOp::kStat, path)) return Unexpected(base::PathErrnoError("stat", path, e));
  return base_.Stat(path);
}

Result<FileInfo> FaultInjectingFileSystem::Lstat(std::string_view path) {
  if (int e = Check(FsOp::kLstat, path)) return Unexpected(base::PathErrnoError("lstat", path, e));
  return base_.Lstat(path);
}

Result<std::string> FaultInjectingFileSystem::ReadLink(std::string_view path) {
  if (int e = Check(FsOp::kReadLink, path)) return Unexpected(base::PathErrnoError("readlink", path, e));
  return base_.ReadLink(path);
}

Result<std::string> FaultInjectingFileSystem::EvalSymlinks(std::string_view path) {
  if (int e = Check(FsOp::kEvalSymlinks, path)) return Unexpected(base::PathErrnoError("lstat", path, e));
  return base_.EvalSymlinks(path);
}

Status FaultInjectingFileSystem::ReadDirInto(std::string_view path, std::vector<DirEntry>& out) {
  // An injected failure returns before `out` is touched, so it never imitates a listing that
  // breaks off part way.
  if (int e = Check(FsOp::kReadDir, path)) return Unexpected(base::PathErrnoError("open", path, e));
  return base_.ReadDirInto(path, out);
}

Result<std::string> FaultInjectingFileSystem::ReadFile(std::string_view path) {
  // Counts as one kReadFile: the open and reads inside base_ do not reach this hook, so a failure
  // set for kOpenFile or kFileRead does not affect it.
  if (int e = Check(FsOp::kReadFile, path)) return Unexpected(base::PathErrnoError("open", path, e));
  return base_.ReadFile(path);
}

}  // namespace kelvara::platform
