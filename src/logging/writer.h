// Byte outputs that log records are written to.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace kelvara::logging {

// A byte output (Go's io.Writer). Write either writes all of `data` and
// returns its length, or returns an error; a short count without an error is
// treated by callers as ErrShortWrite(). Implementations used by handlers
// and AsyncWriter must be safe for concurrent use.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
};

// Something that is closed once after its last use (Go's io.Closer).
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Status Close() = 0;
};

// "io: read/write on closed pipe": a write after an AsyncWriter closed.
const base::Error& ErrClosedPipe();
// "short write": a write that took fewer bytes and reported no error.
const base::Error& ErrShortWrite();

}  // namespace kelvara::logging
