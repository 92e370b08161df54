// An owned operating-system descriptor, and the few raw operations on one
// that the rest of the platform layer shares.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kelvara::platform {

// Owns one descriptor and closes it when destroyed. Movable, not copyable.
// Not thread-safe: one owner closes it; other threads may use Get() only
// while the owner keeps it open.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes now; "close: <errno>" on failure (the descriptor is gone either
  // way). Closing an invalid Fd succeeds.
  base::Status Close();
  // Closes now and ignores the result.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The two ends of a close-on-exec pipe.
struct Pipe {
  Fd read;
  Fd write;
};
// "pipe: <errno>" on failure.
base::Result<Pipe> MakePipe();

// One read(2), retried on EINTR: the byte count, 0 at end of file. The error
// is the bare errno error (callers add their own path or prefix).
base::Result<std::size_t> ReadSome(int fd, std::span<char> buf);
// write(2) until every byte is written, retried on EINTR.
base::Status WriteAll(int fd, std::string_view data);
// Reads until end of file.
base::Result<std::string> ReadToEnd(int fd);

}  // namespace kelvara::platform
