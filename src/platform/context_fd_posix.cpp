/*
 * Turns the end of a context into a readable eventfd and builds waiting, reading and writing on
 * it. WaitFd polls the caller's descriptor next to the eventfd, and the read and write helpers
 * call it whenever they must wait. Interrupted system calls are retried throughout.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/context_fd.h"
#include "platform/fd.h"

namespace kelvara::platform {

struct ContextFd::State {
  int fd = -1;
  std::function<bool()> stop;
};

ContextFd::ContextFd(std::unique_ptr<State> state) : state_(std::move(state)) {}
ContextFd::ContextFd(ContextFd&&) noexcept = default;
// The old state moves into a local whose destructor withdraws the callback and closes the
// descriptor at the end of the block. Without the self-check, assigning an object to itself would
// destroy its own state.
ContextFd& ContextFd::operator=(ContextFd&& other) noexcept {
  if (this != &other) {
    ContextFd dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ContextFd::~ContextFd() {
  if (!state_) return;
  // Withdraw first: the callback writes to the descriptor.
  if (state_->stop) state_->stop();
  if (state_->fd >= 0) ::close(state_->fd);
}

int ContextFd::Get() const { return state_ ? state_->fd : -1; }

base::Result<ContextFd> ContextFd::Make(const base::Context& ctx) {
  auto state = std::make_unique<State>();
  if (!ctx.CanEnd()) return ContextFd(std::move(state));
  state->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->fd < 0) return base::Unexpected(base::Wrap(base::ErrnoError(errno), "eventfd"));
  const int fd = state->fd;
  // The callback captures the descriptor number and not the object, so a ContextFd can move while
  // it is registered.
  state->stop = base::OnDone(ctx, [fd] {
    // An eventfd takes writes of eight bytes. Nothing here reads the counter back, so once raised
    // it stays readable.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  return ContextFd(std::move(state));
}

base::Status WaitFd(const base::Context& ctx, int fd, int events) {
  // A context that has already ended wins over a descriptor that is ready.
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  KV_ASSIGN_OR_RETURN(ContextFd cfd, ContextFd::Make(ctx));
  struct pollfd fds[2] = {};
  fds[0].fd = fd;
  fds[0].events = static_cast<short>(((events & kPollReadable) ? POLLIN : 0) |
                                     ((events & kPollWritable) ? POLLOUT : 0));
  fds[1].fd = cfd.Get();
  fds[1].events = POLLIN;
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::Wrap(base::ErrnoError(errno), "poll"));
    }
    // Checked before the eventfd, so readiness wins when both arrive in the same poll.
    if (fds[0].revents != 0) return base::Ok();
    if (fds[1].revents != 0) {
      if (auto err = ctx.Err()) return base::Unexpected(*err);
    }
  }
}

base::Result<std::size_t> ReadWithContext(const base::Context& ctx, int fd, std::span<char> buf) {
  for (;;) {
    KV_RETURN_IF_ERROR(WaitFd(ctx, fd, kPollReadable));
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // EAGAIN means the data was gone by the time of the read, for instance taken by another
    // reader, so wait again.
    if (errno == EINTR || errno == EAGAIN) continue;
    return base::Unexpected(base::ErrnoError(errno));
  }
}

base::Status WriteWithContext(const base::Context& ctx, int fd, std::string_view data) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return base::Unexpected(base::ErrnoError(errno));
  // The flag stays set after the call, and descriptors duplicated from this one share it.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Unexpected(base::ErrnoError(errno));
  }
  while (!data.empty()) {
    if (auto err = ctx.Err()) return base::Unexpected(*err);
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      // A write may take just part of the data: if 4 of 10 bytes fit, the next pass offers the
      // other 6.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Unexpected(base::ErrnoError(errno));
    KV_RETURN_IF_ERROR(WaitFd(ctx, fd, kPollWritable));
  }
  return base::Ok();
}

}  // namespace kelvara::platform
