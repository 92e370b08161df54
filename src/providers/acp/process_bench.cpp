// Memory of idle agent processes: 100 Processes over `sleep 600` children,
// with the system configuration's defaults (which ask for 100000 events and
// incoming messages: no room may be reserved up front).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "config/system_config.h"
#include "platform/signals.h"
#include "providers/acp/process.h"

namespace kelvara::acp {
namespace {

// A field of /proc/self/status ("VmRSS" in KiB, "Threads").
long StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == name + ":") {
      in >> value;
      return value;
    }
    std::getline(in, key);
  }
  return -1;
}

void BM_IdleProcesses(benchmark::State& state) {
  platform::IgnoreSigpipe();
  const int count = static_cast<int>(state.range(0));
  const config::SystemConfig sys = config::DefaultSystemConfig();
  double rss_per = 0, threads_per = 0;
  for (auto _ : state) {
    const long rss_before = StatusField("VmRSS");
    const long threads_before = StatusField("Threads");
    std::vector<std::shared_ptr<Process>> procs;
    for (int i = 0; i < count; ++i) {
      ProcessConfig cfg;
      cfg.id = "acp_" + std::to_string(i + 1);
      cfg.command = "/bin/sleep";
      cfg.args = {"600"};
      cfg.full_env = true;
      cfg.system_config = sys;
      auto p = Process::NewProcess(cfg);
      if (!p->Start(cfg)) state.SkipWithError("start failed");
      procs.push_back(std::move(p));
    }
    rss_per = static_cast<double>(StatusField("VmRSS") - rss_before) / count;
    threads_per = static_cast<double>(StatusField("Threads") - threads_before) / count;
    state.PauseTiming();
    for (auto& p : procs) (void)p->Stop();
    procs.clear();
    state.ResumeTiming();
  }
  state.counters["rss_kib_per_process"] = rss_per;
  state.counters["threads_per_process"] = threads_per;
}
BENCHMARK(BM_IdleProcesses)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvara::acp
