/*
 * Fills a buffer from getrandom(2), looping because a call may be interrupted or return fewer
 * bytes than asked.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/random.h"

namespace kelvara::platform {

base::Status FillRandom(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(std::string("crypto/rand: the random source failed: ") + std::strerror(errno));
    }
    // After 256 of 1000 bytes, the next call asks for 744.
    done += static_cast<std::size_t>(n);
  }
  return base::Ok();
}

}  // namespace kelvara::platform
