// The byte streams a Client talks over: the agent's standard output (read)
// and standard input (written). Abstract so that tests can hand in pipes of
// their own or streams that fail on cue; the real ones are descriptors.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/fd.h"

namespace kelvara::acp {

// Read by one task at a time.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // One read of at most buf.size() bytes: the count, 0 at end of stream;
  // ctx's error when ctx ends first. Must return promptly once ctx ends.
  virtual base::Result<std::size_t> Read(const base::Context& ctx, std::span<char> buf) = 0;
  // Releases the stream; called by its reader only, never during a Read.
  virtual base::Status Close() { return base::Ok(); }
};

// Written by one task at a time (the Client's writer lock).
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes all of `data`; ctx's error when ctx ends first.
  virtual base::Status Write(const base::Context& ctx, std::string_view data) = 0;
  // Called with the writer lock held, never during a Write.
  virtual base::Status Close() { return base::Ok(); }
};

// A descriptor it owns: a pipe from the agent's standard output. A read
// waits on the descriptor and on ctx together, so that stopping never needs
// to close a descriptor while it is being read.
class FdInputStream final : public InputStream {
 public:
  explicit FdInputStream(platform::Fd fd) : fd_(std::move(fd)) {}
  base::Result<std::size_t> Read(const base::Context& ctx, std::span<char> buf) override;
  base::Status Close() override { return fd_.Close(); }

 private:
  platform::Fd fd_;
};

// A descriptor it owns: a pipe to the agent's standard input.
class FdOutputStream final : public OutputStream {
 public:
  explicit FdOutputStream(platform::Fd fd) : fd_(std::move(fd)) {}
  base::Status Write(const base::Context& ctx, std::string_view data) override;
  base::Status Close() override { return fd_.Close(); }

 private:
  platform::Fd fd_;
};

}  // namespace kelvara::acp
