// The durable replace that ends every journal write.
//
// Callers write a temporary file in the target's folder (mode 0600), flush
// it to disk, close it and then Rename it over the target; a failed step
// leaves the old target in place.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"

namespace kelvara::durablefile {

// Moves the file at `old_path` to `new_path`, replacing a file already
// there, and returns only once the move is on disk: the file is flushed,
// renamed, and the folders of both paths are synced. Every failure is a link
// error (base::LinkError detail) with the text "rename OLD NEW: cause"; a
// path holding a NUL character fails with "invalid argument" before anything
// is moved, and a failed flush of the file leaves both paths as they were.
// Thread-safe.
base::Status Rename(platform::FileSystem& fs, std::string_view old_path,
                    std::string_view new_path);

// Rename on the real file system.
base::Status Rename(std::string_view old_path, std::string_view new_path);

}  // namespace kelvara::durablefile
