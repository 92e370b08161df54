/*
 * Watches a folder tree through an OS watcher and hands batched changes to a handler, backed by a
 * periodic snapshot comparison for what events miss. Start registers the watches and takes the
 * first snapshot before it returns, then a task runs the loop; without an OS watcher it starts a
 * polling backend instead. In the loop, events become root-relative paths, gather as pending
 * changes and are flushed after a quiet spell or a maximum wait. Each flush also updates the
 * stored snapshot, so the next comparison does not report the same changes again.
 */
#include "fswatch/fsnotify.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/filepath.h"
#include "fswatch/polling.h"
#include "fswatch/snapshot.h"
#include "platform/file_system.h"
#include "resources/workspacenames/names.h"

namespace kelvara::fswatch {
namespace {

using Clock = std::chrono::steady_clock;
using platform::DirEntry;
using platform::FileType;

// Lstat does not follow links, so a symlink to a folder answers false, as does a path that cannot
// be looked up.
bool IsFolderNow(const std::string& path) {
  auto info = platform::DefaultFileSystem().Lstat(path);
  return info && info->IsDir();
}

// `path` relative to `base` in "/" form, when it lies within it ("." for
// the base itself).
std::optional<std::string> RelativeWithin(std::string_view base, std::string_view path) {
  auto rel = base::filepath::Rel(base, path);
  // Testing for "../" with its slash keeps a name such as "..notes", which does lie inside base.
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return *rel;
}

// The state of one watch; after Start returns only its task touches it.
class FsnotifyWatch {
 public:
  FsnotifyWatch(const FsnotifySettings& s, std::string root, std::unique_ptr<Watcher> watcher, ChangeHandler handler)
      : s_(s), root_(std::move(root)), watcher_(std::move(watcher)), handler_(std::move(handler)) {}

  // Registration and the first snapshot, before Start answers.
  void Prepare() {
    git_dir_ = ResolveGitDir(root_);
    dirs_ = RegisterTreeWatches(root_, 0);
    RegisterGitDirWatches();
    // Taken after the watches are in place, so a change made during the walk still raises an
    // event. If it fails, fallback_ stays empty and the next successful comparison runs against
    // nothing.
    if (auto snap = SnapshotTree(root_, s_.max_entries); snap) {
      fallback_ = std::move(*snap);
    } else {
      s_.logger.Warn("filesystem watch initial snapshot failed",
                     {{"working directory", root_}, {"error", snap.error()}});
    }
  }

  void Run(const base::Context& ctx);

 private:
  int RegisterTreeWatches(const std::string& folder, int count);
  void RegisterGitDirWatches();
  std::vector<Change> TranslateEvent(const WatchEvent& ev);
  std::vector<Change> TranslateGitEvent(const WatchEvent& ev, const std::string& rel, const ChangeKind& kind);
  std::vector<std::string> SnapshotRelativePaths(const std::string& folder) const;
  void RefreshFingerprint(const std::string& change_path);
  void Take(const WatchEvent& ev);
  void Flush();
  void CompareFallback();

