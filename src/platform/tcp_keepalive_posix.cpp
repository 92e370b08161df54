/*
 * Sets the socket options that make the system probe a silent connection, leaving the number of
 * unanswered probes it accepts at the system's setting.
 */
#include "platform/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace kelvara::platform {

base::Status SetTCPKeepAlive(int fd, std::chrono::seconds period) {
  const int on = 1;
  const int secs = static_cast<int>(period.count());
  // Evaluation stops at the first failure, so errno belongs to that call; options set before it
  // stay set.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return base::Unexpected(base::Wrap(base::ErrnoError(errno), "setsockopt"));
  }
  return base::Ok();
}

}  // namespace kelvara::platform
