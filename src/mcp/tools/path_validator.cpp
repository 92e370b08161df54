/*
 * Turns paths given to the tools into absolute paths inside the workspace, and serialises changes
 * to one file. Checks build on each other: ValidatePath resolves the path through a view, StatPath
 * adds the file information, and ValidateFile and ValidateDirectory then test the kind. Methods
 * that take no view open one with Files() and close it before returning. The lock table at the end
 * is separate from the validator and shared by the whole process.
 */
#include "mcp/tools/path_validator.h"

#include <map>
#include <utility>

#include "base/filepath.h"
#include "base/sync.h"
#include "platform/working_dir.h"

namespace kelvara::tools {
namespace {

// Go's filepath.Abs: the current folder for "", cleaned; as given when the
// current folder is unknown.
std::string AbsoluteFolder(std::string_view dir) {
  if (base::filepath::IsAbs(dir)) return base::filepath::Clean(dir);
  auto cwd = platform::Getwd();
  if (!cwd) return std::string(dir);
  return base::filepath::Join({*cwd, dir});
}

// The file information of a workspace path's final target, or the tools'
// errors for a missing path and the view's refusals.
base::Result<platform::FileInfo> StatIn(workspacefs::ScopedFS& view, const std::string& abs) {
  auto info = view.Stat(abs);
  if (!info) {
    // A missing path is tested first because the mapping below would pass that error on in its own
    // wording.
    if (base::Is(info.error(), base::ErrNotExist())) return base::Unexpected("file not found");
    return base::Unexpected(MapWorkspaceFSError(info.error()));
  }
  return info;
}

// The process-wide table of per-path locks.
struct MutationQueue {
  struct Entry {
    base::Mutex mu;
    // Calls holding or waiting for this entry; guarded by the queue's mu, not by the entry's own.
    int refs = 0;
  };
  base::Mutex mu;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries KV_GUARDED_BY(mu);
};

MutationQueue& Queue() {
  // Never deleted, so calls made while the process shuts down still find the table.
  static MutationQueue* queue = new MutationQueue();
  return *queue;
}

}  // namespace

base::Error MapWorkspaceFSError(const base::Error& err) {
  if (base::Is(err, workspacefs::ErrPathOutsideRoot()) ||
      base::Is(err, workspacefs::ErrPathNotRelative())) {
    return base::Error("path traversal not allowed");
  }
  if (base::Is(err, workspacefs::ErrPathRequired())) return base::Error("path is required");
  return err;
}

PathValidator::PathValidator(std::string_view working_dir)
    : requested_path_(AbsoluteFolder(working_dir)) {
  workspace_path_ = requested_path_;
  // Files() reads only requested_path_, which is already set, so it can be called during
  // construction. A failed open or an empty root keeps the fallback assigned above.
  if (auto view = Files(); view && !(*view)->Root().empty()) {
    workspace_path_ = (*view)->Root();
    (void)(*view)->Close();
  }
}

base::Result<std::unique_ptr<workspacefs::ScopedFS>> PathValidator::Files() const {
  return workspacefs::NewScopedFS(requested_path_);
}

base::Result<std::string> PathValidator::ValidatePath(workspacefs::ScopedFS& view,
                                                      std::string_view path) const {
  if (path.empty()) return view.Root();
  auto abs = view.Abs(path);
  if (!abs) return base::Unexpected(MapWorkspaceFSError(abs.error()));
  return abs;
}

base::Result<std::string> PathValidator::StatPath(workspacefs::ScopedFS& view, std::string_view path,
                                                  platform::FileInfo* info) const {
  KV_ASSIGN_OR_RETURN(std::string abs, ValidatePath(view, path));
  KV_ASSIGN_OR_RETURN(platform::FileInfo got, StatIn(view, abs));
  if (info != nullptr) *info = std::move(got);
  return abs;
}

base::Result<std::string> PathValidator::ValidateFile(workspacefs::ScopedFS& view,
                                                      std::string_view path,
                                                      platform::FileInfo* info) const {
  // A local copy, since both checks need the type even when the caller passes no info; the
  // caller's info is written only once they pass.
  platform::FileInfo got;
  KV_ASSIGN_OR_RETURN(std::string abs, StatPath(view, path, &got));
  if (got.IsDir()) return base::Unexpected("path is not a file");
  if (!workspacefs::HasFileContent(got.type)) return base::Unexpected("path is not a regular file");
  if (info != nullptr) *info = std::move(got);
  return abs;
}

base::Result<std::string> PathValidator::ValidateDirectory(workspacefs::ScopedFS& view,
                                                           std::string_view path) const {
  platform::FileInfo info;
  KV_ASSIGN_OR_RETURN(std::string abs, StatPath(view, path, &info));
  if (!info.IsDir()) return base::Unexpected("path is not a directory");
  return abs;
}

base::Result<std::string> PathValidator::ValidateDirectory(std::string_view path) const {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<workspacefs::ScopedFS> view, Files());
  // Kept as a Result instead of unwrapped by the macro, so that the view is closed on failure too.
  auto abs = ValidateDirectory(*view, path);
  (void)view->Close();
  return abs;
}

std::string PathValidator::RelativePath(std::string_view path) const {
  auto rel = base::filepath::Rel(workspace_path_, path);
  return rel ? *rel : std::string(path);
}

base::Result<std::unique_ptr<platform::File>> PathValidator::OpenFileForRead(
    std::string_view path) const {
  auto attached = attached_files.Open(path);
  // An error ends the call here. Success with a null pointer means the path is no attachment, and
  // the workspace is tried next.
  if (!attached || *attached != nullptr) return attached;
  KV_ASSIGN_OR_RETURN(std::unique_ptr<workspacefs::ScopedFS> view, Files());
  // The lambda confines the macro's early return, so the Close below runs on failure too. The file
  // is handed out after its view is closed.
  auto file = [&]() -> base::Result<std::unique_ptr<platform::File>> {
    KV_ASSIGN_OR_RETURN(std::string abs, ValidateFile(*view, path, nullptr));
    auto opened = view->Open(abs);
    if (!opened) return base::Unexpected(MapWorkspaceFSError(opened.error()));
    return opened;
  }();
  (void)view->Close();
  return file;
}

base::Status WithFileMutationQueue(std::string_view path, const std::function<base::Status()>& op) {
  const std::string key = base::filepath::Clean(path);
  MutationQueue& queue = Queue();
  std::shared_ptr<MutationQueue::Entry> entry;
  {
    base::MutexLock lock(queue.mu);
    auto& slot = queue.entries[key];
    if (!slot) slot = std::make_shared<MutationQueue::Entry>();
    entry = slot;
    // Counted before the table lock is dropped, so a call finishing on the same path cannot erase
    // the entry while this one waits. With two calls refs is 2: the first to finish leaves 1 and
    // the entry stays, the second reaches 0 and erases it.
    ++entry->refs;
  }
  base::Status status;
  {
    // The table lock is already released, so a long op holds up only calls with the same key.
    base::MutexLock lock(entry->mu);
    status = op();
  }
  base::MutexLock lock(queue.mu);
  if (--entry->refs == 0) queue.entries.erase(key);
  return status;
}

std::size_t FileMutationQueueSizeForTesting() {
  MutationQueue& queue = Queue();
  base::MutexLock lock(queue.mu);
  return queue.entries.size();
}

}  // namespace kelvara::tools
