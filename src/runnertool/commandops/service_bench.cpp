// A command writing 1 GiB with a 1 MiB limit: the throughput of the
// bounded copy against the same bytes piped into `cat >/dev/null`, and
// the peak resident size (which should stay near the limit, not the
// output's size).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "platform/file_system.h"
#include "runnertool/commandops/service.h"

namespace kelvara::commandops {
namespace {

constexpr std::int64_t kGiB = 1 << 30;

// The peak resident size of this process in KiB (VmHWM).
long PeakRSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void RunCommand(benchmark::State& state, const std::string& command) {
  auto dir = platform::DefaultFileSystem().MkdirTemp("", "kelvara-commandops-bench-*");
  auto service = New();
  runnerproto::CommandRunRequest req;
  req.project.workdir_hint = *dir;
  req.lease = runnerproto::CapabilityLease{};
  req.lease->lease_id = "l";
  req.lease->capabilities = std::vector<std::string>{"command.run"};
  req.lease->scope = req.scope;
  req.lease->expires_at = base::Time::Now().Add(base::kHour);
  req.command = command;
  req.max_output_bytes = 1 << 20;
  req.timeout_seconds = 600;
  const long rss_before = PeakRSSKiB();
  for (auto _ : state) {
    auto r = service->Run(base::Context::Background(), req);
    if (!r || !r->result.ok) state.SkipWithError("command failed");
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(PeakRSSKiB() - rss_before);
  (void)platform::DefaultFileSystem().RemoveAll(*dir);
}

void BM_BoundedOutputOf1GiB(benchmark::State& state) { RunCommand(state, "head -c 1073741824 /dev/zero"); }
void BM_CatToDevNullOf1GiB(benchmark::State& state) {
  RunCommand(state, "head -c 1073741824 /dev/zero | cat >/dev/null");
}
BENCHMARK(BM_BoundedOutputOf1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CatToDevNullOf1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace kelvara::commandops
