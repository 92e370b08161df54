/*
 * Reads and writes the agent's pipes through helpers that watch the context as well as the
 * descriptor; once a stream is closed, both calls return ErrClosed.
 */
#include "providers/acp/stream.h"

#include "platform/context_fd.h"

namespace kelvara::acp {

base::Result<std::size_t> FdInputStream::Read(const base::Context& ctx, std::span<char> buf) {
  if (!fd_.Valid()) return base::Unexpected(base::ErrClosed());
  return platform::ReadWithContext(ctx, fd_.Get(), buf);
}

base::Status FdOutputStream::Write(const base::Context& ctx, std::string_view data) {
  if (!fd_.Valid()) return base::Unexpected(base::ErrClosed());
  return platform::WriteWithContext(ctx, fd_.Get(), data);
}

}  // namespace kelvara::acp
