/*
 * Opens a pseudo-terminal pair and lets several threads use its master while another closes it.
 * Read, Write, Resize and Size take the descriptor from Enter and give it back through Leave,
 * which keep a count under mu_. Read and Write try the system call first and sleep in WaitReady
 * only on EAGAIN, polling the master together with wake_. CloseMaster bars new calls, wakes the
 * sleeping ones and leaves the close to the last Leave if calls are still inside.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/pty.h"

namespace kelvara::platform {

base::Result<std::unique_ptr<Pty>> Pty::Open(WindowSize size) {
  struct winsize ws = {};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    return base::Unexpected(base::Wrap(base::ErrnoError(errno), "openpty"));
  }
  Fd m(master), s(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  // The counter starts at 0, so the eventfd is not readable until CloseMaster adds 1.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Unexpected(base::Wrap(base::ErrnoError(errno), "eventfd"));
  return std::unique_ptr<Pty>(new Pty(std::move(m), std::move(s), std::move(wake)));
}

Pty::~Pty() = default;

int Pty::Enter() {
  base::MutexLock lock(mu_);
  // With new calls refused, users_ can only fall once closing_ is set.
  if (closing_) return -1;
  ++users_;
  return master_.Get();
}

void Pty::Leave() {
  base::MutexLock lock(mu_);
  // If two calls are inside when CloseMaster runs, users_ goes 2, 1, 0 and the second Leave closes
  // the master. Reaching 0 without closing_ leaves it open.
  if (--users_ == 0 && closing_) master_.Reset();
}

namespace {

// Waits until `fd` is ready for `events` or the close event fired; false
// for the close event.
bool WaitReady(int fd, short events, int wake) {
  struct pollfd fds[2] = {};
  fds[0].fd = fd;
  fds[0].events = events;
  fds[1].fd = wake;
  fds[1].events = POLLIN;
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Tested first, so closing wins even when the master is ready too. The event is not read back,
    // so it stays readable and wakes every waiter.
    if (fds[1].revents != 0) return false;
    return true;  // ready, hung up, or a poll error the next call reports
  }
}

}  // namespace

base::Result<std::size_t> Pty::Read(std::span<char> buf) {
  const int fd = Enter();
  if (fd < 0) return base::Unexpected(base::ErrClosed());
  // Its destructor calls Leave on each return below.
  struct Exit {
    Pty* p;
    ~Exit() { p->Leave(); }
  } exit{this};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0 || errno == EIO) return base::Unexpected(base::ErrEOF());
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Unexpected(base::Wrap(base::ErrnoError(errno), "read /dev/ptmx"));
    if (!WaitReady(fd, POLLIN, wake_.Get())) return base::Unexpected(base::ErrClosed());
  }
}

base::Status Pty::Write(std::string_view data) {
  const int fd = Enter();
  if (fd < 0) return base::Unexpected(base::ErrClosed());
  struct Exit {
    Pty* p;
    ~Exit() { p->Leave(); }
  } exit{this};
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      // A write may take only part: if 4096 of 10000 bytes fit, the next round offers the other
      // 5904.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Unexpected(base::Wrap(base::ErrnoError(errno), "write /dev/ptmx"));
    if (!WaitReady(fd, POLLOUT, wake_.Get())) return base::Unexpected(base::ErrClosed());
  }
  return base::Ok();
}

base::Status Pty::Resize(WindowSize size) {
  const int fd = Enter();
  if (fd < 0) return base::Unexpected(base::Wrap(base::ErrClosed(), "resize pty"));
  struct winsize ws = {};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  const int rc = ::ioctl(fd, TIOCSWINSZ, &ws);
  // Saved before Leave, which may close the descriptor and change errno.
  const int err = errno;
  Leave();
  if (rc != 0) return base::Unexpected(base::Wrap(base::ErrnoError(err), "resize pty"));
  return base::Ok();
}

base::Result<WindowSize> Pty::Size() {
  const int fd = Enter();
  if (fd < 0) return base::Unexpected(base::Wrap(base::ErrClosed(), "pty size"));
  struct winsize ws = {};
  const int rc = ::ioctl(fd, TIOCGWINSZ, &ws);
  const int err = errno;
  Leave();
  if (rc != 0) return base::Unexpected(base::Wrap(base::ErrnoError(err), "pty size"));
  return WindowSize{ws.ws_col, ws.ws_row};
}

base::Status Pty::CloseMaster() {
  base::MutexLock lock(mu_);
  if (closing_) return base::Unexpected(base::ErrClosed());
  closing_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  // With no call inside, no Leave will follow to do the close, so it happens here.
  if (users_ == 0) return master_.Close();
  return base::Ok();
}

}  // namespace kelvara::platform
