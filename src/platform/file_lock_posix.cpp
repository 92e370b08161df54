// Locks are F_OFD_SETLK locks: owned by the open file description, so two
// opens in one process conflict just as two processes do, and closing some
// other descriptor of the file never drops them (the trap of classic fcntl
// locks).
//
// A blocking wait (F_OFD_SETLKW) is cancelled by sending the waiting thread
// kInterruptSignal, whose handler does nothing and is installed without
// SA_RESTART so the wait returns EINTR. A signal sent just before the thread
// enters the kernel would be lost, so the canceller repeats it until the
// waiter reports that it left the wait.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/sync.h"
#include "platform/file_lock_internal.h"

namespace kelvara::platform::internal {
namespace {

int InterruptSignal() { return SIGRTMIN + 5; }

void NoOpHandler(int) {}

void InstallInterruptHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa = {};
    sa.sa_handler = NoOpHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait must return EINTR
    sigaction(InterruptSignal(), &sa, nullptr);
  });
}

struct flock MakeFlock(short type, LockRange range) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = range.start;
  fl.l_len = range.length;
  fl.l_pid = 0;  // required for OFD locks
  return fl;
}

short LockType(LockMode mode) { return mode == LockMode::kExclusive ? F_WRLCK : F_RDLCK; }

// Shared between a waiting thread and the canceller that interrupts it.
struct WaitState {
  base::Mutex mu;
  base::CondVar cv;
  bool finished KV_GUARDED_BY(mu) = false;
  pthread_t thread;
};

}  // namespace

base::Result<bool> TryLockFd(int fd, LockMode mode, LockRange range) {
  struct flock fl = MakeFlock(LockType(mode), range);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return base::Unexpected(base::ErrnoError(errno));
  }
}

base::Status LockFdWait(const base::Context& ctx, int fd, LockMode mode, LockRange range) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  KV_ASSIGN_OR_RETURN(const bool got, TryLockFd(fd, mode, range));
  if (got) return base::Ok();

  struct flock fl = MakeFlock(LockType(mode), range);
  if (!ctx.CanEnd()) {
    for (;;) {
      if (::fcntl(fd, F_OFD_SETLKW, &fl) == 0) return base::Ok();
      if (errno != EINTR) return base::Unexpected(base::ErrnoError(errno));
    }
  }

  InstallInterruptHandler();
  sigset_t interrupt_set, old_set;
  sigemptyset(&interrupt_set);
  sigaddset(&interrupt_set, InterruptSignal());
  pthread_sigmask(SIG_UNBLOCK, &interrupt_set, &old_set);
  auto state = std::make_shared<WaitState>();
  state->thread = pthread_self();
  std::function<bool()> stop = base::AfterFunc(ctx, [state] {
    base::MutexLock lock(state->mu);
    while (!state->finished) {
      pthread_kill(state->thread, InterruptSignal());
      state->cv.WaitFor(state->mu, std::chrono::milliseconds(20), [&] {
        state->mu.AssertHeld();
        return state->finished;
      });
    }
  });

  base::Status result = base::Ok();
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLKW, &fl) == 0) break;
    const int err = errno;
    if (err == EINTR) {
      if (auto ctx_err = ctx.Err()) {
        result = base::Unexpected(*ctx_err);
        break;
      }
      continue;
    }
    result = base::Unexpected(base::ErrnoError(err));
    break;
  }
  {
    base::MutexLock lock(state->mu);
    state->finished = true;
    state->cv.SignalAll();
  }
  stop();
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return result;
}

base::Status UnlockFd(int fd, LockRange range) {
  struct flock fl = MakeFlock(F_UNLCK, range);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return base::Ok();
    if (errno != EINTR) return base::Unexpected(base::ErrnoError(errno));
  }
}

}  // namespace kelvara::platform::internal
