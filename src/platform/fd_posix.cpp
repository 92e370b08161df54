/*
 * Implements the owning descriptor and the blocking loops around read, write and pipe creation. Fd
 * keeps -1 for "nothing owned", and each path that closes or hands over a number leaves no second
 * owner behind.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelvara::platform {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Release empties `other` before Reset closes the descriptor held so far and takes the new one.
  if (this != &other) Reset(other.Release());
  return *this;
}

Fd::~Fd() { Reset(); }

base::Status Fd::Close() {
  if (fd_ < 0) return base::Ok();
  // Cleared first, so a later Close or the destructor cannot close the same number again.
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close a descriptor another thread just opened.
  if (::close(fd) != 0 && errno != EINTR) {
    return base::Unexpected(base::Wrap(base::ErrnoError(errno), "close"));
  }
  return base::Ok();
}

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

base::Result<Pipe> MakePipe() {
  int fds[2];
  // Setting the flag in pipe2 itself leaves no gap in which another thread's fork and exec could
  // inherit the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::Unexpected(base::Wrap(base::ErrnoError(errno), "pipe"));
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// An empty buffer also yields 0, which callers would take for end of file.
base::Result<std::size_t> ReadSome(int fd, std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::Unexpected(base::ErrnoError(errno));
  }
}

base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::ErrnoError(errno));
    }
    // A short write continues with the rest: if 4 of 10 bytes went out, the next round sends 6.
    // After an error, the bytes already written stay written.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

base::Result<std::string> ReadToEnd(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    // An error discards what was read so far. On a pipe, the end comes only once every write end
    // is closed.
    KV_ASSIGN_OR_RETURN(const std::size_t n, ReadSome(fd, buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

}  // namespace kelvara::platform