  const FsnotifySettings s_;
  const std::string root_;
  std::unique_ptr<Watcher> watcher_;
  const ChangeHandler handler_;
  // Empty switches off all git handling.
  std::string git_dir_;
  // Running total of tree folders added, handed back to RegisterTreeWatches so that the cap spans
  // calls. Git folders are not counted here.
  int dirs_ = 0;
  // Baseline for CompareFallback, keyed by the same relative paths that changes carry, including
  // the ".git/" form.
  Snapshot fallback_;
  PendingChanges pending_;
  // Meaningful only while pending_ holds something; Take sets it when a batch opens.
  Clock::time_point first_event_;
  std::optional<Clock::time_point> batch_due_;
};

int FsnotifyWatch::RegisterTreeWatches(const std::string& folder, int count) {
  bool capped = false;
  WalkTree(folder, [&](std::string_view rel, const DirEntry& entry) {
    if (entry.type != FileType::kDirectory) return WalkStep::kContinue;
    // The starting folder is exempt from the name test, so a watch on a folder with a skipped name
    // still covers its contents.
    if (!rel.empty() && SkippedName(entry.name)) return WalkStep::kSkipDir;
    if (count >= s_.max_watched_dirs) {
      capped = true;
      return WalkStep::kStop;
    }
    const std::string dir = rel.empty() ? folder : folder + "/" + std::string(rel);
    // A folder that cannot be added does not use up the cap, and the walk still goes on into its
    // children.
    if (auto st = watcher_->Add(dir); !st) {
      s_.logger.Debug("filesystem watch add dir failed", {{"dir", dir}, {"error", st.error()}});
    } else {
      ++count;
    }
    return WalkStep::kContinue;
  });
  if (capped) {
    s_.logger.Warn("filesystem watch directory cap reached, uncovered subtrees rely on fallback poll",
                   {{"working directory", root_},
                    {"max_watched_dirs", s_.max_watched_dirs},
                    {"fallback_interval", base::Duration(s_.fallback_interval)}});
  }
  return count;
}

// Can be called again whenever new ref folders appear: the watcher's own list shows what is
// already covered, so only missing folders are added.
void FsnotifyWatch::RegisterGitDirWatches() {
  if (git_dir_.empty()) return;
  std::vector<std::string> listed = watcher_->WatchList();
  std::set<std::string> watched(listed.begin(), listed.end());
  auto add = [&](const std::string& dir) {
    // The limit here counts every watch the watcher lists, tree folders included, so a tree that
    // has used up the cap leaves no room for git folders.
    if (watched.contains(dir) || watched.size() >= static_cast<std::size_t>(s_.max_watched_dirs) ||
        !IsFolderNow(dir)) {
      return;
    }
    if (auto st = watcher_->Add(dir); !st) {
      s_.logger.Debug("filesystem watch add git dir failed", {{"dir", dir}, {"error", st.error()}});
    } else {
      watched.insert(dir);
    }
  };
  add(git_dir_);
  add(git_dir_ + "/logs");
  add(git_dir_ + "/refs");
  WalkGitHeadRefs(git_dir_, s_.max_entries, [&](std::string_view rel, const DirEntry& entry) {
    if (entry.type == FileType::kDirectory) add(git_dir_ + "/" + std::string(rel));
  });
}

std::vector<Change> FsnotifyWatch::TranslateEvent(const WatchEvent& ev) {
  // Only a pure permission change is dropped; one combined with a write goes on.
  if (ev.ops == kOpChmod) return {};
  const std::string path = base::filepath::Clean(ev.path);
  // Removal wins over creation: an event carrying both is reported as deleted.
  const ChangeKind kind((ev.ops & (kOpRemove | kOpRename)) ? kDeleted : (ev.ops & kOpCreate) ? kAdded : kUpdated);
  // Tried before the root, because the git directory can lie inside it and its paths follow
  // different rules.
  if (!git_dir_.empty()) {
    if (auto rel = RelativeWithin(git_dir_, path)) return TranslateGitEvent(ev, *rel, kind);
  }
  auto rel = RelativeWithin(root_, path);
  if (!rel || *rel == ".") return {};
  std::string_view rest = *rel;
  // Walks the path element by element: for "a/b/c.txt" it tests a, b and c.txt against the skipped
  // names, and c.txt alone against the hidden files.
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (SkippedName(element)) return {};
    if (slash == std::string_view::npos) {
      if (workspacenames::HiddenFile(element)) return {};
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  std::vector<Change> out = {{*rel, kind}};
  // Files can land in a new folder before its watch exists and raise no event, so its contents are
  // listed and reported as added. Registering comes first, so that a file made after the listing
  // still raises an event.
  if ((ev.ops & kOpCreate) && IsFolderNow(path)) {
    dirs_ = RegisterTreeWatches(path, dirs_);
    for (std::string& p : SnapshotRelativePaths(path)) out.push_back({std::move(p), ChangeKind(kAdded)});
  }
  return out;
}

std::vector<Change> FsnotifyWatch::TranslateGitEvent(const WatchEvent& ev, const std::string& rel,
                                                     const ChangeKind& kind) {
  const bool ref_folder = rel == "logs" || rel == "refs" || rel == "refs/heads" || rel.starts_with("refs/heads/");
  if ((ev.ops & kOpCreate) && ref_folder && IsFolderNow(git_dir_ + "/" + rel)) {
    RegisterGitDirWatches();
    std::vector<Change> out;
    // The trailing slash keeps a new "refs/heads/fix" from also matching files under
    // "refs/heads/fixes/".
    const std::string prefix = rel + "/";
    WalkGitHeadRefs(git_dir_, s_.max_entries, [&](std::string_view ref, const DirEntry& entry) {
      if (entry.type != FileType::kDirectory && ref.starts_with(prefix)) {
        out.push_back({".git/" + std::string(ref), ChangeKind(kAdded)});
      }
    });
    return out;
  }
  if (WatchedGitMetadata(rel)) return {{".git/" + rel, kind}};
  return {};
}

std::vector<std::string> FsnotifyWatch::SnapshotRelativePaths(const std::string& folder) const {
  std::vector<std::string> out;
  WalkTree(folder, [&](std::string_view rel, const DirEntry& entry) {
    if (rel.empty()) return WalkStep::kContinue;
    if (entry.type == FileType::kDirectory && SkippedName(entry.name)) return WalkStep::kSkipDir;
    if (entry.type != FileType::kDirectory && workspacenames::HiddenFile(entry.name)) return WalkStep::kContinue;
    // Checked after the filters, so skipped and hidden entries do not use up the limit.
    if (out.size() >= static_cast<std::size_t>(s_.max_entries)) return WalkStep::kStop;
    // Rebased from folder to the watch root: with root "/w" and folder "/w/a", the entry "b.txt"
    // becomes "a/b.txt".
    if (auto r = RelativeWithin(root_, folder + "/" + std::string(rel))) out.push_back(std::move(*r));
    return WalkStep::kContinue;
  });
  return out;
}

void FsnotifyWatch::RefreshFingerprint(const std::string& change_path) {
  std::string abs;
  if (change_path.starts_with(".git/")) {
    if (git_dir_.empty()) return;
    // Drops the five characters of ".git/", so ".git/refs/heads/main" is looked up as
    // "refs/heads/main" under git_dir_.
    abs = git_dir_ + "/" + change_path.substr(5);
  } else {
    abs = root_ + "/" + change_path;
  }
  auto info = platform::DefaultFileSystem().Lstat(abs);
  // A failed lookup counts as a missing file, so its entry leaves the baseline.
  if (!info) {
    fallback_.erase(change_path);
  } else {
    fallback_[change_path] = FingerprintOf(*info);
  }
}

void FsnotifyWatch::Take(const WatchEvent& ev) {
  std::vector<Change> changes = TranslateEvent(ev);
  if (changes.empty()) return;
  const Clock::time_point now = Clock::now();
  if (pending_.Empty()) first_event_ = now;
  for (const Change& c : changes) pending_.Add(c);
  // Each event pushes the flush back by the debounce, but never beyond max_wait after the batch's
  // first event. With 300 ms and 1000 ms, an event 200 ms into the batch makes it due at 500 ms,
  // while one at 900 ms has only 100 ms left.
  auto delay = s_.max_wait - (now - first_event_);
  if (delay < Clock::duration::zero()) delay = Clock::duration::zero();
  if (delay > s_.debounce) delay = s_.debounce;
  batch_due_ = now + std::chrono::duration_cast<Clock::duration>(delay);
}

void FsnotifyWatch::Flush() {
  batch_due_.reset();
  if (pending_.Empty()) return;
  std::vector<Change> batch = pending_.Sorted();
  // Fingerprints are read now rather than when the event came, so the baseline holds the state at
  // flush time.
  for (const Change& c : batch) RefreshFingerprint(c.path);
  pending_ = PendingChanges();
  if (handler_) handler_(batch);
}

void FsnotifyWatch::CompareFallback() {
  auto snap = SnapshotTree(root_, s_.max_entries);
  // The old baseline is kept on failure, so the next tick still finds what changed since the last
  // good one.
  if (!snap) {
    s_.logger.Warn("filesystem watch fallback snapshot failed",
                   {{"working directory", root_}, {"error", snap.error()}});
    return;
  }
  std::vector<Change> changes = DiffSnapshots(fallback_, *snap);
  fallback_ = std::move(*snap);
  if (!changes.empty() && handler_) handler_(changes);
}

void FsnotifyWatch::Run(const base::Context& ctx) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(s_.fallback_interval);
  Clock::time_point next_tick = Clock::now() + interval;
  while (!ctx.Done()) {
    // Sleeps until the earlier of the batch's due time and the next comparison, so one wait serves
    // both timers.
    const Clock::time_point due = batch_due_ && *batch_due_ < next_tick ? *batch_due_ : next_tick;
    auto [wait_ctx, cancel] = base::WithDeadline(ctx, due);
    auto got = watcher_->Next(wait_ctx);
    cancel();
    // Tested before the result, so that stopping the watch is not logged as a watcher error. A
    // batch still waiting at this point is not delivered.
    if (ctx.Done()) break;
    if (got) {
      for (const base::Error& err : got->errors) {
        s_.logger.Warn("filesystem watch os watcher error", {{"working directory", root_}, {"error", err}});
      }
      for (const WatchEvent& ev : got->events) Take(ev);
    } else if (!base::Is(got.error(), base::ErrContextDeadlineExceeded())) {
      // The watcher is gone: nothing more will come from it.
      s_.logger.Warn("filesystem watch os watcher error", {{"working directory", root_}, {"error", got.error()}});
      break;
    }
    const Clock::time_point now = Clock::now();
    // Flushing ahead of the comparison updates the baseline first, so changes in a batch that is
    // due are not found a second time.
    if (batch_due_ && now >= *batch_due_) Flush();
    if (now >= next_tick) {
      CompareFallback();
      next_tick += interval;
      // Ticks missed during a long handler call are skipped, not made up: with a 30 s interval, a
      // tick due at 30 s but handled at 95 s is followed by one at 125 s.
      if (next_tick <= now) next_tick = now + interval;
    }
  }
  if (auto st = watcher_->Close(); !st) {
    s_.logger.Debug("filesystem watch watcher close failed", {{"working directory", root_}, {"error", st.error()}});
  }
}

// Zero and negative durations both count as unset.
template <typename D>
D OrDefault(D value, D fallback) {
  return value > D::zero() ? value : fallback;
}

}  // namespace

// Fills in unset settings once, so the watch can rely on positive limits, which it casts to
// unsigned sizes, and on a usable logger and watcher factory.
FsnotifyBackend::FsnotifyBackend(FsnotifySettings s) : s_(std::move(s)) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  s_.debounce = OrDefault<nanoseconds>(s_.debounce, milliseconds(300));
  s_.max_wait = OrDefault<nanoseconds>(s_.max_wait, milliseconds(1000));
  s_.fallback_interval = OrDefault<nanoseconds>(s_.fallback_interval, std::chrono::seconds(30));
  if (s_.max_entries <= 0) s_.max_entries = 20000;
  if (s_.max_watched_dirs <= 0) s_.max_watched_dirs = 4096;
  if (s_.logger.handler() == nullptr) s_.logger = logging::Default();
  if (!s_.new_watcher) s_.new_watcher = NewSystemWatcher;
}

