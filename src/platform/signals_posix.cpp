// The handler writes the signal number to a self-pipe (write(2) is
// async-signal-safe); a watcher thread reads it and cancels the context.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/sync.h"
#include "platform/fd.h"
#include "platform/signals.h"

namespace kelvara::platform {
namespace {

// Global because a signal handler is handed no pointer to the State; -1 means there is no pipe to
// write to.
std::atomic<int> g_pipe_write{-1};
std::atomic<bool> g_installed{false};

void OnSignal(int signo) {
  // The handler may interrupt code that is about to test errno, and write can change it.
  const int saved = errno;
  const int fd = g_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = static_cast<char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

void IgnoreSigpipe() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

struct SignalContext::State {
  base::CancelFunc cancel;
  Pipe pipe;
  std::thread watcher;
  std::atomic<int> received{0};
  struct sigaction old_int = {};
  struct sigaction old_term = {};
  base::Mutex mu;
  bool stopped KV_GUARDED_BY(mu) = false;
};

SignalContext::SignalContext(base::Context ctx, std::unique_ptr<State> state)
    : ctx_(std::move(ctx)), state_(std::move(state)) {}

base::Result<std::unique_ptr<SignalContext>> SignalContext::Install(const base::Context& parent) {
  bool expected = false;
  // Of several callers at once, one turns the flag from false to true; the others fail before
  // touching any signal action.
  if (!g_installed.compare_exchange_strong(expected, true)) {
    return base::Unexpected("signal context: already installed");
  }
  auto state = std::make_unique<State>();
  auto pipe = MakePipe();
  if (!pipe) {
    // Given back on failure, or each later Install would be refused.
    g_installed = false;
    return base::Unexpected(pipe.error());
  }
  state->pipe = std::move(*pipe);
  ::fcntl(state->pipe.write.Get(), F_SETFL, O_NONBLOCK);
  auto [ctx, cancel] = base::WithCancel(parent);
  state->cancel = cancel;

  // The State stays at the same heap address when its unique_ptr moves into the SignalContext, so
  // the thread can keep this pointer.
  State* s = state.get();
  s->watcher = std::thread([s] {
    for (;;) {
      char byte;
      auto n = ReadSome(s->pipe.read.Get(), {&byte, 1});
      if (!n || *n == 0 || byte == 0) return;  // 0: Stop() asks us to end
      int none = 0;
      // Succeeds only while received is 0: SIGTERM (15) followed by SIGINT (2) leaves 15. It is
      // set before the cancel, so whoever sees the context cancelled by a signal can read the
      // number.
      s->received.compare_exchange_strong(none, static_cast<unsigned char>(byte));
      s->cancel();
    }
  });

  // Set before the handlers go in, so that the first signal already finds the pipe.
  g_pipe_write = s->pipe.write.Get();
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &s->old_int);
  ::sigaction(SIGTERM, &sa, &s->old_term);
  return std::unique_ptr<SignalContext>(new SignalContext(ctx, std::move(state)));
}

int SignalContext::Received() const { return state_->received.load(); }

void SignalContext::Stop() {
  {
    base::MutexLock lock(state_->mu);
    // The destructor calls Stop again after an explicit one, and a thread can be joined only once.
    if (state_->stopped) return;
    state_->stopped = true;
  }
  ::sigaction(SIGINT, &state_->old_int, nullptr);
  ::sigaction(SIGTERM, &state_->old_term, nullptr);
  const char stop = 0;
  (void)WriteAll(state_->pipe.write.Get(), {&stop, 1});
  // The pipe keeps its order, so signals written before the stop byte are still recorded. The
  // thread must end before the State it uses is destroyed.
  state_->watcher.join();
  g_pipe_write = -1;
  state_->cancel();  // Go's stop() releases the context too
  // Cleared last: an Install let in earlier could have its g_pipe_write overwritten with -1.
  g_installed = false;
}

SignalContext::~SignalContext() { Stop(); }

}  // namespace kelvara::platform
