/*
 * Wraps one inotify descriptor for the watch service. Open creates it, AddWatch and RemoveWatch
 * change what it watches, and Read waits on it and unpacks the kernel's variable-length records
 * into InotifyEvent values. A failed system call comes back as an error built from errno.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/context_fd.h"
#include "platform/inotify.h"

namespace kelvara::platform {

static_assert(kInModify == IN_MODIFY && kInCreate == IN_CREATE && kInDelete == IN_DELETE &&
              kInMovedFrom == IN_MOVED_FROM && kInMovedTo == IN_MOVED_TO &&
              kInCloseWrite == IN_CLOSE_WRITE && kInAttrib == IN_ATTRIB &&
              kInDeleteSelf == IN_DELETE_SELF && kInMoveSelf == IN_MOVE_SELF &&
              kInQueueOverflow == IN_Q_OVERFLOW && kInIgnored == IN_IGNORED &&
              kInOnlyDir == IN_ONLYDIR && kInDontFollow == IN_DONT_FOLLOW &&
              kInExclUnlink == IN_EXCL_UNLINK && kInIsDir == IN_ISDIR &&
              kInUnmount == IN_UNMOUNT && kInAccess == IN_ACCESS);

base::Result<std::unique_ptr<Inotify>> Inotify::Open() {
  // Non-blocking, so that all waiting happens in WaitFd, which takes the context; a blocking read
  // on an emptied queue would outlast ctx.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return base::Unexpected(base::Wrap(base::ErrnoError(errno), "inotify_init1"));
  return std::unique_ptr<Inotify>(new Inotify(platform::Fd(fd)));
}

base::Result<int> Inotify::AddWatch(std::string_view path, uint32_t mask) {
  const int wd = ::inotify_add_watch(fd_.Get(), std::string(path).c_str(), mask);
  if (wd < 0) return base::Unexpected(base::PathErrnoError("inotify_add_watch", path, errno));
  return wd;
}

base::Status Inotify::RemoveWatch(int wd) {
  if (::inotify_rm_watch(fd_.Get(), wd) != 0) {
    return base::Unexpected(base::Wrap(base::ErrnoError(errno), "inotify_rm_watch"));
  }
  return base::Ok();
}

base::Result<std::vector<InotifyEvent>> Inotify::Read(const base::Context& ctx) {
  alignas(struct inotify_event) char buf[65536];
  for (;;) {
    KV_RETURN_IF_ERROR(WaitFd(ctx, fd_.Get(), kPollReadable));
    const ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
    if (n < 0) {
      // Nothing to read after all, or a signal arrived: wait again under the same ctx.
      if (errno == EAGAIN || errno == EINTR) continue;
      return base::Unexpected(base::Wrap(base::ErrnoError(errno), "read inotify"));
    }
    std::vector<InotifyEvent> events;
    // A record is a fixed header plus ev.len name bytes, so each step advances by both: a 16-byte
    // header with len 16 moves off by 32.
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      InotifyEvent out{ev.wd, ev.mask, ev.cookie, {}};
      // ev.len includes the NUL padding; strnlen drops it, so "a.txt" padded to 16 bytes yields 5
      // characters.
      if (ev.len > 0) out.name = std::string(buf + off + sizeof ev, strnlen(buf + off + sizeof ev, ev.len));
      events.push_back(std::move(out));
      off += static_cast<ssize_t>(sizeof ev + ev.len);
    }
    if (!events.empty()) return events;
  }
}

}  // namespace kelvara::platform
