/*
 * Tests the lister against a made-up process file system. Fixture writes the files into a
 * temporary folder, and Make() builds a lister over them with a stepping clock, four CPUs and a
 * pause that can change files between the scans. Most grouping tests then compare the compact text
 * from Shape(). The end of the file covers failures, ended contexts, ParseStat() on its own and
 * the real process file system.
 */
#include "resources/processes/lister.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/filepath.h"
#include "base/json.h"
#include "platform/process.h"
#include "platform/test_util.h"
#include "resources/processes/proc_scan.h"

namespace kelvara::processes {
namespace {

using platform::TempFolder;

constexpr std::int64_t kRunner = 10;
// The same instant as the btime in the fixture's proc/stat, so a start of 500 ticks reads as five
// seconds past noon.
const base::Time kT0 = base::Time::FromDate(2026, 3, 1, 12, 0, 0, 0);

// The defaults describe a one-page child of the runner, in the runner's session and process group,
// with no CPU time used. Tests name just the fields that differ.
struct P {
  std::int64_t pid = 0;
  std::int64_t ppid = kRunner;
  std::int64_t pgid = kRunner;
  std::int64_t sid = kRunner;
  std::string comm = "sh";
  std::uint64_t ticks = 0;
  std::uint64_t start = 500;
  std::int64_t pages = 1;
  std::vector<std::string> argv = {};
  std::string state = "S";
  std::uint64_t flags = 0x400000;
};

std::string StatLine(const P& p) {
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice threads
  // itreal starttime vsize rss.
  return fmt::format("{} ({}) {} {} {} {} 0 -1 {} 0 0 0 0 {} 0 0 0 20 0 1 0 {} 1000 {}\n", p.pid,
                     p.comm, p.state, p.ppid, p.pgid, p.sid, p.flags, p.ticks, p.start, p.pages);
}

// A process file system and a control-group tree in a temporary folder.
class Fixture {
 public:
  Fixture() {
    Write("proc/stat", "cpu  1 2 3\nbtime 1772366400\nprocesses 5\n");
    // 8000 kB is 8,192,000 bytes, the memory total expected when no control-group limit is lower.
    Write("proc/meminfo", "MemTotal:        8000 kB\nMemFree:         10 kB\n");
    // This path is why ControlGroupLimits writes its limits under cgroup/runner.scope.
    Write("proc/self/cgroup", "0::/runner.scope\n");
  }

  // Adding the same pid again overwrites its files, which is how tests let a process use CPU time
  // or be replaced between the scans.
  void Add(const P& p) {
    const std::string dir = "proc/" + std::to_string(p.pid) + "/";
    Write(dir + "stat", StatLine(p));
    Write(dir + "statm", fmt::format("100 {} 0 0 0 0 0\n", p.pages));
    std::string cmdline;
    // Each argument ends with a NUL byte, as in a real cmdline file.
    for (const std::string& a : p.argv) cmdline += a + '\0';
    Write(dir + "cmdline", cmdline);
  }

  void Write(const std::string& rel, const std::string& data) {
    // The ASSERT macros need a function returning void, and a failure leaves just this function,
    // not the test that called it.
    const std::string path = dir_ / rel;
    ASSERT_TRUE(platform::DefaultFileSystem().MkdirAll(base::filepath::Dir(path), 0755));
    ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(path, data, 0644));
  }

  // A supported lister over the fixture. `between` runs as the sampling
  // pause, so that tests can change the files between the two scans.
  Lister Make(std::function<void()> between = nullptr, std::size_t limit = 400) {
    ListerOptions o;
    o.proc_root = dir_ / "proc";
    o.cgroup_root = dir_ / "cgroup";
    o.runner_pid = kRunner;
    o.supported = true;
    o.limit = limit;
    o.page_size = 4096;
    o.logical_cpus = [] { return 4.0; };
    auto calls = std::make_shared<int>(0);
    // The clock moves one second per call. List() reads it before and after the pause, so the
    // window is exactly 1000 ms and the first answer is stamped kT0 + 1 s. The shared counter
    // survives copies of the function.
    o.now = [calls] { return kT0.Add(base::kSecond * (*calls)++); };
    o.wait = [between](const base::Context& ctx, base::Duration d) -> base::Status {
      // Make() does not set a window, so this also pins the default of one second.
      EXPECT_EQ(d, base::kSecond);
      if (auto err = ctx.Err()) return base::Unexpected(*err);
      if (between) between();
      return base::Status();
    };
    return Lister(std::move(o));
  }

