/*
 * Starts children with fork or vfork plus execve, and reaps them. Spawn runs ForkChild, which
 * prepares the streams and a ChildPlan, then FinishStart, which learns from the report pipe
 * whether execve succeeded; only then is a Process made. SIGCHLD puts a byte in the wake pipe, Run
 * reaps unowned zombies and signals cv_, and waiters look at their own pid again. Looking at an
 * ended child (WNOWAIT) and consuming its status are separate steps, and the second happens in
 * TryReap under the registry mutex. Process methods lock their own mu_ before the registry's; keep
 * that order.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/child_internal.h"
#include "platform/child_process.h"
#include "platform/environment.h"

namespace kelvara::platform {

using base::Result;
using base::Status;
using base::Unexpected;

namespace {

struct SignalEntry {
  int signal;
  const char* name;
  const char* text;
};

// Go's signal texts (zerrors_linux) with the C names.
constexpr SignalEntry kSignals[] = {
    {SIGHUP, "SIGHUP", "hangup"},
    {SIGINT, "SIGINT", "interrupt"},
    {SIGQUIT, "SIGQUIT", "quit"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGTRAP, "SIGTRAP", "trace/breakpoint trap"},
    {SIGABRT, "SIGABRT", "aborted"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "floating point exception"},
    {SIGKILL, "SIGKILL", "killed"},
    {SIGUSR1, "SIGUSR1", "user defined signal 1"},
    {SIGSEGV, "SIGSEGV", "segmentation fault"},
    {SIGUSR2, "SIGUSR2", "user defined signal 2"},
    {SIGPIPE, "SIGPIPE", "broken pipe"},
    {SIGALRM, "SIGALRM", "alarm clock"},
    {SIGTERM, "SIGTERM", "terminated"},
    {SIGSTKFLT, "SIGSTKFLT", "stack fault"},
    {SIGCHLD, "SIGCHLD", "child exited"},
    {SIGCONT, "SIGCONT", "continued"},
    {SIGSTOP, "SIGSTOP", "stopped (signal)"},
    {SIGTSTP, "SIGTSTP", "stopped"},
    {SIGTTIN, "SIGTTIN", "stopped (tty input)"},
    {SIGTTOU, "SIGTTOU", "stopped (tty output)"},
    {SIGURG, "SIGURG", "urgent I/O condition"},
    {SIGXCPU, "SIGXCPU", "CPU time limit exceeded"},
    {SIGXFSZ, "SIGXFSZ", "file size limit exceeded"},
    {SIGVTALRM, "SIGVTALRM", "virtual timer expired"},
    {SIGPROF, "SIGPROF", "profiling timer expired"},
    {SIGWINCH, "SIGWINCH", "window changed"},
    {SIGIO, "SIGIO", "I/O possible"},
    {SIGPWR, "SIGPWR", "power failure"},
    {SIGSYS, "SIGSYS", "bad system call"},
};

// Returns nullptr for a number missing from the table, such as a real-time signal; the callers
// then build the text from the number, so 40 gives "signal 40" and "SIG40".
const SignalEntry* FindSignal(int signal) {
  for (const SignalEntry& e : kSignals) {
    if (e.signal == signal) return &e;
  }
  return nullptr;
}

}  // namespace

std::string SignalText(int signal) {
  const SignalEntry* e = FindSignal(signal);
  return e ? e->text : "signal " + std::to_string(signal);
}

std::string SignalName(int signal) {
  const SignalEntry* e = FindSignal(signal);
  return e ? e->name : "SIG" + std::to_string(signal);
}

std::string ExitStatus::String() const {
  std::string s = exited ? "exit status " + std::to_string(code) : "signal: " + SignalText(signal);
  if (core_dumped) s += " (core dumped)";
  return s;
}

namespace internal {
namespace {

// Write end of the wake pipe, kept in an atomic global because a signal handler gets no object to
// work on; -1 until the registry exists.
std::atomic<int> g_wake_fd{-1};

// Runs on whichever thread the signal interrupts, so it restores errno and makes only an
// async-signal-safe call. A failed write on a full pipe does no harm: the bytes already there will
// wake the reaper.
void OnSigchld(int) {
  const int saved = errno;
  const int fd = g_wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 'c';
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// si_status holds the exit code for CLD_EXITED and the signal number otherwise. An exit(3) gives
// code 3 and signal 0; a SIGKILL gives signal 9 and leaves code at -1.
ExitStatus FromSiginfo(const siginfo_t& si) {
  ExitStatus st;
  if (si.si_code == CLD_EXITED) {
    st.exited = true;
    st.code = si.si_status;
  } else {
    st.signal = si.si_status;
    st.core_dumped = si.si_code == CLD_DUMPED;
  }
  return st;
}

// Our children, living and zombie, from every thread's children file;
// from a scan of /proc when the kernel has no such files.
std::vector<int> ListChildren() {
  std::vector<int> pids;
  bool have_children_files = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (struct dirent* ent = ::readdir(tasks)) {
      if (ent->d_name[0] == '.') continue;
      const std::string file = std::string("/proc/self/task/") + ent->d_name + "/children";
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // Set by a successful open, not by finding a pid, so that a process without children returns
      // an empty list instead of falling back to the /proc scan.
      have_children_files = true;
      auto text = ReadToEnd(fd);
      ::close(fd);
      if (!text) continue;
      const char* p = text->c_str();
      while (*p != '\0') {
        char* end;
        const long pid = std::strtol(p, &end, 10);
        // No digits were left to convert, so this ends the loop after the last pid, where only
        // white space remains.
        if (end == p) break;
        pids.push_back(static_cast<int>(pid));
        p = end;
      }
    }
    ::closedir(tasks);
  }
  if (have_children_files) return pids;
  const pid_t self = ::getpid();
  if (DIR* proc = ::opendir("/proc")) {
    while (struct dirent* ent = ::readdir(proc)) {
      if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
      const std::string file = std::string("/proc/") + ent->d_name + "/stat";
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      auto text = ReadToEnd(fd);
      ::close(fd);
      if (!text) continue;
      // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
      const std::size_t close = text->rfind(')');
      if (close == std::string::npos) continue;
      int ppid = -1;
      char state;
      if (std::sscanf(text->c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self) {
        pids.push_back(std::atoi(ent->d_name));
      }
    }
    ::closedir(proc);
  }
  return pids;
}

}  // namespace

ChildRegistry& ChildRegistry::Get() {
  // Never deleted, because the detached reaper thread uses it until the program exits.
  static ChildRegistry* registry = new ChildRegistry();
  return *registry;
}

ChildRegistry::ChildRegistry() {
  int fds[2];
  // Non-blocking on both ends: the handler must not hang on a full pipe, and Run drains the pipe
  // by reading until a read fails.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_.read.Reset(fds[0]);
    wake_.write.Reset(fds[1]);
  }
  // Set before the handler is installed, so that the first SIGCHLD already finds the pipe.
  g_wake_fd = wake_.write.Get();
  struct sigaction sa = {};
  sa.sa_handler = OnSigchld;
  sigemptyset(&sa.sa_mask);
  // SA_NOCLDSTOP leaves out signals for children that merely stop or continue, which have nothing
  // to reap.
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &sa, nullptr);
  std::thread([this] { Run(); }).detach();
}

void ChildRegistry::Run() {
  for (;;) {
    struct pollfd p = {wake_.read.Get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    char buf[256];
    // Drain before the pass, not after it. A child that ends during the pass then leaves a new
    // byte and causes another pass; draining afterwards could swallow that byte and leave a
    // zombie.
    while (::read(wake_.read.Get(), buf, sizeof buf) > 0) {
    }
    std::vector<std::function<void()>> hooks;
    uint64_t pass;
    {
      base::MutexLock lock(mu_);
      pass = ++passes_started_;
      ReapUnownedLocked();
      cv_.SignalAll();
      hooks = wake_hooks_;
    }
    // Hooks run on a copy and without mu_, so they may call registry methods that lock it. The
    // pass counts as done only after them, so SyncForTesting waits for the hooks too.
    for (const auto& hook : hooks) hook();
    base::MutexLock lock(mu_);
    passes_done_ = pass;
    cv_.SignalAll();
  }
}

// With pid 10 owned and zombies 10 and 11, the first loop may be offered 10 over and over, since
// WNOWAIT leaves it in place. It stops there, and the listing reaches 11. WNOHANG makes the second
// loop pass over children that are still running.
void ChildRegistry::ReapUnownedLocked() {
  auto owned = [this](int pid) {
    mu_.AssertHeld();
    return std::find(owned_.begin(), owned_.end(), pid) != owned_.end();
  };
  // Fast path: the zombies the kernel hands out first.
  for (;;) {
    siginfo_t si = {};
    if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0) return;  // no children
    if (si.si_pid == 0) return;                                             // no zombie
    if (owned(si.si_pid)) break;  // kept for its owner; it hides the rest
    siginfo_t reaped = {};
    ::waitid(P_PID, static_cast<id_t>(si.si_pid), &reaped, WEXITED | WNOHANG);
  }
  for (int pid : ListChildren()) {
    if (owned(pid)) continue;
    siginfo_t reaped = {};
    ::waitid(P_PID, static_cast<id_t>(pid), &reaped, WEXITED | WNOHANG);
  }
}

void ChildRegistry::OwnLocked(int pid) { owned_.push_back(pid); }

std::optional<ExitStatus> ChildRegistry::Peek(int pid) {
  // Zeroed because waitid with WNOHANG also returns 0 when the child has not ended; si_pid then
  // stays 0 and fails the comparison below.
  siginfo_t si = {};
  if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::nullopt;
  }
  if (si.si_pid != pid) return std::nullopt;
  return FromSiginfo(si);
}

const base::Error& ErrChildGone() {
  static const base::Error* e = new base::Error("process already reaped");
  return *e;
}

Result<ExitStatus> ChildRegistry::WaitExited(const base::Context& ctx, int pid) {
  std::optional<ExitStatus> status;
  bool gone = false;
  base::MutexLock lock(mu_);
  // The condition runs with mu_ held, and the reaper signals under the same mutex, so an exit
  // cannot slip between the check and the sleep. ECHILD ends the wait as gone, since no later
  // wake-up could bring a status.
  const bool ended = base::WaitCondition(ctx, mu_, cv_, [&] {
    siginfo_t si = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
      gone = errno == ECHILD;
      return gone;
    }
    if (si.si_pid == pid) status = FromSiginfo(si);
    return status.has_value();
  });
  if (!ended) return Unexpected(*ctx.Err());
  if (gone) return Unexpected(ErrChildGone());
  return *status;
}

// Consumes the status and drops the pid from owned_ under one lock, so the reaper never sees the
// pid unowned while it is still a zombie. While the child runs, nothing changes and the result is
// nullopt.
std::optional<ExitStatus> ChildRegistry::TryReap(int pid) {
  base::MutexLock lock(mu_);
  siginfo_t si = {};
  if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG) != 0) return std::nullopt;
  if (si.si_pid != pid) return std::nullopt;
  owned_.erase(std::remove(owned_.begin(), owned_.end(), pid), owned_.end());
  return FromSiginfo(si);
}

// WaitExited only looks, so TryReap has to take the status afterwards. If the wait fails because
// the child is already gone, a default ExitStatus (code -1, signal 0) is returned instead of
// looping forever.
ExitStatus ChildRegistry::ReapBlocking(int pid) {
  for (;;) {
    auto ended = WaitExited(base::Context::Background(), pid);
    if (auto status = TryReap(pid)) return *status;
    if (!ended) return ExitStatus{};
  }
}

void ChildRegistry::Disown(int pid) {
  {
    base::MutexLock lock(mu_);
    owned_.erase(std::remove(owned_.begin(), owned_.end(), pid), owned_.end());
  }
  // The child may have ended earlier and its SIGCHLD byte may be used up; without this wake-up it
  // would stay a zombie until some other event.
  Kick();
}

void ChildRegistry::Kick() {
  const char byte = 'k';
  [[maybe_unused]] ssize_t n = ::write(wake_.write.Get(), &byte, 1);
}

void ChildRegistry::SyncForTesting() {
  base::MutexLock lock(mu_);
  // A pass already under way may have missed the caller's change, so it does not count. If 4
  // passes have started, this waits for pass 5 to finish, even when pass 4 is still running. The
  // reaper can start that pass only once Wait gives up mu_.
  const uint64_t wanted = passes_started_ + 1;
  Kick();
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return passes_done_ >= wanted;
  });
}

void ChildRegistry::AddWakeHook(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  wake_hooks_.push_back(std::move(fn));
}

namespace {

// Step at which a child failed, sent over the report pipe. FinishStart reports kStageChdir as a
// "chdir" error on the folder and the other two as "fork/exec" errors on the executable.
enum Stage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };

// Everything the child needs, prepared before the fork: the child touches
// nothing else.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay
  int src[3];       // descriptor for stdin/stdout/stderr; -1: inherit
  int gate;         // -1: not gated
  int report;
  int tty;  // -1: none
  bool new_group;
  int max_fd;
};

// Sends stage and errno in one small write, which a pipe keeps whole. It leaves with _exit, since
// exit would run the parent's atexit handlers and flush its stdio buffers from the child.
[[noreturn]] void ChildFail(const ChildPlan& p, int stage, int err) {
  const int msg[2] = {stage, err};
  [[maybe_unused]] ssize_t n = ::write(p.report, msg, sizeof msg);
  ::_exit(127);
}

void CloseRange(int first, int last, int max_fd) {
  if (first > last) return;
  if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
  // Fallback for a kernel without close_range. max_fd bounds it because last may be the largest
  // int, which would mean billions of close calls.
  for (int fd = first; fd <= last && fd <= max_fd; ++fd) ::close(fd);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ChildMain(const ChildPlan& p) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old = {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_DFL) continue;
    if (old.sa_handler == SIG_IGN && sig != SIGPIPE) continue;  // ignored ones stay ignored
    ::sigaction(sig, &dfl, nullptr);
  }
  if (p.tty >= 0) {
    if (::setsid() < 0) ChildFail(p, kStageSetup, errno);
    if (::ioctl(p.tty, TIOCSCTTY, 0) < 0) ChildFail(p, kStageSetup, errno);
  } else if (p.new_group) {
    if (::setpgid(0, 0) < 0) ChildFail(p, kStageSetup, errno);
  }
  if (p.gate >= 0) {
    char go = 0;
    ssize_t n;
    do {
      n = ::read(p.gate, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);  // the parent gave up on us
    ::close(p.gate);
  }
  // Copy all sources above 2 first, then move them into place. With src {1, 0, -1}, which swaps
  // stdin and stdout, a direct dup2(1, 0) would destroy descriptor 0 before it was copied to 1.
  // dup2 also clears close-on-exec on its target, so the streams survive execve.
  int tmp[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (p.src[i] < 0) continue;
    tmp[i] = ::fcntl(p.src[i], F_DUPFD_CLOEXEC, 3);
    if (tmp[i] < 0) ChildFail(p, kStageSetup, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (tmp[i] >= 0) {
      if (::dup2(tmp[i], i) < 0) ChildFail(p, kStageSetup, errno);
    } else {
      ::fcntl(i, F_SETFD, 0);  // an inherited stream must survive the exec
    }
  }
  // Closes everything from 3 up except the report pipe, including the temporary copies above. If
  // report is 3, the first range is 3 to 2 and nothing is closed by it.
  CloseRange(3, p.report - 1, p.max_fd);
  CloseRange(p.report + 1, ~0U >> 1, p.max_fd);
  if (p.dir != nullptr && ::chdir(p.dir) < 0) ChildFail(p, kStageChdir, errno);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(p.path, p.argv, p.envp);
  ChildFail(p, kStageExec, errno);
}

// vfork spares copying our page tables: the child only reads the plan and
// execs, with every signal blocked until its handlers are reset. A gated
// child waits for us before exec, so it needs a real fork. Kept apart so no
// local of the caller lives across vfork.
[[gnu::noinline]] pid_t StartChild(const ChildPlan& plan, bool gated) {
  const pid_t pid = gated ? ::fork() : ::vfork();
  // ChildMain never returns, so the child never leaves this frame, which after vfork the suspended
  // parent still needs.
  if (pid == 0) ChildMain(plan);
  return pid;
}

// Moves a descriptor above the standard streams, so that the child's dup2
// onto 0..2 cannot clobber it.
Status AboveStdio(Fd& fd) {
  if (fd.Get() > 2) return base::Ok();
  const int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Unexpected(base::Wrap(base::ErrnoError(errno), "fcntl"));
  fd.Reset(moved);
  return base::Ok();
}

std::unexpected<base::Error> StartFailure(std::string_view op, std::string_view path, int err) {
  return Unexpected(base::PathErrnoError(op, path, err));
}

// A NUL byte would cut the C string short (a message "a\0b" would reach the
// child as "a"); such a start is refused, as Go's exec refuses it.
bool HoldsNul(const SpawnOptions& options) {
  auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  return nul(options.path) || nul(options.dir) || std::any_of(options.argv.begin(), options.argv.end(), nul) ||
         (options.env && std::any_of(options.env->begin(), options.env->end(), nul));
}

}  // namespace

// Does its allocating and opening before the fork and hands the child plain pointers and
// descriptors. The child has not necessarily exec'd on return: the caller must follow with
// FinishStart, or AbandonGated for a gated child, or a failed start goes unnoticed.
Result<Forked> ForkChild(const SpawnOptions& options, bool new_group, bool gated) {
  if (HoldsNul(options)) return StartFailure("fork/exec", options.path, EINVAL);
  if (!options.dir.empty()) {
    struct stat st;
    // Catches a missing folder without forking. The child's own chdir still reports the rest, such
    // as a path that is a file, under the same "chdir" text.
    if (::stat(options.dir.c_str(), &st) != 0) return StartFailure("chdir", options.dir, errno);
  }
  // Local copies, because execve takes char* arrays; args and env must stay alive and unchanged
  // until StartChild returns, since argv and envp point into them.
  std::vector<std::string> args = options.argv.empty() ? std::vector<std::string>{options.path}
                                                       : options.argv;
  std::vector<std::string> env = options.env ? *options.env : ProcessEnvironment().List();
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Forked out;
  Fd child_ends[3];
  Fd null_fd;
  const Stdio* stdio[3] = {&options.in, &options.out, &options.err};
  int src[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    switch (stdio[i]->kind) {
      case Stdio::Kind::kInherit:
        if (options.controlling_tty >= 0) src[i] = options.controlling_tty;
        break;
      case Stdio::Kind::kFd:
        src[i] = stdio[i]->fd;
        break;
      case Stdio::Kind::kNull:
        // Opened once for read and write, so one descriptor can serve stdin as well as the output
        // streams.
        if (!null_fd) {
          null_fd.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_fd) return StartFailure("open", "/dev/null", errno);
        }
        src[i] = null_fd.Get();
        break;
      case Stdio::Kind::kPipe: {
        KV_ASSIGN_OR_RETURN(Pipe pipe, MakePipe());
        Fd& parent_end = i == 0 ? out.in : i == 1 ? out.out : out.err;
        child_ends[i] = i == 0 ? std::move(pipe.read) : std::move(pipe.write);
        parent_end = i == 0 ? std::move(pipe.write) : std::move(pipe.read);
        src[i] = child_ends[i].Get();
        break;
      }
    }
  }
  KV_ASSIGN_OR_RETURN(Pipe report, MakePipe());
  KV_RETURN_IF_ERROR(AboveStdio(report.write));
  Pipe gate;
  if (gated) {
    KV_ASSIGN_OR_RETURN(gate, MakePipe());
    KV_RETURN_IF_ERROR(AboveStdio(gate.read));
  }
  struct rlimit lim = {};
  // Bound for CloseRange's fallback: a limit of 1024 is used as it is, while an unlimited or very
  // large one is replaced by 65536.
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 1u << 20
                         ? static_cast<int>(lim.rlim_cur)
                         : 1 << 16;

  ChildPlan plan = {};
  plan.path = options.path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = options.dir.empty() ? nullptr : options.dir.c_str();
  for (int i = 0; i < 3; ++i) plan.src[i] = src[i];
  plan.gate = gated ? gate.read.Get() : -1;
  plan.report = report.write.Get();
  plan.tty = options.controlling_tty;
  plan.new_group = new_group;
  plan.max_fd = max_fd;

  ChildRegistry& registry = ChildRegistry::Get();
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid;
  int fork_err = 0;
  {
    base::MutexLock lock(registry.mu());
    pid = StartChild(plan, gated);
    if (pid > 0) {
      registry.OwnLocked(pid);
    } else {
      // Saved at once, since unlocking and restoring the mask may change errno.
      fork_err = errno;
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return StartFailure("fork/exec", options.path, fork_err);
  // Set on both sides so that the group exists whichever process runs first. A child with a
  // terminal is left out: setsid already makes it a group leader, and setpgid fails on a session
  // leader.
  if (new_group && options.controlling_tty < 0) ::setpgid(pid, pid);  // the child does it too

  out.pid = pid;
  out.report = std::move(report.read);
  if (gated) out.gate = std::move(gate.write);
  return out;
}

Status FinishStart(Forked& child, const SpawnOptions& options) {
  if (child.gate) {
    const char go = 1;
    (void)WriteAll(child.gate.Get(), {&go, 1});
    child.gate.Reset();
  }
  int msg[2] = {0, 0};
  std::size_t got = 0;
  // A successful execve closes the child's write end, so end of file with no bytes means success.
  // A failed one sends two ints: a missing executable gives {3, ENOENT}.
  while (got < sizeof msg) {
    auto n = ReadSome(child.report.Get(), {reinterpret_cast<char*>(msg) + got, sizeof msg - got});
    if (!n || *n == 0) break;
    got += *n;
  }
  child.report.Reset();
  if (got == 0) return base::Ok();  // exec closed the report pipe
  ChildRegistry::Get().ReapBlocking(child.pid);
  // A message cut short has no usable errno, so EIO stands in for it.
  const int err = got == sizeof msg ? msg[1] : EIO;
  if (msg[0] == kStageChdir) return StartFailure("chdir", options.dir, err);
  return StartFailure("fork/exec", options.path, err);
}

void AbandonGated(Forked& child) {
  ::kill(child.pid, SIGKILL);
  child.gate.Reset();
  child.report.Reset();
  ChildRegistry::Get().ReapBlocking(child.pid);
}

}  // namespace internal

Process::Process(int pid, Fd in, Fd out, Fd err) noexcept
    : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

Process::~Process() { Release(); }

Result<std::unique_ptr<Process>> Process::Spawn(const SpawnOptions& options) {
  KV_ASSIGN_OR_RETURN(internal::Forked child,
                      internal::ForkChild(options, options.new_process_group, /*gated=*/false));
  // On failure FinishStart has already reaped the child, so no handle is needed to clean up.
  KV_RETURN_IF_ERROR(internal::FinishStart(child, options));
  return std::unique_ptr<Process>(
      new Process(child.pid, std::move(child.in), std::move(child.out), std::move(child.err)));
}

