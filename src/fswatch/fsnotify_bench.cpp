// A burst of 10 000 new files in a watched folder, through the back-end and
// through a bare inotify read loop (the floor), and a 20 000-entry snapshot
// against find(1). The burst figures: time from the last creation to the
// notification that completes the burst (manual time), batches
// delivered, and the process's peak resident memory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>

#include "base/strconv.h"
#include "fswatch/fsnotify.h"
#include "fswatch/snapshot.h"
#include "fswatch/tree_testing.h"
#include "platform/file_system.h"
#include "platform/inotify.h"

namespace kelvara::fswatch {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBurst = 10000;

// VmHWM of /proc/self/status, in KiB.
double PeakRssKiB() {
  // The 6 is the length of "VmHWM:". stod then skips the blanks and stops before the unit, so
  // "VmHWM:   51200 kB" gives 51200. An unreadable file or a missing field gives 0.
  auto status = platform::DefaultFileSystem().ReadFile("/proc/self/status");
  if (!status) return 0;
  const auto at = status->find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::stod(status->substr(at + 6));
}

// Failed creations are passed over, so in the back-end benchmark a missing file leaves the count
// of distinct paths short of kBurst and the wait there runs into its 60 s limit.
void CreateBurst(const std::string& dir) {
  for (int i = 0; i < kBurst; ++i) {
    auto f = platform::DefaultFileSystem().OpenFile(dir + "/f" + std::to_string(i), platform::kWriteOnly | platform::kCreate, 0644);
    if (f) (void)(*f)->Close();
  }
}

void BM_BurstThroughBackend(benchmark::State& state) {
  double batches = 0;
  for (auto _ : state) {
    testing::TempTree t;
    base::Mutex mu;
    base::CondVar cv;
    std::set<std::string> seen;
    Clock::time_point complete;
    int batch_count = 0;
    // An hourly fallback keeps snapshot comparison out of the measurement. The debounce and
    // longest wait stay at their defaults, so the quiet period before a batch is part of the time
    // reported.
    auto handle = NewFsnotifyBackend({.fallback_interval = std::chrono::hours(1)})
                      ->Start(base::Context::Background(), t.path(), [&](const std::vector<Change>& batch) {
                        base::MutexLock lock(mu);
                        ++batch_count;
                        // A set, because a path that comes again in a later batch must not count
                        // twice toward kBurst.
                        for (const Change& c : batch) seen.insert(c.path);
                        if (seen.size() >= static_cast<std::size_t>(kBurst)) {
                          complete = Clock::now();
                          cv.SignalAll();
                        }
                      });
    CreateBurst(t.path());
    const Clock::time_point last = Clock::now();
    {
      base::MutexLock lock(mu);
      if (!cv.WaitFor(mu, std::chrono::seconds(60), [&] { return seen.size() >= static_cast<std::size_t>(kBurst); })) {
        state.SkipWithError("burst not reported");
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(complete - last).count());
      batches += batch_count;
    }
    (*handle)->Stop();
    (void)(*handle)->Wait(base::Context::Background());
  }
  state.counters["batches"] = benchmark::Counter(batches, benchmark::Counter::kAvgIterations);
  state.counters["peak_rss_kib"] = PeakRssKiB();
}
// Manual time leaves the creation of the files out of the figure. Process CPU time also counts
// work done on threads other than the benchmark's own, such as the watch's.
BENCHMARK(BM_BurstThroughBackend)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_BurstRawInotify(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempTree t;
    auto in = platform::Inotify::Open();
    // With creation as the sole event asked for, each new file gives one event, so counting to
    // kBurst is enough. Opens and closes do not disturb the count.
    if (!in || !(*in)->AddWatch(t.path(), platform::kInCreate)) {
      state.SkipWithError("no inotify");
      break;
    }
    std::atomic<bool> created = false;
    Clock::time_point last;
    base::TaskGroup g;
    // The files are made on a task while this thread reads, so the kernel's event queue is drained
    // during the burst and need not hold all of it.
    g.Go([&] {
      CreateBurst(t.path());
      last = Clock::now();
      created = true;
    });
    int events = 0;
    while (events < kBurst) {
      auto got = (*in)->Read(base::Context::Background());
      if (!got) break;
      events += static_cast<int>(got->size());
    }
    // Taken before the wait for the writer, so that the wait is not measured. `last` may be read
    // only after Wait, since the task writes it.
    const Clock::time_point done = Clock::now();
    g.Wait();
    // The reader can receive the final event before the writer has stamped `last`. Such a negative
    // difference counts as zero.
    state.SetIterationTime(std::chrono::duration<double>(done > last ? done - last : Clock::duration::zero()).count());
  }
  state.counters["peak_rss_kib"] = PeakRssKiB();
}
BENCHMARK(BM_BurstRawInotify)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// 200 folders of 99 files: 20 000 entries.
const testing::TempTree& BigTree() {
  // Built on first use and then shared, never destroyed. Both callers fetch it ahead of their
  // timed loops, so making the files is not measured.
  static testing::TempTree* t = [] {
    auto* tree = new testing::TempTree();
    for (int d = 0; d < 200; ++d) {
      const std::string dir = *tree / ("d" + std::to_string(d));
      (void)platform::DefaultFileSystem().Mkdir(dir, 0755);
      for (int f = 0; f < 99; ++f) (void)platform::DefaultFileSystem().WriteFile(dir + "/f" + std::to_string(f), "x", 0644);
    }
    return tree;
  }();
  return *t;
}

void BM_Snapshot20000(benchmark::State& state) {
  const auto& t = BigTree();
  std::size_t n = 0;
  // The limit equals the tree's size, 200 folders + 200 * 99 files = 20000. The root is not
  // counted toward it, so nothing is cut off.
  for (auto _ : state) n = SnapshotTree(t.path(), 20000)->size();
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_Snapshot20000)->Unit(benchmark::kMillisecond);

void BM_Find20000(benchmark::State& state) {
  const auto& t = BigTree();
  std::size_t lines = 0;
  for (auto _ : state) {
    // Reset on each run, so the counter shows one listing and not the sum. find also prints its
    // starting folder, which makes 20001 lines for the 20000 entries.
    lines = 0;
    (void)processrun::Run(base::Context::Background(),
                          [&](std::string_view out) {
                            // Counting newlines gives the right total however the output is cut
                            // into chunks. The format asks for size, modification time and type,
                            // the same three facts a fingerprint holds.
                            for (char c : out) lines += c == '\n';
                            return base::Ok();
                          },
                          nullptr, false, "find", {t.path(), "-printf", "%s %T@ %y\\n"}, t.path(), {});
  }
  state.counters["entries"] = static_cast<double>(lines);
}
BENCHMARK(BM_Find20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvara::fswatch