  const std::string& path() const { return dir_.path(); }

 private:
  TempFolder dir_;
};

runnerproto::SandboxProcessesListResponse MustList(const Lister& l, const std::vector<Root>& roots) {
  auto r = l.List(base::Context::Background(), roots);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or(runnerproto::SandboxProcessesListResponse{});
}

// kind:chat[pid,pid...] per group, for compact comparisons.
std::string Shape(const runnerproto::SandboxProcessesListResponse& r) {
  std::string out;
  for (const auto& g : *r.groups) {
    if (!out.empty()) out += " ";
    out += g.kind;
    if (!g.chat_id.empty()) out += ":" + g.chat_id;
    out += "[";
    for (std::size_t i = 0; i < g.processes->size(); ++i) {
      out += (i ? "," : "") + std::to_string((*g.processes)[i].pid);
    }
    out += "]";
  }
  return out;
}

TEST(ListerTest, TheRunnersListerIsUnsupported) {
  // The root passed here must not show up: an unsupported lister ignores it and returns an empty
  // list, not null.
  auto r = New(platform::ProcessID()).List(base::Context::Background(), {{"agent", 1, "c", "", ""}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*base::Encode(*r),
            R"({"supported":false,"measured_at":"0001-01-01T00:00:00Z","window_ms":0,"cpu_count":0,)"
            R"("memory_total_bytes":"0","groups":[]})");
}

TEST(ListerTest, AnswerOfOneAgent) {
  Fixture f;
  f.Add({.pid = kRunner, .ppid = 1, .comm = "kelvara", .argv = {"/usr/local/bin/kelvara", "runner", "serve"}});
  f.Add({.pid = 20, .pgid = 20, .sid = 20, .comm = "node", .ticks = 100, .start = 1234, .pages = 2,
         .argv = {"/usr/bin/node", "/app/node_modules/@zed/claude-acp/dist/index.js"}});
  Lister l = f.Make([&] {
    // Fifty more ticks are 0.5 s of CPU time; over one second on four CPUs that makes 12.5%.
    f.Add({.pid = 20, .pgid = 20, .sid = 20, .comm = "node", .ticks = 150, .start = 1234, .pages = 2,
           .argv = {"/usr/bin/node", "/app/node_modules/@zed/claude-acp/dist/index.js"}});
  });
  auto r = MustList(l, {{"agent", 20, "chat-1", "claude", "ready"}});
  // The agent's parent_pid is 0 because its parent, the runner, is in another group. Its start of
  // 1234 ticks becomes 12.34 s after boot, and its two pages become 8192 bytes. The generic
  // index.js is named by its package, without the scope.
  EXPECT_EQ(*base::Encode(r),
            R"({"supported":true,"measured_at":"2026-03-01T12:00:01Z","window_ms":1000,"cpu_count":4,)"
            R"("memory_total_bytes":"8192000","groups":[)"
            R"({"kind":"agent","chat_id":"chat-1","provider":"claude","state":"ready","processes":[)"
            R"({"pid":20,"parent_pid":0,"command":"node claude-acp","started_at":"2026-03-01T12:00:12.34Z",)"
            R"("cpu_percent":12.5,"memory_bytes":"8192"}],"process_count":1,"cpu_percent":12.5,"memory_bytes":"8192"},)"
            R"({"kind":"runner","processes":[{"pid":10,"parent_pid":0,"command":"kelvara runner serve",)"
            R"("started_at":"2026-03-01T12:00:05Z","cpu_percent":0,"memory_bytes":"4096"}],)"
            R"("process_count":1,"cpu_percent":0,"memory_bytes":"4096"}]})");
}

TEST(ListerTest, TerminalRootInsideAnAgentTreeIsSkipped) {
  Fixture f;
  f.Add({.pid = kRunner, .ppid = 1});
  f.Add({.pid = 20, .pgid = 20, .sid = 20});
  f.Add({.pid = 21, .ppid = 20, .pgid = 20, .sid = 20});
  // Process 21 goes to the agent along with the subtree of 20, so the terminal root finds it taken
  // and makes no group.
  auto r = MustList(f.Make(), {{"agent", 20, "c", "", ""}, {"terminal", 21, "", "", ""}});
  EXPECT_EQ(Shape(r), "agent:c[20,21] runner[10]");
  EXPECT_EQ((*(*r.groups)[0].processes)[1].parent_pid, 20);
}

TEST(ListerTest, AgentsOfOneChatShareAGroup) {
  Fixture f;
  f.Add({.pid = kRunner, .ppid = 1});
  f.Add({.pid = 20, .pgid = 20, .sid = 20});
  f.Add({.pid = 30, .pgid = 30, .sid = 30});
  f.Add({.pid = 40, .pgid = 40, .sid = 40});
  // The first agent has no provider, so provider and state come from 30 and are not replaced by
  // those of 40. Pid 99 is not running, so chat "gone" gets no group.
  auto r = MustList(f.Make(), {{"agent", 20, "c", "", ""},
                               {"agent", 30, "c", "codex", "busy"},
                               {"agent", 40, "c", "claude", "idle"},
                               {"agent", 99, "gone", "x", "y"}});
  EXPECT_EQ(Shape(r), "agent:c[20,30,40] runner[10]");
  EXPECT_EQ((*r.groups)[0].provider, "codex");
  EXPECT_EQ((*r.groups)[0].state, "busy");
}

TEST(ListerTest, SessionsAndProcessGroupsFollowTheirOwner) {
  Fixture f;
  f.Add({.pid = kRunner, .ppid = 1});
  f.Add({.pid = 20, .pgid = 20, .sid = 20});
  f.Add({.pid = 25, .ppid = 1, .pgid = 25, .sid = 20});      // daemon that kept the session
  f.Add({.pid = 26, .ppid = 25, .pgid = 25, .sid = 20});     // and its child
  f.Add({.pid = 27, .ppid = 1, .pgid = 20, .sid = 27});      // kept the process group
  f.Add({.pid = 30, .ppid = 1});                             // the runner's session and group
  f.Add({.pid = 31, .ppid = 30, .pgid = 31, .sid = 31});     // below an unowned process
  f.Add({.pid = 40, .ppid = 1, .pgid = 40, .sid = 40, .state = "Z"});  // zombie
  f.Add({.pid = 2, .ppid = 0, .pgid = 0, .sid = 0, .comm = "kthreadd", .flags = 0x208040});
  auto r = MustList(f.Make(), {{"agent", 20, "c", "", ""}});
  // 25 is claimed by session 20 and takes 26 with it, while 27 is claimed by process group 20. 30
  // shares its ids with the runner, which are not claimable, and its parent 1 is not in the scan,
  // so it goes to other and 31 follows. The zombie and the kernel thread are not listed at all.
  EXPECT_EQ(Shape(r), "agent:c[20,25,26,27] runner[10] other[30,31]");
}

TEST(ListerTest, CpuShares) {
  Fixture f;
  P runner{.pid = kRunner, .ppid = 1, .ticks = 10};
  P busy{.pid = 20, .ticks = 1000};
  P reused{.pid = 21, .ticks = 50, .start = 600};
  P hot{.pid = 22, .ticks = 0};
  P fresh{.pid = 23, .ticks = 7};
  for (const P& p : {runner, busy, reused, hot}) f.Add(p);
  Lister l = f.Make([&] {
    f.Add({.pid = kRunner, .ppid = 1, .ticks = 30});  // 20 ticks over 1 s on 4 CPUs: 5%
    f.Add({.pid = 20, .ticks = 1033});                // 33 ticks: 8.25 -> 8.3
    f.Add({.pid = 21, .ticks = 60, .start = 700});    // a new process under the old id
    f.Add({.pid = 22, .ticks = 500});                 // capped at 100
    f.Add(fresh);                                     // seen once
  });
  // With no roots, everything is below the runner and lands in its single group; the empty other
  // group is left out.
  auto r = MustList(l, {});
  ASSERT_EQ(r.groups->size(), 1u);
  std::map<std::int64_t, std::optional<double>> cpu;
  for (const auto& p : *(*r.groups)[0].processes) cpu[p.pid] = p.cpu_percent;
  EXPECT_EQ(cpu[kRunner], 5.0);
  EXPECT_EQ(cpu[20], 8.3);
  EXPECT_EQ(cpu[21], std::nullopt);
  EXPECT_EQ(cpu[22], 100.0);
  EXPECT_EQ(cpu[23], std::nullopt);
  // Unset shares add nothing and the group's sum is not capped: 5 + 8.3 + 100.
  EXPECT_EQ((*r.groups)[0].cpu_percent, 113.3);
}

// There are 450 processes, the runner and 449 of the agent, so 50 must be dropped: 1000 and 1002
// with one page each, and the 48 smallest of the children made in the loop.
TEST(ListerTest, AtMost400ProcessesAreListedButAllAreCounted) {
  Fixture f;
  f.Add({.pid = kRunner, .ppid = 1, .pages = 500});
  f.Add({.pid = 1000, .pgid = 1000, .sid = 1000, .pages = 1});  // root, not listed
  f.Add({.pid = 1001, .ppid = 1000, .pgid = 1000, .sid = 1000, .pages = 1000});
  f.Add({.pid = 1002, .ppid = 1001, .pgid = 1000, .sid = 1000, .pages = 1});  // not listed
  f.Add({.pid = 1003, .ppid = 1002, .pgid = 1000, .sid = 1000, .pages = 999});
  std::int64_t pages = 1 + 1000 + 1 + 999;
  // These 445 children have from 10 to 454 pages, all different, so memory alone decides which are
  // cut.
  for (std::int64_t pid = 1004; pid <= 1448; ++pid) {
    f.Add({.pid = pid, .ppid = 1000, .pgid = 1000, .sid = 1000, .pages = 10 + (pid - 1004)});
    pages += 10 + (pid - 1004);
  }
  auto r = MustList(f.Make(), {{"agent", 1000, "c", "", ""}});
  ASSERT_EQ(r.groups->size(), 2u);
  const auto& agent = (*r.groups)[0];
  EXPECT_EQ(agent.process_count, 449);
  // The memory total still includes the 50 processes that have no entry.
  EXPECT_EQ(agent.memory_bytes, pages * 4096);
  EXPECT_EQ(agent.processes->size() + (*r.groups)[1].processes->size(), 400u);
  std::map<std::int64_t, std::int64_t> parent;
  for (const auto& p : *agent.processes) parent[p.pid] = p.parent_pid;
  EXPECT_FALSE(parent.contains(1000));
  EXPECT_FALSE(parent.contains(1002));
  // Its parent 1000 is not listed, and the next one up, the runner, belongs to another group, so
  // the walk ends with 0.
  EXPECT_EQ(parent.at(1001), 0);
  EXPECT_EQ(parent.at(1003), 1001);  // its parent 1002 was not listed
  EXPECT_EQ(parent.at(1448), 0);
  // 1051 has 57 pages and is the last one cut; 1052 with 58 pages is the first one kept.
  EXPECT_FALSE(parent.contains(1004 + 47)) << "one of the 48 smallest";
  EXPECT_TRUE(parent.contains(1004 + 48));
}

TEST(ListerTest, ControlGroupLimits) {
  struct Case {
    std::string memory_max;
    std::string cpu_max;
    std::int64_t memory;
    double cpus;
  };
  // A limit counts only when it is a positive number below the machine's own memory: 4096000
  // replaces 8192000, while 99999999999, 0 and x do not. CPU limits are quota over period, so
  // 200000 over 100000 gives 2; "max", a zero quota or a missing period leaves the four CPUs.
  const Case cases[] = {
      {"max\n", "max 100000\n", 8192000, 4},
      {"4096000\n", "200000 100000\n", 4096000, 2},
      {"99999999999\n", "50000 100000", 8192000, 0.5},
      {" 0 ", "0 100000\n", 8192000, 4},
      {"x", "100000\n", 8192000, 4},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Add({.pid = kRunner, .ppid = 1});
    f.Write("cgroup/runner.scope/memory.max", c.memory_max);
    f.Write("cgroup/runner.scope/cpu.max", c.cpu_max);
    auto r = MustList(f.Make(), {});
    EXPECT_EQ(r.memory_total_bytes, c.memory) << c.memory_max;
    EXPECT_EQ(r.cpu_count, c.cpus) << c.cpu_max;
  }
}

TEST(ListerTest, SystemFileErrors) {
  struct Case {
    std::string file;
    std::string data;
    std::string want;
  };
  // An amount that is not a number is reported as invalid, while an unexpected unit or a zero
  // amount counts as no total. The messages name /proc even though the files read are in the
  // temporary folder.
  const Case cases[] = {
      {"proc/stat", "cpu 1 2\nbtime\n", "processes: /proc/stat has no boot time"},
      {"proc/stat", "btime x\n", "processes: /proc/stat has no boot time"},
      {"proc/meminfo", "MemTotal: lots kB\n", "processes: /proc/meminfo has an invalid memory total"},
      {"proc/meminfo", "MemTotal: 12 MB\n", "processes: /proc/meminfo has no memory total"},
      {"proc/meminfo", "MemTotal: 0 kB\n", "processes: /proc/meminfo has no memory total"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Add({.pid = kRunner, .ppid = 1});
    f.Write(c.file, c.data);
    auto r = f.Make().List(base::Context::Background(), {});
    ASSERT_FALSE(r.has_value()) << c.data;
    EXPECT_EQ(r.error().Text(), c.want);
  }

  // The first scan fails before the pause is reached, so this lister needs no fake wait.
  ListerOptions o;
  o.proc_root = "/nonexistent/proc";
  o.supported = true;
  auto r = Lister(o).List(base::Context::Background(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "processes: read /nonexistent/proc: open /nonexistent/proc: no such file or directory");
}

TEST(ListerTest, ContextEndsTheListing) {
  Fixture f;
  f.Add({.pid = kRunner, .ppid = 1});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Cancelled beforehand, so List() returns before its first scan.
  EXPECT_EQ(f.Make().List(ctx, {}).error().Text(), "context canceled");

  ListerOptions o;
  o.proc_root = f.path() + "/proc";
  o.supported = true;
  // No wait function is set, so the real pause runs. The 10 ms deadline has to cut the 1000 s
  // window short, or the test would hang.
  o.window = 1000 * base::kSecond;
  auto [short_ctx, stop] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(10));
  EXPECT_EQ(Lister(o).List(short_ctx, {}).error().Text(), "context deadline exceeded");
  stop();
}

TEST(ParseStatTest, Table) {
  struct Case {
    std::string line;
    bool ok;
  };
  // The first row has spaces and parentheses inside the name, so the name must run to the last
  // closing parenthesis. The second stops one field short of the start time. 2097152 is 0x200000,
  // a bit also set in the flags of the kthreadd entry above. The last two rows have a pid that is
  // no number and a name without parentheses.
  const Case cases[] = {
      {"5 (a (b) c) S 1 5 5 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 77 0 0", true},
      {"5 (x) S 1 5 5 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0", false},          // 19 fields
      {"5 (x) S 1 5 5 0 -1 0 0 0 0 0 -3 4 0 0 20 0 1 0 77", false},      // negative ticks
      {"5 (x) X 1 5 5 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 77", false},       // dead
      {"5 (x) S 1 5 5 0 -1 2097152 0 0 0 0 3 4 0 0 20 0 1 0 77", false},  // kernel thread
      {"x (x) S 1 5 5 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 77", false},
      {"5 x S 1 5 5 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 77", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStat(c.line).has_value(), c.ok) << c.line;
  }
  auto s = ParseStat(cases[0].line);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->comm, "a (b) c");
  // Ticks are user plus system time, here 3 + 4.
  EXPECT_EQ(s->ticks, 7u);
  EXPECT_EQ(s->start, 77u);
  EXPECT_EQ(s->ppid, 1);
}

// The real process file system: this test program is the runner.
TEST(ListerTest, RealProcessFileSystem) {
  // Clock, pause, CPU count and paths are the real defaults, so this needs a mounted /proc; the
  // short window keeps it quick.
  ListerOptions o;
  o.runner_pid = platform::ProcessID();
  o.supported = true;
  o.window = 10 * base::kMillisecond;
  auto r = Lister(o).List(base::Context::Background(), {});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_GT(r->memory_total_bytes, 0);
  EXPECT_GT(r->cpu_count, 0);
  bool found = false;
  for (const auto& g : *r->groups) {
    if (g.kind != "runner") continue;
    // The test's own process must appear in the runner group, since its pid was given as the
    // runner's.
    for (const auto& p : *g.processes) found = found || p.pid == platform::ProcessID();
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kelvara::processes