Result<ExitStatus> Process::Wait(const base::Context& ctx) {
  {
    base::MutexLock lock(mu_);
    if (status_) return *status_;
    if (released_) return Unexpected("os: process already released");
  }
  // mu_ is not held during the wait, so other threads can still signal or release the child. The
  // state may have changed by the time the wait ends, which is why it is checked again below.
  Result<ExitStatus> ended = internal::ChildRegistry::Get().WaitExited(ctx, pid_);
  base::MutexLock lock(mu_);
  if (status_) return *status_;  // another waiter reaped it
  if (!ended && !base::Is(ended.error(), internal::ErrChildGone())) return Unexpected(ended.error());
  status_ = internal::ChildRegistry::Get().TryReap(pid_);
  // Reached when Release() came in during the wait and the reaper took the status.
  if (!status_) return Unexpected("os: process already released");
  return *status_;
}

std::optional<ExitStatus> Process::TryWait() {
  base::MutexLock lock(mu_);
  if (!status_ && !released_) status_ = internal::ChildRegistry::Get().TryReap(pid_);
  return status_;
}

// Holding mu_ across the check and kill keeps TryWait and Wait from reaping in between, so the pid
// cannot have passed to another process. ESRCH counts as success, because the target has ended.
Status Process::Signal(int signal) {
  base::MutexLock lock(mu_);
  if (status_ || released_) return base::Ok();  // already finished
  if (::kill(pid_, signal) != 0 && errno != ESRCH) {
    return Unexpected(base::Wrap(base::ErrnoError(errno), "kill"));
  }
  return base::Ok();
}

