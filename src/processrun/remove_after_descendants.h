// Removing a folder that descendants of a stopped child may still be
// writing to.
#pragma once

#include <functional>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace kelvara::processrun {

// Calls `remove` on `path` up to `attempts` times, sleeping `interval`
// after each attempt that failed because the folder was not empty (or a
// name already existed). Errors: "private native home cleanup failed" for
// any other failure (the cause is not attached); "private native home
// cleanup did not settle; native descendants may still be writing" when
// the attempts are used up (at once for 0 attempts). `sleep` is for tests.
base::Status RemoveAfterDescendants(
    std::string_view path, int attempts, base::Duration interval,
    const std::function<base::Status(std::string_view)>& remove,
    const std::function<void(base::Duration)>& sleep = nullptr);

}  // namespace kelvara::processrun
