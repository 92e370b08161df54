// Throughput of a terminal's output path: 256 MiB from `head -c` through
// the capped buffer, beside the same command writing to /dev/null, so the
// figure reads against the pipe and process cost of the same machine.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/file_system.h"
#include "providers/acp/terminal_registry.h"

namespace kelvara::acp {
namespace {

constexpr int64_t kBytes = 256ll << 20;

void RunTerminal(benchmark::State& state, const std::string& command) {
  platform::FileSystem& fs = platform::DefaultFileSystem();
  auto dir = fs.MkdirTemp("", "kelvara-terminal-bench-*");
  if (!dir) {
    state.SkipWithError(dir.error().Text().c_str());
    return;
  }
  TerminalRegistry registry;
  for (auto _ : state) {
    CreateTerminalParams p;
    p.command = command;
    auto id = registry.Create(p, *dir);
    if (!id) {
      state.SkipWithError(id.error().Text().c_str());
      return;
    }
    auto waited = registry.WaitForExit(base::Context::Background(), *id);
    if (!waited || waited->exit_code != 0) {
      state.SkipWithError("command failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  (void)fs.RemoveAll(*dir);
}

void BM_TerminalOutputThroughCappedBuffer(benchmark::State& state) {
  RunTerminal(state, "head -c " + std::to_string(kBytes) + " /dev/zero");
}
BENCHMARK(BM_TerminalOutputThroughCappedBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatIntoDevNull(benchmark::State& state) {
  RunTerminal(state, "head -c " + std::to_string(kBytes) + " /dev/zero | cat >/dev/null");
}
BENCHMARK(BM_CatIntoDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvara::acp
