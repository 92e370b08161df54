/*
 * Answers questions about the running process and its machine through direct system calls, keeping
 * no state between calls.
 */
#include "platform/process.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

namespace kelvara::platform {

int ProcessID() { return static_cast<int>(::getpid()); }

bool RunsAsSuperuser() { return ::geteuid() == 0; }
int UserID() { return static_cast<int>(::getuid()); }

int EffectiveUserID() { return static_cast<int>(::geteuid()); }

int EffectiveGroupID() { return static_cast<int>(::getegid()); }

base::Result<std::string> ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Unexpected(base::PathErrnoError("readlink", "/proc/self/exe", errno));
    // readlink() cuts a long target without an error, so a result that fills the buffer may be
    // incomplete. 255 bytes fit in the first 256; exactly 256 cause another try with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

base::Result<std::string> Hostname() {
  struct utsname u;
  if (::uname(&u) != 0) return base::Unexpected(base::Wrap(base::ErrnoError(errno), "uname"));
  return std::string(u.nodename);
}

int LocalOffsetSeconds(long long unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  struct tm local;
  // Seconds east of UTC at that moment, so 3600 for UTC+1; a time that cannot be converted gives
  // 0, the same as UTC.
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace kelvara::platform
