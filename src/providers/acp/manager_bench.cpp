// Start to ready: the manager's StartProcess (spawn, initialize,
// session/new) on the fixture agent, 50 starts of fresh chats, beside the
// pinned SDK's own client doing the same spawn, initialize and session/new
// on the same agent in the same run. Counters in milliseconds: p50_ms and
// p99_ms for the manager, sdk_p50_ms and sdk_p99_ms for the SDK client, and
// overhead_p50_ms, the difference of the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "config/system_config.h"
#include "platform/child_process.h"
#include "platform/fd.h"
#include "platform/signals.h"
#include "platform/user_dirs.h"
#include "providers/acp/manager.h"

namespace kelvara::acp {
namespace {

// Runs both clients once per benchmark iteration and publishes their timings side by side. The
// manager's starts are timed here one by one and reduced by Quantile, while the SDK client runs as
// a child process that times itself and prints its count and two quantiles. A failed step on
// either side marks the run as skipped, so counters appear when both sides have finished.
constexpr int kStarts = 50;

// Sorts its own copy and truncates q times the size to an index. For 50 samples, 0.5 gives index
// 25 and 0.99 gives 49, the slowest start. It needs at least one sample.
double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const auto i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

void BM_StartProcessToReady(benchmark::State& state) {
  const char* src = std::getenv("KELVARA_SOURCE_DIR");
  auto node = platform::LookPath("node");
  if (src == nullptr || !node) {
    state.SkipWithError("set KELVARA_SOURCE_DIR and install node");
    return;
  }
  const std::string peers = std::string(src) + "/tests/peers";
  platform::IgnoreSigpipe();
  config::SystemConfig cfg = config::DefaultSystemConfig();
  cfg.acp.idle_timeout = 0;
  for (auto _ : state) {
    auto manager = Manager::NewManager(logging::Logger(), cfg);
    std::vector<double> ours;
    for (int i = 0; i < kStarts; ++i) {
      StartProcessRequest r;
      // A new id per start keeps a chat from reusing the process of the one before.
      r.chat_id = "bench-" + std::to_string(i);
      r.provider_name = "claude-acp";
      Provider p;
      p.name = "claude-acp";
      p.command = *node;
      p.args = std::vector<std::string>{peers + "/acp_agent.mjs"};
      p.channel = std::string(kChannelBinary);
      p.is_custom = true;
      r.provider_override = p;
      r.work_dir = peers;
      const auto start = std::chrono::steady_clock::now();
      auto got = manager->StartProcess(base::Context::Background(), r);
      const auto end = std::chrono::steady_clock::now();
      if (!got) {
        state.SkipWithError(got.error().Text().c_str());
        return;
      }
      // The time is stored before the chat's process is stopped, so stopping is not part of the
      // figure.
      ours.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      (void)manager->WithChatProcessLifecycle(r.chat_id,
                                              [](ChatProcessLifecycle& h) { return h.StopCurrentProcess(); });
    }

    platform::SpawnOptions opts;
    opts.path = *node;
    // The script name is relative and resolves against opts.dir; the count keeps both sides at the
    // same number of starts.
    opts.argv = {"node", "acp_start_bench.mjs", std::to_string(kStarts)};
    opts.dir = peers;
    opts.out = platform::Stdio::Piped();
    auto sdk = platform::Process::Spawn(opts);
    if (!sdk) {
      state.SkipWithError("the SDK client did not start");
      return;
    }
    platform::Fd out = std::move((*sdk)->Stdout());
    // Read to the end before waiting: a child blocked on a full pipe would not exit.
    auto text = platform::ReadToEnd(out.Get());
    (void)(*sdk)->Wait(base::Context::Background());
    // A failed read becomes empty text, which leaves seen at 0 and is caught by the count check
    // below.
    std::istringstream in(text ? *text : "");
    int seen = 0;
    double sdk_p50 = 0, sdk_p99 = 0;
    in >> seen >> sdk_p50 >> sdk_p99;
    if (seen != kStarts) {
      state.SkipWithError("the SDK client did not finish its starts");
      return;
    }
    const double p50 = Quantile(ours, 0.5);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = Quantile(ours, 0.99);
    state.counters["sdk_p50_ms"] = sdk_p50;
    state.counters["sdk_p99_ms"] = sdk_p99;
    // Negative when the manager's median is the faster one.
    state.counters["overhead_p50_ms"] = p50 - sdk_p50;
  }
}
BENCHMARK(BM_StartProcessToReady)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvara::acp
