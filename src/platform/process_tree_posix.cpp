#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "platform/child_internal.h"
#include "platform/process_tree.h"

namespace kelvara::platform {

using base::Result;
using base::Status;
using base::Unexpected;

namespace {

std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = ReadToEnd(fd);
  ::close(fd);
  if (!text) return std::nullopt;
  return *text;
}

bool WriteSmallFile(const std::string& path, std::string_view data, int* err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  const ssize_t n = ::write(fd, data.data(), data.size());
  *err = errno;
  ::close(fd);
  return n == static_cast<ssize_t>(data.size());
}

// mountinfo escapes blanks and backslashes as \ooo.
std::string UnescapeMountField(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      out += static_cast<char>(v);
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool PidfdSignal(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 || errno == ESRCH;
}

// The parent pid of `pid` from /proc, or -1.
int ParentOf(int pid) {
  auto text = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return -1;
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return -1;
  char state;
  int ppid = -1;
  if (std::sscanf(text->c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

// Signals `pid` through a pidfd once `still_member` confirms, with the pidfd
// held, that the pid still names the process we mean.
void SignalVerified(int pid, int signal, const std::function<bool(int)>& still_member) {
  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0) return;  // gone
  if (still_member(pid)) PidfdSignal(pidfd, signal);
  ::close(pidfd);
}

// Every descendant of `root` whose chain of parents is intact, from /proc.
std::vector<std::pair<int, int>> Descendants(int root) {
  std::map<int, std::vector<int>> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (struct dirent* ent = ::readdir(proc)) {
      if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
      const int pid = std::atoi(ent->d_name);
      const int ppid = ParentOf(pid);
      if (ppid > 0) children[ppid].push_back(pid);
    }
    ::closedir(proc);
  }
  std::vector<std::pair<int, int>> out;  // (pid, parent)
  std::deque<int> queue{root};
  while (!queue.empty() && out.size() < 100000) {
    const int parent = queue.front();
    queue.pop_front();
    for (int child : children[parent]) {
      out.emplace_back(child, parent);
      queue.push_back(child);
    }
  }
  return out;
}

// The cgroup v2 folder this program lives in, when trees can be made below
// it.
struct CgroupBase {
  std::string dir;  // absolute path in the cgroup file system
  std::string rel;  // the same as /proc/<pid>/cgroup names it
  bool has_kill = false;
};

std::atomic<bool> g_cgroup_unusable{false};
base::Mutex g_pending_mu;
std::vector<std::string> g_pending_rmdir KV_GUARDED_BY(g_pending_mu);

constexpr std::string_view kTreePrefix = "kelvara-tree-";

void RemovePending() {
  base::MutexLock lock(g_pending_mu);
  std::erase_if(g_pending_rmdir, [](const std::string& dir) {
    return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
  });
}

// Kills and removes the trees of programs that are no longer running.
void CleanStaleTrees(const CgroupBase& base) {
  DIR* dir = ::opendir(base.dir.c_str());
  if (dir == nullptr) return;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (!name.starts_with(kTreePrefix)) continue;
    const int owner = std::atoi(std::string(name.substr(kTreePrefix.size())).c_str());
    if (owner <= 0 || owner == ::getpid()) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // its program still runs
    const std::string path = base.dir + "/" + std::string(name);
    int err;
    if (base.has_kill) WriteSmallFile(path + "/cgroup.kill", "1", &err);
    if (::rmdir(path.c_str()) != 0) {
      base::MutexLock lock(g_pending_mu);
      g_pending_rmdir.push_back(path);
    }
  }
  ::closedir(dir);
}

std::optional<CgroupBase> ProbeCgroup() {
  auto mountinfo = ReadSmallFile("/proc/self/mountinfo");
  auto self = ReadSmallFile("/proc/self/cgroup");
  if (!mountinfo || !self) return std::nullopt;
  std::string mount_root, mount_point;
  std::size_t start = 0;
  while (start < mountinfo->size()) {
    std::size_t end = mountinfo->find('\n', start);
    if (end == std::string::npos) end = mountinfo->size();
    const std::string_view line = std::string_view(*mountinfo).substr(start, end - start);
    start = end + 1;
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto left = SplitFields(line.substr(0, dash));
    const auto right = SplitFields(line.substr(dash + 3));
    if (left.size() < 5 || right.empty() || right[0] != "cgroup2") continue;
    mount_root = UnescapeMountField(left[3]);
    mount_point = UnescapeMountField(left[4]);
    break;
  }
  if (mount_point.empty()) return std::nullopt;
  std::string rel;
  start = 0;
  while (start < self->size()) {
    std::size_t end = self->find('\n', start);
    if (end == std::string::npos) end = self->size();
    const std::string_view line = std::string_view(*self).substr(start, end - start);
    start = end + 1;
    if (line.starts_with("0::")) rel = std::string(line.substr(3));
  }
  if (rel.empty() || !rel.starts_with(mount_root)) return std::nullopt;
  std::string below = mount_root == "/" ? rel : rel.substr(mount_root.size());
  if (below == "/") below.clear();
  CgroupBase base;
  base.dir = mount_point + below;
  base.rel = rel == "/" ? "" : rel;

  const std::string probe = base.dir + "/kelvara-probe-" + std::to_string(::getpid());
  if (::mkdir(probe.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st;
  base.has_kill = ::stat((probe + "/cgroup.kill").c_str(), &st) == 0;
  const bool has_procs = ::stat((probe + "/cgroup.procs").c_str(), &st) == 0;
  ::rmdir(probe.c_str());
  if (!has_procs) return std::nullopt;
  CleanStaleTrees(base);
  internal::ChildRegistry::Get().AddWakeHook(RemovePending);
  return base;
}

const std::optional<CgroupBase>& DelegatedCgroup() {
  static const std::optional<CgroupBase>* base = new std::optional<CgroupBase>(ProbeCgroup());
  return *base;
}

std::atomic<uint64_t> g_tree_seq{0};

}  // namespace

const base::Error& ErrTreeShutDown() {
  static const base::Error* e = new base::Error("process tree shut down before start");
  return *e;
}

bool CgroupTreesAvailable() {
  return !g_cgroup_unusable.load() && DelegatedCgroup().has_value();
}

// A tree's own cgroup.
struct ProcessTree::Cgroup {
  std::string dir;
  std::string rel;  // as /proc/<pid>/cgroup shows it: "0::<rel>"
  bool has_kill = false;

  std::vector<int> Members() const {
    std::vector<int> pids;
    if (auto text = ReadSmallFile(dir + "/cgroup.procs")) {
      const char* p = text->c_str();
      while (*p != '\0') {
        char* end;
        const long pid = std::strtol(p, &end, 10);
        if (end == p) break;
        pids.push_back(static_cast<int>(pid));
        p = end;
      }
    }
    return pids;
  }

  bool Contains(int pid) const {
    auto text = ReadSmallFile("/proc/" + std::to_string(pid) + "/cgroup");
    return text && text->find("0::" + rel + "\n") != std::string::npos;
  }

  // Waits (bounded) until no process is left, by poll()ing cgroup.events.
  bool WaitEmpty(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int fd = ::open((dir + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool empty = false;
    for (;;) {
      char buf[256];
      const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      if (n < 0) break;
      buf[n] = '\0';
      if (std::string_view(buf).find("populated 0") != std::string_view::npos) {
        empty = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p = {fd, POLLPRI, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    ::close(fd);
    return empty;
  }
};

Result<std::unique_ptr<ProcessTree>> ProcessTree::Create(TreeOptions options) {
  static std::once_flag subreaper;
  std::call_once(subreaper, [] { (void)BecomeChildSubreaper(); });
  std::unique_ptr<ProcessTree> tree(new ProcessTree());
  if (options.mechanism == TreeMechanism::kAuto && CgroupTreesAvailable()) {
    const CgroupBase& base = *DelegatedCgroup();
    const std::string name = std::string(kTreePrefix) + std::to_string(::getpid()) + "-" +
                             std::to_string(g_tree_seq.fetch_add(1));
    const std::string dir = base.dir + "/" + name;
    if (::mkdir(dir.c_str(), 0755) == 0) {
      auto cg = std::make_unique<Cgroup>();
      cg->dir = dir;
      cg->rel = base.rel + "/" + name;
      cg->has_kill = base.has_kill;
      base::MutexLock lock(tree->mu_);
      tree->cgroup_ = std::move(cg);
    }
  }
  return tree;
}

ProcessTree::~ProcessTree() { (void)Close(); }

int ProcessTree::Pid() const {
  base::MutexLock lock(mu_);
  return pid_;
}

bool ProcessTree::UsesCgroup() const {
  base::MutexLock lock(mu_);
  return cgroup_ != nullptr;
}

Status ProcessTree::Start(const SpawnOptions& options) {
  base::MutexLock lock(mu_);
  if (closed_) return Unexpected("process tree is closed");
  if (started_ || pid_ != 0) return Unexpected("process tree already started");
  if (shutdown_.load()) return Unexpected(ErrTreeShutDown());

  KV_ASSIGN_OR_RETURN(internal::Forked child,
                      internal::ForkChild(options, /*new_group=*/true, /*gated=*/true));
  if (cgroup_) {
    int err = 0;
    if (!WriteSmallFile(cgroup_->dir + "/cgroup.procs", std::to_string(child.pid), &err)) {
      // Not ours to use after all (a delegation without write access to the
      // common ancestor): fall back to the process group for good.
      g_cgroup_unusable = true;
      ::rmdir(cgroup_->dir.c_str());
      cgroup_.reset();
    }
  }
  if (shutdown_.load()) {
    internal::AbandonGated(child);
    return Unexpected(ErrTreeShutDown());
  }
  const int pid = child.pid;
  Status started = internal::FinishStart(child, options);
  if (!started) return started;  // the child was reaped
  pid_ = pid;
  started_ = true;
  stdin_ = std::move(child.in);
  stdout_ = std::move(child.out);
  stderr_ = std::move(child.err);
  return base::Ok();
}

Result<ExitStatus> ProcessTree::Wait(const base::Context& ctx) {
  int pid;
  {
    base::MutexLock lock(mu_);
    if (status_) return *status_;
    if (!started_) return Unexpected("process tree not started");
    if (closed_) return Unexpected("process tree is closed");
    pid = pid_;
  }
  // The leader stays owned (unreaped) until Close(), which takes mu_; a
  // Close() during this wait disowns it and the wait may then fail.
  Result<ExitStatus> status = internal::ChildRegistry::Get().WaitExited(ctx, pid);
  base::MutexLock lock(mu_);
  if (status_) return *status_;  // reaped by Close() meanwhile
  if (!status) return Unexpected(closed_ && !ctx.Done() ? base::Error("process tree is closed") : status.error());
  status_ = *status;
  return *status_;
}

std::optional<ExitStatus> ProcessTree::Exited() {
  base::MutexLock lock(mu_);
  if (!status_ && started_ && !closed_) status_ = internal::ChildRegistry::Get().Peek(pid_);
  return status_;
}

Status ProcessTree::SignalLocked(int signal) {
  std::vector<base::Error> errs;
  if (cgroup_) {
    int err = 0;
    if (signal == SIGKILL && cgroup_->has_kill) {
      if (!WriteSmallFile(cgroup_->dir + "/cgroup.kill", "1", &err) && err != ENOENT) {
        errs.push_back(base::PathErrnoError("write", cgroup_->dir + "/cgroup.kill", err));
      }
    } else {
      // Each member once (a shell runs its trap for every signal it gets):
      // the leader first, so it ends by the signal rather than by seeing a
      // child end. A member may fork while we go through the list: go again
      // until a pass finds nobody new (bounded).
      std::vector<int> signalled = {pid_};
      if (::kill(pid_, signal) != 0 && errno != ESRCH && errno != EPERM) {
        errs.push_back(base::Wrap(base::ErrnoError(errno), "kill process"));
      }
      for (int pass = 0; pass < 10; ++pass) {
        bool fresh = false;
        for (int pid : cgroup_->Members()) {
          if (std::find(signalled.begin(), signalled.end(), pid) != signalled.end()) continue;
          fresh = true;
          signalled.push_back(pid);
          SignalVerified(pid, signal, [this](int p) {
            mu_.AssertHeld();
            return cgroup_->Contains(p);
          });
        }
        if (!fresh) break;
      }
      return base::JoinStatus(errs);
    }
  }
  // Without a cgroup, pin the descendants before anything is signalled:
  // once the group signal ends the leader, the chain of parents down to one
  // that left the group is gone. The group goes first, so the leader ends by
  // the signal rather than by seeing a child end; then only those outside
  // the group, which the group signal missed, get it.
  std::vector<std::pair<int, Fd>> pinned;
  if (!cgroup_) {
    for (const auto& [pid, parent] : Descendants(pid_)) {
      Fd pidfd(PidfdOpen(pid));
      if (pidfd && ParentOf(pid) == parent) pinned.emplace_back(pid, std::move(pidfd));
    }
  }
  if (::kill(-pid_, signal) != 0 && errno != ESRCH && errno != EPERM) {
    errs.push_back(base::Wrap(base::ErrnoError(errno), "kill process group"));
  }
  for (const auto& [pid, pidfd] : pinned) {
    // A pid reused meanwhile only makes the pidfd's own, ended process the
    // target, which is harmless.
    if (::getpgid(pid) != pid_) PidfdSignal(pidfd.Get(), signal);
  }
  return base::JoinStatus(errs);
}

Status ProcessTree::Terminate() {
  shutdown_ = true;
  base::MutexLock lock(mu_);
  if (!started_ || closed_) return base::Ok();
  return SignalLocked(SIGTERM);
}

Status ProcessTree::Kill() {
  shutdown_ = true;
  base::MutexLock lock(mu_);
  if (!started_ || closed_) return base::Ok();
  return SignalLocked(SIGKILL);
}

Status ProcessTree::Close() {
  shutdown_ = true;
  base::MutexLock lock(mu_);
  if (closed_) return close_result_;
  closed_ = true;
  Status result = base::Ok();
  if (started_) {
    result = SignalLocked(SIGKILL);
    // SIGKILL ends the leader at once unless it is stuck in the kernel;
    // wait for that (bounded) so its status is kept, else leave it to the
    // reaper.
    auto& registry = internal::ChildRegistry::Get();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    (void)registry.WaitExited(ctx, pid_);
    cancel();
    if (auto status = registry.TryReap(pid_)) {
      if (!status_) status_ = status;
    } else {
      registry.Disown(pid_);
    }
  }
  if (cgroup_) {
    if (started_) cgroup_->WaitEmpty(std::chrono::seconds(5));
    if (::rmdir(cgroup_->dir.c_str()) != 0 && errno != ENOENT) {
      base::MutexLock pending(g_pending_mu);
      g_pending_rmdir.push_back(cgroup_->dir);
    }
  }
  close_result_ = result;
  return result;
}

}  // namespace kelvara::platform
