// Records per second through an AsyncWriter into a file, next to a raw write
// of the same bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/task.h"
#include "logging/async_writer.h"
#include "logging/format_handler.h"
#include "logging/logger.h"
#include "logging/rotating_file_writer.h"
#include "platform/file_system.h"

namespace kelvara::logging {
namespace {

// A typical runner record as a JSON line (about 200 bytes).
const std::string kRecord =
    R"({"time":"2026-05-01T10:00:00.123456789Z","level":"INFO","msg":"runner connection stage",)"
    R"("service":"kelvara-runner","runner_os_pid":4242,"event":"runner_connection_stage",)"
    R"("stage":"hello","outcome":"completed","duration_ms":12})"
    "\n";

constexpr int64_t kBatch = 10000;
constexpr int64_t kFileLimit = 64 << 20;

std::string BenchDir() {
  static const std::string dir =
      platform::DefaultFileSystem().MkdirTemp("", "kelvara-log-bench-").value();
  return dir;
}

std::string Loss(const WriteLoss& l) {
  return "{\"dropped_records\":" + std::to_string(l.dropped_records) + "}\n";
}

// One write(2) per record straight to the file.
void BM_RawFileWrite(benchmark::State& state) {
  auto& fs = platform::DefaultFileSystem();
  auto file = fs.OpenFile(BenchDir() + "/raw.log",
                          platform::kWriteOnly | platform::kAppend | platform::kCreate |
                              platform::kTruncate,
                          0600)
                  .value();
  int64_t n = 0;
  for (auto _ : state) {
    if (!file->Write(kRecord)) state.SkipWithError("write failed");
    if (++n % 100000 == 0) (void)file->Truncate(0);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecord.size()));
  (void)file->Close();
}
BENCHMARK(BM_RawFileWrite)->UseRealTime();

// The rotating file alone: the same writes under its mutex and size check.
void BM_RotatingFileWrite(benchmark::State& state) {
  auto file = OpenRotatingFile(BenchDir() + "/rotating.log", kFileLimit, 0).value();
  for (auto _ : state) {
    if (!file->Write(kRecord)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecord.size()));
  (void)file->Close();
}
BENCHMARK(BM_RotatingFileWrite)->UseRealTime();

// Batches of records through an AsyncWriter into the rotating file, timed
// until Close has drained them. Arg 0: bounds that never drop (sustained
// throughput); arg 1: the runner's bounds (256 records, 4 MiB), where a
// producer faster than the disk drops records instead of waiting.
void BM_AsyncWriterIntoFile(benchmark::State& state) {
  const bool runner_bounds = state.range(0) == 1;
  auto file = OpenRotatingFile(BenchDir() + "/async.log", kFileLimit, 0).value();
  int64_t dropped = 0;
  for (auto _ : state) {
    auto losses = std::make_shared<int64_t>(0);
    auto report = [losses](const WriteLoss& l) {
      *losses += static_cast<int64_t>(l.dropped_records);
      return Loss(l);
    };
    auto w = NewAsyncWriter(file, nullptr, runner_bounds ? 256 : kBatch,
                              runner_bounds ? 4 << 20 : int64_t{1} << 30, report, nullptr)
                 .value();
    for (int64_t i = 0; i < kBatch; ++i) (void)w->Write(kRecord);
    (void)w->Close(base::Context::Background());
    dropped += *losses;
  }
  const int64_t written = state.iterations() * kBatch - dropped;
  state.SetItemsProcessed(written);
  state.SetBytesProcessed(written * static_cast<int64_t>(kRecord.size()));
  state.counters["dropped_per_batch"] =
      benchmark::Counter(static_cast<double>(dropped) / static_cast<double>(state.iterations()));
  (void)file->Close();
}
BENCHMARK(BM_AsyncWriterIntoFile)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The caller's cost of one Write when the output is stuck: every record is
// dropped, and nothing waits.
class StuckSink : public Writer {
 public:
  base::Result<size_t> Write(std::string_view) override {
    release_.Wait();
    return 0;
  }
  base::Signal release_;
};

void BM_AsyncWriteIntoStuckSink(benchmark::State& state) {
  auto sink = std::make_shared<StuckSink>();
  auto w = NewAsyncWriter(sink, nullptr, 256, 4 << 20, Loss, nullptr).value();
  for (auto _ : state) benchmark::DoNotOptimize(w->Write(kRecord));
  state.SetItemsProcessed(state.iterations());
  sink->release_.Fire();
  (void)w->Close(base::Context::Background());
}
BENCHMARK(BM_AsyncWriteIntoStuckSink)->UseRealTime();

// A whole log call: JSON formatting with five attributes, into the
// AsyncWriter with bounds that never drop, drained into the file.
void BM_LoggerJSONIntoFile(benchmark::State& state) {
  auto file = OpenRotatingFile(BenchDir() + "/logger.log", kFileLimit, 0).value();
  for (auto _ : state) {
    auto w = NewAsyncWriter(file, nullptr, kBatch, int64_t{1} << 30, Loss, nullptr).value();
    Logger logger = Logger(NewJSONHandler(w)).With(
        {{"service", "kelvara-runner"}, {"runner_os_pid", 4242}});
    for (int64_t i = 0; i < kBatch; ++i) {
      logger.Info("runner connection stage", {{"event", "runner_connection_stage"},
                                              {"stage", "hello"},
                                              {"outcome", "completed"},
                                              {"duration_ms", i}});
    }
    (void)w->Close(base::Context::Background());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  (void)file->Close();
}
BENCHMARK(BM_LoggerJSONIntoFile)->UseRealTime()->Unit(benchmark::kMillisecond);

// A call below the handler's level: only the level check runs.
void BM_DisabledLevelCall(benchmark::State& state) {
  Logger logger(NewJSONHandler(nullptr, {Level::kInfo}));
  const std::string turn = "turn-0123456789";
  for (auto _ : state) {
    logger.Debug("usage mapped", {{"event", "runner_usage_mapped"}, {"turn_id", turn}, {"n", 7}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledLevelCall)->UseRealTime();

}  // namespace
}  // namespace kelvara::logging
