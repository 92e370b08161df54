/*
 * Holds what the back-ends share: merging changes of one path, putting folder paths in one form
 * and running a watch task. A back-end passes its loop to Run, Stop cancels that loop's context,
 * and Wait returns once the loop has ended.
 */
#include "fswatch/watch.h"

#include <algorithm>

#include "base/filepath.h"
#include "base/unicode.h"
#include "platform/working_dir.h"

namespace kelvara::fswatch {

const base::Error& ErrInvalid() {
  static const base::Error err("invalid argument");
  return err;
}

// Kinds are relative to the state before the batch: deleted then added is updated, while added
// then updated stays added.
ChangeKind MergeChangeKind(std::string_view existing, std::string_view incoming) {
  if (existing.empty() || incoming == kDeleted) return ChangeKind(incoming);
  if (existing == kAdded) return ChangeKind(kAdded);
  if (existing == kDeleted) return ChangeKind(kUpdated);
  return ChangeKind(incoming == kAdded ? kAdded : kUpdated);
}

void PendingChanges::Add(const Change& c) {
  auto [it, inserted] = kinds_.try_emplace(c.path, c.kind);
  if (!inserted) it->second = MergeChangeKind(it->second, c.kind);
}

std::vector<Change> PendingChanges::Sorted() const {
  std::vector<Change> out;
  out.reserve(kinds_.size());
  for (const auto& [path, kind] : kinds_) out.push_back({path, kind});
  return out;  // std::map keeps byte order
}

std::string CanonicalPath(std::string_view path) {
  const std::string trimmed(base::TrimSpace(path));
  if (trimmed.empty()) return trimmed;
  if (base::filepath::IsAbs(trimmed)) return base::filepath::Clean(trimmed);
  auto wd = platform::Getwd();
  if (!wd) return trimmed;
  return base::filepath::Join({*wd, trimmed});
}

// Cancel comes first, as task_'s destructor then waits for the body to end.
WatchLifetime::~WatchLifetime() { cancel_(); }

base::Status WatchLifetime::Wait(const base::Context& ctx) {
  // Checked first so that an ended watch gives ok even when ctx has ended too.
  if (done_.Fired()) return base::Ok();
  if (done_.Wait(ctx)) return base::Ok();
  return base::Unexpected(*ctx.Err());
}

void WatchLifetime::Run(std::function<void()> body) {
  task_.Go([this, body = std::move(body)] {
    body();
    done_.Fire();
  });
}

}  // namespace kelvara::fswatch
