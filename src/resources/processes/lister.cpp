/*
 * Scans the process table twice with a pause between, works out CPU shares from the tick
 * differences and sorts the processes of the second scan into groups. Grouping is used in a fixed
 * order: Build() hands each process to an owner, then Finish() totals the groups and moves them
 * out, so it can run once per object. All working state is local to one List() call; the lister's
 * options are just read.
 */
#include "resources/processes/lister.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "resources/processes/command_summary.h"
#include "resources/processes/proc_scan.h"

namespace kelvara::processes {
namespace {

constexpr double kTicksPerSecond = 100;

double RoundTenth(double v) { return std::round(v * 10) / 10; }

// An unset cpu means no share could be computed, which differs from 0. group is an index into
// groups_, or -1 until Assign() claims the process.
struct Proc {
  Sample sample;
  std::optional<double> cpu;
  int group = -1;
};

// members holds the pids in the order Assign() reached them, whether or not they are listed later.
struct Group {
  runnerproto::SandboxProcessGroup wire;
  std::vector<std::int64_t> members;
};

// The grouping of one List call, over the processes of the second scan.
class Grouping {
 public:
  explicit Grouping(std::map<std::int64_t, Proc> procs) : procs_(std::move(procs)) {
    // The map is ordered by pid, so each child list comes out ascending, which Assign() relies on.
    for (const auto& [pid, p] : procs_) children_[p.sample.ppid].push_back(pid);
  }

  // Claims run from strongest to weakest and the first one stands: the roots in the caller's
  // order, the runner's tree, shared sessions or process groups, and last the leftovers.
  void Build(const std::vector<Root>& roots, std::int64_t runner_pid) {
    std::unordered_map<std::string, int> agent_groups;
    for (const Root& root : roots) {
      auto it = procs_.find(root.pid);
      // A root that is not in the scan, or that an earlier root's tree already took, makes no
      // group.
      if (it == procs_.end() || it->second.group >= 0) continue;
      int gi = -1;
      if (root.kind == "agent") {
        if (auto found = agent_groups.find(root.chat_id); found != agent_groups.end()) {
          gi = found->second;
        } else {
          gi = NewGroup(root.kind);
          groups_[gi].wire.chat_id = root.chat_id;
          agent_groups.emplace(root.chat_id, gi);
        }
      } else {
        gi = NewGroup(root.kind);
      }
      runnerproto::SandboxProcessGroup& g = groups_[gi].wire;
      // The first root with a provider sets both fields, so the state shown belongs to the
      // provider shown.
      if (!root.provider.empty() && g.provider.empty()) {
        g.provider = root.provider;
        g.state = root.state;
      }
      Assign(root.pid, gi);
    }
    // Groups below this index came from roots. Only they may claim by session or process group
    // further down.
    const int root_groups = static_cast<int>(groups_.size());

    const int runner = NewGroup("runner");
    // This has to follow the roots: a root started by the runner would otherwise be swallowed by
    // the runner's tree.
    Assign(runner_pid, runner);

    std::int64_t runner_sid = 0, runner_pgid = 0;
    if (auto it = procs_.find(runner_pid); it != procs_.end()) {
      runner_sid = it->second.sample.sid;
      runner_pgid = it->second.sample.pgid;
    }
    // Ids shared with the runner do not tell owners apart. Without this test, a root still in the
    // runner's session would draw in stray processes from it.
    auto claimable = [&](std::int64_t id) { return id > 1 && id != runner_sid && id != runner_pgid; };
    std::unordered_map<std::int64_t, int> sessions, process_groups;
    for (int gi = 0; gi < root_groups; ++gi) {
      for (std::int64_t member : groups_[gi].members) {
        const Sample& s = procs_.at(member).sample;
        // When two groups have members in one session, the lower group index keeps it.
        if (claimable(s.sid)) sessions.try_emplace(s.sid, gi);
        if (claimable(s.pgid)) process_groups.try_emplace(s.pgid, gi);
      }
    }
    for (auto& [pid, p] : procs_) {
      if (p.group >= 0) continue;
      // A session match is tried before a process-group match, and either one brings the process's
      // unclaimed subtree along.
      if (auto it = sessions.find(p.sample.sid); it != sessions.end()) {
        Assign(pid, it->second);
      } else if (auto pg = process_groups.find(p.sample.pgid); pg != process_groups.end()) {
        Assign(pid, pg->second);
      }
    }

    const int other = NewGroup("other");
    for (auto& [pid, p] : procs_) {
      if (p.group >= 0) continue;
      auto parent = procs_.find(p.sample.ppid);
      // Only the top of an unowned tree is assigned here; Assign() then collects its children,
      // keeping parents ahead of them in the member order.
      if (parent == procs_.end() || parent->second.group >= 0) Assign(pid, other);
    }
  }

