// File-change notification (inotify), as a thin handle for the watch
// service: one watch per folder, events read with a Context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/fd.h"

namespace kelvara::platform {

// inotify(7)'s event and watch bits (the kernel's own values).
enum InotifyMask : uint32_t {
  kInAccess = 0x1,
  kInModify = 0x2,
  kInAttrib = 0x4,
  kInCloseWrite = 0x8,
  kInMovedFrom = 0x40,
  kInMovedTo = 0x80,
  kInCreate = 0x100,
  kInDelete = 0x200,
  kInDeleteSelf = 0x400,
  kInMoveSelf = 0x800,
  kInUnmount = 0x2000,
  kInQueueOverflow = 0x4000,  // events were lost
  kInIgnored = 0x8000,        // the watch is gone
  kInOnlyDir = 0x01000000,
  kInDontFollow = 0x02000000,
  kInExclUnlink = 0x04000000,
  kInIsDir = 0x40000000,
};

struct InotifyEvent {
  int wd = -1;  // -1 for a queue overflow
  uint32_t mask = 0;
  uint32_t cookie = 0;  // pairs kInMovedFrom with kInMovedTo
  std::string name;     // the entry in the watched folder; empty for the folder
};

// One inotify instance. AddWatch/RemoveWatch may run while another thread
// reads.
class Inotify {
 public:
  // "inotify_init1: <errno>".
  static base::Result<std::unique_ptr<Inotify>> Open();

  int Fd() const { return fd_.Get(); }
  // The watch descriptor; "inotify_add_watch <path>: <errno>".
  base::Result<int> AddWatch(std::string_view path, uint32_t mask);
  base::Status RemoveWatch(int wd);
  // Waits for events and returns those queued (at least one); ctx's error
  // when ctx ends first.
  base::Result<std::vector<InotifyEvent>> Read(const base::Context& ctx);

 private:
  explicit Inotify(platform::Fd fd) : fd_(std::move(fd)) {}
  platform::Fd fd_;
};

}  // namespace kelvara::platform
