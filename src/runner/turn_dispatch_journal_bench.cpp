// Durable receipt writes per second on the disk that holds the temporary
// folder (or $KELVARA_BENCH_DIR), beside the floor of the same disk: a bare
// write, fsync and rename of a small file, with and without the folder sync.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/filepath.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "runner/turn_dispatch_journal.h"

namespace kelvara::runner {
namespace {

constexpr std::string_view kAt = "2024-05-01T10:00:00.123456789Z";

// A fresh folder for one benchmark run, removed afterwards.
class BenchFolder {
 public:
  BenchFolder() {
    std::string parent = platform::ProcessEnvironment().Get("KELVARA_BENCH_DIR");
    auto dir = platform::DefaultFileSystem().MkdirTemp(parent, "kelvara-journal-bench-*");
    path_ = dir.value_or("");
  }
  ~BenchFolder() { (void)platform::DefaultFileSystem().RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One new turn admitted per iteration: a read of its absent receipt and one
// durable write.
void BM_ReceiptAdmit(benchmark::State& state) {
  BenchFolder dir;
  auto journal = NewFileTurnDispatchReceiptJournal(dir.path() + "/state");
  if (!journal) {
    state.SkipWithError(journal.error().Text().c_str());
    return;
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    TurnDispatchReceiptAnswer answer =
        (*journal)->Admit("turn-" + std::to_string(n++), "digest-0123456789abcdef", kAt);
    if (!answer.ok()) {
      state.SkipWithError(answer.status.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiptAdmit)->UseRealTime();

// The same turn's receipt replaced per iteration (a running receipt moved
// through its states and acknowledged): three durable writes and a removal.
void BM_ReceiptLifecycle(benchmark::State& state) {
  BenchFolder dir;
  auto journal = NewFileTurnDispatchReceiptJournal(dir.path() + "/state");
  if (!journal) {
    state.SkipWithError(journal.error().Text().c_str());
    return;
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "turn-" + std::to_string(n++);
    bool ok = (*journal)->Admit(id, "d", kAt).ok() &&
              (*journal)->Update(id, "running", "", "", std::nullopt).ok() &&
              (*journal)->Update(id, "completed", "", "", runnerproto::WireInt64(12)).ok() &&
              (*journal)->Acknowledge(id, "d").has_value();
    if (!ok) {
      state.SkipWithError("lifecycle failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 3);  // durable writes
}
BENCHMARK(BM_ReceiptLifecycle)->UseRealTime();

// The floor: create a temporary file, write a receipt-sized payload, fsync,
// close, rename over the target; with state.range(0) the folder is synced
// too.
void BM_BareWriteFsyncRename(benchmark::State& state) {
  BenchFolder dir;
  platform::FileSystem& fs = platform::DefaultFileSystem();
  const std::string payload(170, 'x');
  const bool sync_dir = state.range(0) != 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto file = fs.CreateTemp(dir.path(), ".bench-*.tmp", 0600);
    if (!file) {
      state.SkipWithError(file.error().Text().c_str());
      break;
    }
    const std::string temp = (*file)->Name();
    bool ok = (*file)->Write(payload).has_value() && (*file)->Sync().has_value() &&
              (*file)->Close().has_value() &&
              fs.Rename(temp, base::filepath::Join({dir.path(), std::to_string(n++) + ".json"}))
                  .has_value() &&
              (!sync_dir || fs.SyncDir(dir.path()).has_value());
    if (!ok) {
      state.SkipWithError("bare write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWriteFsyncRename)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace kelvara::runner