  // Marks the processes listed individually: all, or the `limit` largest.
  std::unordered_set<std::int64_t> Listed(std::size_t limit) const {
    std::vector<const Proc*> all;
    for (const Group& g : groups_) {
      for (std::int64_t m : g.members) all.push_back(&procs_.at(m));
    }
    if (all.size() > limit) {
      // Order is by memory, then CPU, then lowest pid, so ties are settled the same way each time.
      // An unset share counts as -1 and ranks below a measured 0.
      std::sort(all.begin(), all.end(), [](const Proc* a, const Proc* b) {
        if (a->sample.memory != b->sample.memory) return a->sample.memory > b->sample.memory;
        const double ca = a->cpu.value_or(-1), cb = b->cpu.value_or(-1);
        if (ca != cb) return ca > cb;
        return a->sample.pid < b->sample.pid;
      });
      all.resize(limit);
    }
    std::unordered_set<std::int64_t> out;
    for (const Proc* p : all) out.insert(p->sample.pid);
    return out;
  }

  // Totals cover all members while entries are made just for the listed ones, so process_count may
  // exceed the length of the list.
  std::vector<runnerproto::SandboxProcessGroup> Finish(std::size_t limit, std::int64_t boot) {
    const std::unordered_set<std::int64_t> listed = Listed(limit);
    std::vector<runnerproto::SandboxProcessGroup> out;
    for (int gi = 0; gi < static_cast<int>(groups_.size()); ++gi) {
      Group& g = groups_[gi];
      if (g.members.empty()) continue;
      // The list is created even if none of the group's members made the limit.
      g.wire.processes.emplace();
      std::int64_t memory = 0;
      double cpu = 0;
      bool any_cpu = false;
      for (std::int64_t m : g.members) {
        const Proc& p = procs_.at(m);
        memory += p.sample.memory;
        ++g.wire.process_count;
        if (p.cpu) {
          cpu += *p.cpu;
          any_cpu = true;
        }
        if (!listed.contains(m)) continue;
        runnerproto::SandboxProcess entry;
        entry.pid = m;
        entry.parent_pid = ListedAncestor(p, gi, listed);
        entry.command = CommandSummary(p.sample.argv, p.sample.comm);
        const auto ticks = static_cast<std::int64_t>(p.sample.start);
        // Start ticks are hundredths of a second after boot: 1234 gives 12 s plus 34 * 10,000,000
        // ns, so boot + 12.34 s.
        entry.started_at =
            base::Time::FromUnix(boot + ticks / 100, (ticks % 100) * 10'000'000).UTC();
        entry.cpu_percent = p.cpu;
        entry.memory_bytes = p.sample.memory;
        g.wire.processes->push_back(std::move(entry));
      }
      g.wire.memory_bytes = memory;
      // Rounded again because adding tenths in floating point can leave a tail. With no measured
      // member, the group's share stays unset.
      if (any_cpu) g.wire.cpu_percent = RoundTenth(cpu);
      out.push_back(std::move(g.wire));
    }
    return out;
  }

 private:
  int NewGroup(const std::string& kind) {
    Group g;
    g.wire.kind = kind;
    groups_.push_back(std::move(g));
    return static_cast<int>(groups_.size()) - 1;
  }

  // Gives `pid` and its whole subtree (children in ascending order, depth
  // first) to group `gi`; a process already in a group stops the descent.
  void Assign(std::int64_t pid, int gi) {
    std::vector<std::int64_t> stack{pid};
    while (!stack.empty()) {
      const std::int64_t p = stack.back();
      stack.pop_back();
      auto it = procs_.find(p);
      if (it == procs_.end() || it->second.group >= 0) continue;
      it->second.group = gi;
      groups_[gi].members.push_back(p);
      if (auto kids = children_.find(p); kids != children_.end()) {
        // Pushed in reverse so that the lowest pid is popped first. A process is marked before its
        // children are pushed, so looping parent ids cannot keep the walk going.
        stack.insert(stack.end(), kids->second.rbegin(), kids->second.rend());
      }
    }
  }

