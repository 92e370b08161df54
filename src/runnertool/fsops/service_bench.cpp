// Search against a plain walk of the same tree, the ordered-segment score of
// a long path, and the peak memory of reads of large files.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/file_system.h"
#include "resources/workspacefs/scoped_fs.h"
#include "runnertool/fsops/internal.h"
#include "runnertool/fsops/service.h"

namespace kelvara::fsops {
namespace {

// Used directly by the helpers below to set up files and read process figures, without a confined
// view.
platform::FileSystem& fs = platform::DefaultFileSystem();

// A project of `files` files, 100 to a folder, two folder levels deep,
// made once per size and removed when the process ends.
struct Trees {
  std::map<int, std::string> made;
  ~Trees() {
    for (const auto& [files, root] : made) (void)fs.RemoveAll(root);
  }
};

// Building happens on the first call for a size, which the benchmarks make before their timed
// loop. The returned reference stays good when other sizes are added, because std::map does not
// move its elements.
const std::string& Tree(int files) {
  static Trees trees;
  std::map<int, std::string>& made = trees.made;
  auto it = made.find(files);
  if (it != made.end()) return it->second;
  std::string root = *fs.MkdirTemp("", "kelvara-fsops-bench-*");
  for (int i = 0; i < files; ++i) {
    // For i = 12345 this gives pkg012/mod03: 12345 / 1000 is 12, and 123 % 10 is 3.
    const std::string dir = fmt::format("{}/pkg{:03}/mod{:02}", root, i / 1000, (i / 100) % 10);
    // The folder changes every 100 files, so it is made only at the first file of each.
    if (i % 100 == 0) (void)fs.MkdirAll(dir, 0755);
    (void)fs.WriteFile(fmt::format("{}/file_{:05}_component.tsx", dir, i), "", 0644);
  }
  return made.emplace(files, root).first->second;
}

void BM_Search(benchmark::State& state) {
  const std::string& root = Tree(static_cast<int>(state.range(0)));
  std::shared_ptr<Service> service = New();
  runnerproto::FSSearchRequest req;
  req.request.project.workdir_hint = root;
  req.query = "mod3 component";
  for (auto _ : state) {
    auto resp = service->Search(base::Context::Background(), req);
    benchmark::DoNotOptimize(resp);
  }
  // Counting files rather than searches gives a files-per-second rate that can be set against
  // BM_PlainWalk on the same tree.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Search)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The walk alone, with the entry types a listing would take.
void BM_PlainWalk(benchmark::State& state) {
  const std::string& root = Tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Opened inside the loop because a service request also pays for opening its own view.
    auto view = workspacefs::NewScopedFS(root);
    int64_t files = 0;
    (void)(*view)->WalkDir(".", [&](std::string_view path, const platform::DirEntry* entry, const base::Error*) {
      // A null entry is skipped, and Ok is returned regardless, so one bad entry does not end the
      // walk.
      if (entry != nullptr &&
          internal::ExplorerEntryType(**view, path, entry->type) == runnerproto::kFileEntryTypeFile) {
        ++files;
      }
      return base::Ok();
    });
    benchmark::DoNotOptimize(files);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainWalk)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_OrderedSegments30x12(benchmark::State& state) {
  std::string path;
  // Gives seg0/seg1/seg2/seg3/seg0 and so on. Each "seg" of the query can fit any of the 30
  // segments, which leaves the scorer many ordered placements to weigh.
  for (int i = 0; i < 30; ++i) path += fmt::format("{}seg{}", i ? "/" : "", i % 4);
  const std::string query = "seg/seg/seg/seg/seg/seg/seg/seg/seg/seg/seg/seg";
  // Parsing the query and preparing the candidate stay outside the loop, so only scoring is timed.
  const auto terms = internal::ParseFileSearchQuery(query);
  const auto candidate = internal::BuildFileSearchCandidate(path);
  for (auto _ : state) benchmark::DoNotOptimize(internal::ScoreFileSearchCandidate(terms, candidate));
}
BENCHMARK(BM_OrderedSegments30x12);

// The process's peak resident set, in KiB, since the last reset.
int64_t PeakKiB() {
  auto status = fs.ReadFile("/proc/self/status");
  if (!status) return -1;
  const std::size_t at = status->find("VmHWM:");
  if (at == std::string::npos) return -1;
  // The 6 skips the label "VmHWM:"; strtoll then passes over the blanks and stops at the unit.
  return std::strtoll(status->c_str() + at + 6, nullptr, 10);
}
// The current resident size, not the peak, or -1 when it cannot be found. "VmRSS:" is also 6
// characters long.
int64_t ResidentKiB() {
  auto status = fs.ReadFile("/proc/self/status");
  const std::size_t at = status ? status->find("VmRSS:") : std::string::npos;
  return at == std::string::npos ? -1 : std::strtoll(status->c_str() + at + 6, nullptr, 10);
}
// Makes the kernel restart VmHWM from the current resident size; otherwise an earlier, higher peak
// would hide the growth of the reads being measured.
void ResetPeak() { (void)fs.WriteFile("/proc/self/clear_refs", "5", 0644); }

// One file far above both read limits and one that is read whole: 900 KiB is 921600 bytes, below
// the default of 1048576. Truncate gives the first its 1 GiB size without writing data.
struct LargeFiles {
  std::string root;
  LargeFiles() {
    root = *fs.MkdirTemp("", "kelvara-fsops-bench-*");
    auto sparse = fs.OpenFile(root + "/sparse.bin", platform::kWriteOnly | platform::kCreate, 0644);
    (void)(*sparse)->Truncate(int64_t{1} << 30);
    (void)(*sparse)->Close();
    (void)fs.WriteFile(root + "/medium.txt", std::string(900 * 1024, 'm'), 0644);
  }
  ~LargeFiles() { (void)fs.RemoveAll(root); }
};
const LargeFiles& Files() {
  static const LargeFiles files;
  return files;
}

// Peak growth of the resident set over `reads` reads (raw or as text) of
// one file.
void BM_PeakOfReads(benchmark::State& state, bool raw, std::string path, int reads) {
  std::shared_ptr<Service> service = New();
  runnerproto::FSOperationRequest op;
  op.project.workdir_hint = Files().root;
  op.path = std::move(path);
  // The 0 selects the default read limit.
  const runnerproto::FSReadRequest text{op, 0};
  const runnerproto::FSRawReadRequest bytes{op};
  int64_t peak = 0;
  for (auto _ : state) {
    // Taken before the reset so that the later difference covers only the reads. Each response is
    // dropped before the next read, so growth well beyond one file's worth over 100 reads points
    // to memory being held.
    const int64_t before = ResidentKiB();
    ResetPeak();
    for (int i = 0; i < reads; ++i) {
      if (raw) {
        auto resp = service->RawRead(base::Context::Background(), bytes);
        benchmark::DoNotOptimize(resp);
      } else {
        auto resp = service->Read(base::Context::Background(), text);
        benchmark::DoNotOptimize(resp);
      }
    }
    peak = std::max(peak, PeakKiB() - before);
  }
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak);
}
// The sparse file is turned down on its stat size, so these two should show next to no growth; a
// rise near 1 GiB would mean it was loaded. The iteration count is fixed instead of being left to
// the library.
BENCHMARK_CAPTURE(BM_PeakOfReads, read_sparse_1GiB, false, "sparse.bin", 1)->Iterations(3);
BENCHMARK_CAPTURE(BM_PeakOfReads, raw_read_sparse_1GiB, true, "sparse.bin", 1)->Iterations(3);
BENCHMARK_CAPTURE(BM_PeakOfReads, read_900KiB_x100, false, "medium.txt", 100)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakOfReads, raw_read_900KiB_x100, true, "medium.txt", 100)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvara::fsops
