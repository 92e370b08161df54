// Helpers for this folder's tests on real processes. Every wait is on an
// event (a pipe reaching its end) with a limit that only guards against a
// hang.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "platform/context_fd.h"
#include "processrun/command.h"

namespace kelvara::processrun {

inline constexpr auto kSafety = std::chrono::seconds(20);

// /bin/sh -c `script`.
inline Command Shell(const std::string& script) {
  Command cmd("/bin/sh", {"-c", script});
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  return cmd;
}

inline std::shared_ptr<Command> SharedShell(const std::string& script) {
  return std::make_shared<Command>(Shell(script));
}

// One line (without its newline) from `fd`; "" at end of file or time-out.
inline std::string ReadLine(int fd) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSafety);
  std::string line;
  char c;
  for (;;) {
    auto n = platform::ReadWithContext(ctx, fd, {&c, 1});
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  cancel();
  return line;
}

// Everything up to the end of `fd`, or nullopt when the end did not come
// within `limit`: the end comes once every process holding the other end
// has gone.
inline std::optional<std::string> ReadToEnd(int fd, std::chrono::nanoseconds limit = kSafety) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = platform::ReadWithContext(ctx, fd, buf);
    if (!n) {
      cancel();
      return std::nullopt;
    }
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  cancel();
  return out;
}

}  // namespace kelvara::processrun
