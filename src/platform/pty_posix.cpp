#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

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
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Pty>(new Pty(Fd(master), Fd(slave)));
}

base::Status Pty::Resize(WindowSize size) {
  struct winsize ws = {};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (::ioctl(master_.Get(), TIOCSWINSZ, &ws) != 0) {
    return base::Unexpected(base::Wrap(base::ErrnoError(errno), "resize pty"));
  }
  return base::Ok();
}

base::Result<WindowSize> Pty::Size() const {
  struct winsize ws = {};
  if (::ioctl(master_.Get(), TIOCGWINSZ, &ws) != 0) {
    return base::Unexpected(base::Wrap(base::ErrnoError(errno), "pty size"));
  }
  return WindowSize{ws.ws_col, ws.ws_row};
}

}  // namespace kelvara::platform
