// What delivering a content attachment costs beyond the floor: Materialize
// of one 64 MiB attachment (size and digest check, confined folders, the
// private file linked into place) beside a bare SHA-256 of the same bytes
// and a plain write of them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json_digest.h"
#include "executionplane/turnattachments/store.h"

namespace kelvara::turnattachments {
namespace {

// 64 * 2^20 = 67,108,864 bytes.
constexpr std::size_t kSize = 64u << 20;

platform::FileSystem& fs = platform::DefaultFileSystem();

struct Fixture {
  Fixture() : dir(*fs.MkdirTemp("", "kelvara-attachments-bench-*")), bytes(kSize, '\0') {
    // Repeatable bytes that vary with the position: i = 0 gives 0x00 and i = 1 gives 0x9E, the top
    // byte of the 32-bit factor.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
    attachment.kind = "content";
    attachment.name = "big.bin";
    attachment.data.assign(bytes.begin(), bytes.end());
    attachment.size_bytes = static_cast<std::int64_t>(kSize);
    attachment.sha256 = base::Sha256Hex(bytes);
    attachments.push_back(attachment);
  }
  ~Fixture() { (void)fs.RemoveAll(dir); }
  std::string dir;
  std::string bytes;
  runnerproto::AttachmentPayload attachment;
  std::vector<runnerproto::AttachmentPayload> attachments;  // built once: no copy is timed
};

// Built at the first call and shared by the three benchmarks, so filling and hashing the input
// happens once, outside their timed loops.
Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_Materialize(benchmark::State& state) {
  Fixture& f = Shared();
  const Store store{f.dir + "/store"};
  int turn = 0;
  for (auto _ : state) {
    // Each round needs a new turn id: in a folder already filled, Materialize would compare the
    // stored file instead of writing it.
    auto files = store.Materialize(f.attachments, "chat", "turn-" + std::to_string(turn), "", "");
    if (!files) state.SkipWithError(files.error().Text().c_str());
    // Removal is not timed, and without it each round would leave another 64 MiB on disk.
    state.PauseTiming();
    (void)fs.RemoveAll(f.dir + "/store/chat/turn-" + std::to_string(turn++));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Sha256AndWrite(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string path = f.dir + "/plain.bin";
  for (auto _ : state) {
    // Keeps the compiler from dropping a digest whose result is not used.
    benchmark::DoNotOptimize(base::Sha256Hex(f.bytes));
    if (auto s = fs.WriteFile(path, f.bytes, 0600); !s) state.SkipWithError(s.error().Text().c_str());
    state.PauseTiming();
    (void)fs.Remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Sha256(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(base::Sha256Hex(f.bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Real time includes waiting for the disk, which CPU time would leave out.
BENCHMARK(BM_Materialize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256AndWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvara::turnattachments
