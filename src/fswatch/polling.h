// The polling back-end: a snapshot of the tree at a fixed interval,
// compared with the one before.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "fswatch/watch.h"
#include "logging/logger.h"

namespace kelvara::fswatch {

struct PollingSettings {
  std::chrono::nanoseconds interval{0};  // 2 s when not above 0
  int max_entries = 0;                   // 20000 when not above 0
  logging::Logger logger{};              // the process logger when it has no handler
};

// Finds changes by snapshot comparison. Start takes the first snapshot
// before it returns, so a change made right after it is reported.
class PollingBackend final : public Backend {
 public:
  explicit PollingBackend(PollingSettings settings);
  base::Result<std::shared_ptr<WatchHandle>> Start(const base::Context& ctx, std::string_view folder,
                                                   ChangeHandler handler) override;

 private:
  std::chrono::nanoseconds interval_;
  int max_entries_;
  logging::Logger logger_;
};

std::shared_ptr<PollingBackend> NewPollingBackend(PollingSettings settings = {});

// The folder's status check that both back-ends make on Start: its stat
// error, or ErrInvalid when it is no folder.
base::Status CheckWatchableFolder(std::string_view folder);

}  // namespace kelvara::fswatch
