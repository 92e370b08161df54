/*
 * Watches a folder by taking a snapshot at a fixed interval and reporting how it differs from the
 * one before. Start checks the folder, takes the first snapshot on the caller's thread and hands
 * it to a task that loops until its context ends. The loop owns the latest good snapshot, so no
 * locking is needed for it.
 */
#include "fswatch/polling.h"

#include "fswatch/snapshot.h"
#include "platform/file_system.h"

namespace kelvara::fswatch {
namespace {

constexpr std::chrono::nanoseconds kDefaultPollInterval = std::chrono::seconds(2);
constexpr int kDefaultMaxEntries = 20000;

// Ticks from the first snapshot on, every interval, until ctx ends.
void PollLoop(const base::Context& ctx, const std::string& folder, std::chrono::nanoseconds interval,
              int max_entries, const logging::Logger& logger, Snapshot last, const ChangeHandler& handler) {
  // Deadlines advance from the previous deadline, not from the end of the work. With a 2 s
  // interval and a 0.5 s snapshot the loop waits 1.5 s. The handler runs in this loop too, so a
  // slow one delays the next snapshot.
  auto next = std::chrono::steady_clock::now() + interval;
  while (!ctx.WaitUntil(next)) {
    next += interval;
    auto snap = SnapshotTree(folder, max_entries);
    if (!snap) {
      // `last` is kept on failure, so the next good snapshot is compared with the older one and
      // still shows what changed meanwhile.
      logger.Warn("filesystem watch snapshot failed", {{"working directory", folder}, {"error", snap.error()}});
      continue;
    }
    std::vector<Change> changes = DiffSnapshots(last, *snap);
    last = std::move(*snap);
    if (!changes.empty() && handler) handler(changes);
  }
}

}  // namespace

base::Status CheckWatchableFolder(std::string_view folder) {
  auto info = platform::DefaultFileSystem().Stat(folder);
  if (!info) return base::Unexpected(info.error());
  if (!info->IsDir()) return base::Unexpected(ErrInvalid());
  return base::Ok();
}

PollingBackend::PollingBackend(PollingSettings s)
    : interval_(s.interval > std::chrono::nanoseconds::zero() ? s.interval : kDefaultPollInterval),
      max_entries_(s.max_entries > 0 ? s.max_entries : kDefaultMaxEntries),
      logger_(s.logger.handler() != nullptr ? s.logger : logging::Default()) {}

std::shared_ptr<PollingBackend> NewPollingBackend(PollingSettings settings) {
  return std::make_shared<PollingBackend>(std::move(settings));
}

base::Result<std::shared_ptr<WatchHandle>> PollingBackend::Start(const base::Context& ctx, std::string_view folder,
                                                                 ChangeHandler handler) {
  const std::string root = CanonicalPath(folder);
  // An empty root is no error: the caller gets success with a null handle and no task is started.
  if (root.empty()) return std::shared_ptr<WatchHandle>();
  KV_RETURN_IF_ERROR(CheckWatchableFolder(root));
  // The first snapshot is taken here, not on the task, so that nothing
  // changed after Start answers can hide in it.
  Snapshot first;
  if (auto snap = SnapshotTree(root, max_entries_); snap) {
    first = std::move(*snap);
  } else {
    // The watch starts all the same, with an empty baseline, so the first good snapshot reports
    // its entries as added.
    logger_.Warn("filesystem watch initial snapshot failed", {{"working directory", root}, {"error", snap.error()}});
  }
  // The loop ends when the caller's ctx ends or when the lifetime calls cancel.
  auto [watch_ctx, cancel] = base::WithCancel(ctx);
  auto lifetime = std::make_shared<WatchLifetime>(cancel);
  lifetime->Run([watch_ctx, root, interval = interval_, max_entries = max_entries_, logger = logger_,
                 first = std::move(first), handler = std::move(handler)]() mutable {
    PollLoop(watch_ctx, root, interval, max_entries, logger, std::move(first), handler);
  });
  return std::shared_ptr<WatchHandle>(lifetime);
}

}  // namespace kelvara::fswatch
