// The event-driven back-end: change notifications on every folder of the
// tree and on the git dir's ref folders, batched after a quiet period, with
// a slow full snapshot comparison for whatever notification missed.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "fswatch/watch.h"
#include "fswatch/watcher.h"
#include "logging/logger.h"

namespace kelvara::fswatch {

// Each value not above 0 takes its default.
struct FsnotifySettings {
  std::chrono::nanoseconds debounce{0};           // 300 ms: quiet period before a batch goes
  std::chrono::nanoseconds max_wait{0};           // 1 s: longest wait after a batch's first event
  std::chrono::nanoseconds fallback_interval{0};  // 30 s: snapshot comparison; polling without a watcher
  int max_entries = 0;                            // 20000: snapshots, ref walks, new-folder listings
  int max_watched_dirs = 0;                       // 4096: folders registered with the watcher
  logging::Logger logger{};                       // the process logger when it has no handler
  WatcherFactory new_watcher{};                   // the system's watcher when empty
};

// Registers the folders and takes the first snapshot before Start returns,
// so a change made right after it is reported. Without a watcher it
// starts a polling watch at the fallback interval instead.
class FsnotifyBackend final : public Backend {
 public:
  explicit FsnotifyBackend(FsnotifySettings settings);
  base::Result<std::shared_ptr<WatchHandle>> Start(const base::Context& ctx, std::string_view folder,
                                                   ChangeHandler handler) override;

  const FsnotifySettings& settings() const { return s_; }

 private:
  FsnotifySettings s_;
};

std::shared_ptr<FsnotifyBackend> NewFsnotifyBackend(FsnotifySettings settings = {});

}  // namespace kelvara::fswatch
