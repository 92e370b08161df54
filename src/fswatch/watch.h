// Watching one workspace folder: the change records a watch reports, the
// back-end interface that starts watches and the handle that ends them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace kelvara::fswatch {

// "added", "updated" or "deleted".
using ChangeKind = std::string;
inline constexpr std::string_view kAdded = "added";
inline constexpr std::string_view kUpdated = "updated";
inline constexpr std::string_view kDeleted = "deleted";

// One changed path: relative to the watched folder with "/" separators, or
// ".git/" and the path within the git dir for git metadata.
struct Change {
  std::string path;
  ChangeKind kind;

  bool operator==(const Change&) const = default;
};

// Called with each batch of changes, on the watch's own task.
using ChangeHandler = std::function<void(const std::vector<Change>&)>;

// Go's fs.ErrInvalid ("invalid argument"): the watched path is no folder.
const base::Error& ErrInvalid();

// Ends a watch. Safe to call from any task.
class WatchHandle {
 public:
  virtual ~WatchHandle() = default;
  // Cancels the watch; any number of calls.
  virtual void Stop() = 0;
  // Waits for the watch task to end: ok then, ctx's error when ctx ends
  // first.
  virtual base::Status Wait(const base::Context& ctx) = 0;
};

// Starts watches. Abstract so the service can run on the event-driven
// back-end, the polling one, or a test's.
class Backend {
 public:
  virtual ~Backend() = default;
  // A running watch of `folder`; nullptr without an error when the folder is
  // blank (nothing to watch). Fails with the folder's status error, or
  // ErrInvalid when it is no folder. The watch ends with ctx or Stop.
  virtual base::Result<std::shared_ptr<WatchHandle>> Start(const base::Context& ctx, std::string_view folder,
                                                           ChangeHandler handler) = 0;
};

// The merged kind when `incoming` meets `existing` for one path; an empty
// `existing` means none.
ChangeKind MergeChangeKind(std::string_view existing, std::string_view incoming);

// Changes of one batch, each path once.
class PendingChanges {
 public:
  void Add(const Change& c);
  bool Empty() const { return kinds_.empty(); }
  std::size_t Size() const { return kinds_.size(); }
  // By path in byte order.
  std::vector<Change> Sorted() const;

 private:
  std::map<std::string, ChangeKind> kinds_;
};

// Trimmed; blank stays blank; otherwise absolute (the trimmed path when the
// current folder cannot be had) and cleaned.
std::string CanonicalPath(std::string_view path);

// The handle of one watch task: its context's cancel and a signal fired
// when the task has ended. Dropping the last reference stops the watch and
// waits for its task, so it must not be dropped on the task itself.
class WatchLifetime : public WatchHandle {
 public:
  explicit WatchLifetime(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~WatchLifetime() override;
  void Stop() override { cancel_(); }
  base::Status Wait(const base::Context& ctx) override;
  // Runs `body` as the watch task (once), firing the done signal when it
  // returns.
  void Run(std::function<void()> body);

 private:
  base::CancelFunc cancel_;
  base::Signal done_;
  base::TaskGroup task_;  // last: waited for before the rest goes
};

}  // namespace kelvara::fswatch
