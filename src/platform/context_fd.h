// A Context as a pollable descriptor, so poll() loops over pipes, sockets
// and pseudo-terminals stop as soon as the context ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kelvara::platform {

// An eventfd that becomes readable once its context ends. It is made only
// when asked for, and for a context that can never end none is made: Get()
// is then -1, which poll() ignores. Movable; the descriptor is closed (after
// the context's callback is withdrawn) when it is destroyed.
class ContextFd {
 public:
  // "eventfd: <errno>" when the descriptor cannot be made.
  static base::Result<ContextFd> Make(const base::Context& ctx);

  ContextFd(ContextFd&&) noexcept;
  ContextFd& operator=(ContextFd&&) noexcept;
  ~ContextFd();

  int Get() const;

 private:
  struct State;
  explicit ContextFd(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

enum PollEvent : int {
  kPollReadable = 1,
  kPollWritable = 2,
};

// Waits until `fd` is ready for one of `events` (a hang-up or error counts
// as ready) or ctx ends; then returns ctx's error unwrapped.
base::Status WaitFd(const base::Context& ctx, int fd, int events);

// One read(2) that waits at most until ctx ends: the byte count, 0 at end
// of file; ctx's error when it ended first. Works on blocking and
// non-blocking descriptors.
base::Result<std::size_t> ReadWithContext(const base::Context& ctx, int fd, std::span<char> buf);

// Writes every byte of `data`, waiting for room at most until ctx ends: ctx's
// error when it ended first (part of the data may have been written), else
// the write's errno error. Puts `fd` in non-blocking mode, so that a full
// pipe never holds the caller past the context's end.
base::Status WriteWithContext(const base::Context& ctx, int fd, std::string_view data);

}  // namespace kelvara::platform