Status Process::SignalGroupOf(int signal) {
  base::MutexLock lock(mu_);
  if (status_ || released_) return base::Ok();
  // A negative pid addresses the whole group whose id is pid_, so the child must lead its own
  // group.
  if (::kill(-pid_, signal) != 0 && errno != ESRCH) {
    return Unexpected(base::Wrap(base::ErrnoError(errno), "kill"));
  }
  return base::Ok();
}

Status Process::TerminateGroup() { return SignalGroupOf(SIGTERM); }
Status Process::KillGroup() { return SignalGroupOf(SIGKILL); }

Status Process::Terminate() { return Signal(SIGTERM); }
Status Process::Kill() { return Signal(SIGKILL); }

// Does nothing after a reap or an earlier release, which lets the destructor call it
// unconditionally.
void Process::Release() {
  base::MutexLock lock(mu_);
  if (status_ || released_) return;
  released_ = true;
  internal::ChildRegistry::Get().Disown(pid_);
}

Status BecomeChildSubreaper() {
  // Starts the reaper first, so that it is running before any orphan can be handed to this
  // process.
  internal::ChildRegistry::Get();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return Unexpected(base::Wrap(base::ErrnoError(errno), "prctl PR_SET_CHILD_SUBREAPER"));
  }
  return base::Ok();
}

}  // namespace kelvara::platform