  // The nearest ancestor that is in the same group and listed, else 0.
  std::int64_t ListedAncestor(const Proc& p, int gi,
                              const std::unordered_set<std::int64_t>& listed) const {
    std::int64_t parent = p.sample.ppid;
    // No chain can be longer than the number of processes, so this bound ends the walk if parent
    // ids form a loop.
    for (std::size_t step = 0; step < procs_.size(); ++step) {
      auto it = procs_.find(parent);
      if (it == procs_.end() || it->second.group != gi) return 0;
      if (listed.contains(parent)) return parent;
      parent = it->second.sample.ppid;
    }
    return 0;
  }

  std::map<std::int64_t, Proc> procs_;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> children_;
  std::vector<Group> groups_;
};

}  // namespace

Lister::Lister(ListerOptions options) : options_(std::move(options)) {}

Lister New(std::int64_t runner_pid) {
  ListerOptions options;
  options.runner_pid = runner_pid;
  return Lister(std::move(options));
}

base::Result<runnerproto::SandboxProcessesListResponse> Lister::List(
    const base::Context& ctx, const std::vector<Root>& roots) const {
  runnerproto::SandboxProcessesListResponse out;
  out.groups.emplace();
  if (!options_.supported) return out;

  if (auto err = ctx.Err()) return base::Unexpected(*err);
  ProcFiles files{options_.fs ? options_.fs : &platform::DefaultFileSystem(), options_.proc_root,
                  options_.cgroup_root, options_.page_size};
  auto now = [this] { return options_.now ? options_.now() : base::Time::Now(); };

  const base::Time t0 = now();
  // This scan is just the baseline: its pid, start and ticks are compared with the second scan,
  // which supplies everything that is shown.
  KV_ASSIGN_OR_RETURN(std::vector<Sample> first, files.Scan(false));
  if (options_.wait) {
    KV_RETURN_IF_ERROR(options_.wait(ctx, options_.window));
  } else if (ctx.WaitFor(options_.window.ToChrono())) {
    return base::Unexpected(*ctx.Err());
  }
  const base::Time t1 = now();
  KV_ASSIGN_OR_RETURN(std::vector<Sample> second, files.Scan(true));
  KV_ASSIGN_OR_RETURN(const std::int64_t boot, files.BootTime());
  KV_ASSIGN_OR_RETURN(const std::int64_t memory_total, files.MemoryTotal());
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  const double logical = options_.logical_cpus
                             ? options_.logical_cpus()
                             : static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
  const double capacity = files.CpuCapacity(logical);

  std::unordered_map<std::int64_t, const Sample*> before;
  // The map points into first, which must stay unchanged until the loop below is done.
  for (const Sample& s : first) before.emplace(s.pid, &s);
  const double elapsed = t1.Sub(t0).Seconds();
  std::map<std::int64_t, Proc> procs;
  for (Sample& s : second) {
    Proc p;
    auto it = before.find(s.pid);
    // An equal start time rules out a reused pid, and the tick comparison keeps the difference
    // from falling below zero. If a condition fails, the share stays unset.
    if (it != before.end() && it->second->start == s.start && s.ticks >= it->second->ticks &&
        elapsed > 0 && capacity > 0) {
      const double diff = static_cast<double>(s.ticks - it->second->ticks);
      // The share is of the whole capacity, not of one CPU: 50 ticks are 0.5 s, which over 1 s on
      // 4 CPUs is 12.5%.
      p.cpu = std::min(100.0, RoundTenth(diff / kTicksPerSecond / elapsed / capacity * 100));
    }
    const std::int64_t pid = s.pid;
    p.sample = std::move(s);
    procs.emplace(pid, std::move(p));
  }

  Grouping grouping(std::move(procs));
  grouping.Build(roots, options_.runner_pid);
  out.supported = true;
  out.measured_at = t1.UTC();
  // The measured time between the two clock readings is reported, which can differ from the window
  // asked for.
  out.window_ms = t1.Sub(t0).Milliseconds();
  out.cpu_count = capacity;
  out.memory_total_bytes = memory_total;
  out.groups = grouping.Finish(options_.limit, boot);
  return out;
}

}  // namespace kelvara::processes
