// Open-file-description locks on a raw descriptor, shared by the File
// implementations. Errors are bare errno errors; callers add "<op> <name>".
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "platform/file_system.h"

namespace kelvara::platform::internal {

base::Result<bool> TryLockFd(int fd, LockMode mode, LockRange range);
// Blocks in the kernel; a thread-directed signal interrupts the wait when
// ctx ends. Returns ctx's error then.
base::Status LockFdWait(const base::Context& ctx, int fd, LockMode mode, LockRange range);
base::Status UnlockFd(int fd, LockRange range);

}  // namespace kelvara::platform::internal
