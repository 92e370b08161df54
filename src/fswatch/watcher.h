// The operating system's change notification as the event-driven back-end
// uses it: single folders added (not their sub-folders), events with the
// affected path and operation flags, failures, and a close. Abstract so a
// test can stand in for a watcher the system refuses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvara::fswatch {

enum WatchOp : uint32_t {
  kOpCreate = 1,
  kOpWrite = 2,
  kOpRemove = 4,
  kOpRename = 8,
  kOpChmod = 16,
};

struct WatchEvent {
  std::string path;
  uint32_t ops = 0;  // WatchOp bits
};

// What one wait brought: events in order, and failures (a lost-events
// overflow among them).
struct WatcherBatch {
  std::vector<WatchEvent> events;
  std::vector<base::Error> errors;
};

// Used by one task at a time.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watches the folder itself (links to folders are refused).
  virtual base::Status Add(std::string_view folder) = 0;
  // The folders watched now.
  virtual std::vector<std::string> WatchList() const = 0;
  // Waits for the next events or failures; ctx's error when ctx ends
  // first; any other error means the watcher is gone.
  virtual base::Result<WatcherBatch> Next(const base::Context& ctx) = 0;
  virtual base::Status Close() = 0;
};

using WatcherFactory = std::function<base::Result<std::unique_ptr<Watcher>>()>;

// The system's watcher: inotify, one watch per folder. Fails when no
// instance can be had (the per-user instance limit, say).
base::Result<std::unique_ptr<Watcher>> NewSystemWatcher();

}  // namespace kelvara::fswatch