std::shared_ptr<FsnotifyBackend> NewFsnotifyBackend(FsnotifySettings settings) {
  return std::make_shared<FsnotifyBackend>(std::move(settings));
}

base::Result<std::shared_ptr<WatchHandle>> FsnotifyBackend::Start(const base::Context& ctx, std::string_view folder,
                                                                  ChangeHandler handler) {
  const std::string root = CanonicalPath(folder);
  // An empty canonical path yields success with a null handle, so callers must test the handle as
  // well as the result.
  if (root.empty()) return std::shared_ptr<WatchHandle>();
  KV_RETURN_IF_ERROR(CheckWatchableFolder(root));
  auto watcher = s_.new_watcher();
  if (!watcher) {
    s_.logger.Warn("filesystem watch os watcher unavailable, degrading to fallback poll",
                   {{"working directory", root},
                    {"interval", base::Duration(s_.fallback_interval)},
                    {"error", watcher.error()}});
    return PollingBackend({s_.fallback_interval, s_.max_entries, s_.logger}).Start(ctx, root, std::move(handler));
  }
  auto watch = std::make_shared<FsnotifyWatch>(s_, root, std::move(*watcher), std::move(handler));
  // Runs before the task exists, so the watch's fields need no lock; afterwards only the task uses
  // them.
  watch->Prepare();
  auto [watch_ctx, cancel] = base::WithCancel(ctx);
  auto lifetime = std::make_shared<WatchLifetime>(cancel);
  // The task's copy of the shared pointer keeps the watch alive after Start returns.
  lifetime->Run([watch, watch_ctx] { watch->Run(watch_ctx); });
  return std::shared_ptr<WatchHandle>(lifetime);
}

}  // namespace kelvara::fswatch
