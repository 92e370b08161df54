// Helpers for this folder's tests on real processes. Waits are on events
// (pidfds, pipes) with generous limits that only guard against a hang.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "platform/child_process.h"
#include "platform/context_fd.h"

namespace kelvara::platform {

inline constexpr auto kSafety = std::chrono::seconds(20);

// Reads one line (without its newline) from `fd`; "" on end of file or
// time-out.
inline std::string ReadLine(int fd) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSafety);
  std::string line;
  char c;
  for (;;) {
    auto n = ReadWithContext(ctx, fd, {&c, 1});
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  cancel();
  return line;
}

// A pidfd that becomes readable when the process ends.
class PidWatch {
 public:
  explicit PidWatch(int pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    EXPECT_GE(fd_, 0) << "pid " << pid << " is already gone";
  }
  ~PidWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  // True when the process has ended (within the safety limit).
  bool WaitGone(std::chrono::milliseconds limit = kSafety) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      struct pollfd p = {fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (n == 1) return true;
      if (n == 0 || errno != EINTR) return false;  // SIGCHLD interrupts poll
    }
  }
  bool Alive() const {
    struct pollfd p = {fd_, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
  }

 private:
  int fd_;
};

inline SpawnOptions Shell(const std::string& script) {
  SpawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", script};
  return o;
}

}  // namespace kelvara::platform
