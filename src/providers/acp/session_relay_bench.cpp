// Relay latency of session updates: from the fixture agent writing a
// "session/update" (its text is the monotonic clock at the write) to an
// event subscriber of our Process seeing the event, beside the pinned SDK's
// own client relaying the same agent to a callback, in the same run.
// Reported as counters in microseconds: p50_us and p99_us for the Process,
// sdk_p50_us and sdk_p99_us for the SDK client.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "base/task.h"
#include "providers/acp/peer_bench_util.h"
#include "providers/acp/process.h"

namespace kelvara::acp {
namespace {

constexpr int kUpdates = 10000;
constexpr int kIntervalMicros = 1000;

double Quantile(std::vector<double>& v, double q) {
  std::sort(v.begin(), v.end());
  const auto i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

std::int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void BM_ProcessRelayLatency(benchmark::State& state) {
  std::optional<bench::Peers> peers = bench::FindPeers(state);
  if (!peers) return;
  for (auto _ : state) {
    ProcessConfig c;
    c.id = "acp_1";
    c.provider_name = "claude-acp";
    c.command = peers->node;
    c.args = {peers->dir + "/acp_agent.mjs", "--stamp-updates", std::to_string(kUpdates), "--interval-us",
              std::to_string(kIntervalMicros)};
    c.work_dir = peers->dir;
    c.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
    c.full_env = true;
    auto proc = Process::NewProcess(c);
    std::vector<double> ours;
    ours.reserve(kUpdates);
    auto unsubscribe = proc->SubscribeEvents([&](const ACPEvent& ev) {
      if (ev.type != ACPEventType::kToken) return;
      const std::int64_t now = MonotonicNanos();
      ours.push_back(static_cast<double>(now - std::stoll(ev.content)) / 1000.0);
    });
    if (!proc->Start(c) || !proc->Initialize(base::Context::Background(), {"kelvara", "kelvara", "dev"}) ||
        !proc->NewSessionWithParams(base::Context::Background(), "/", {}, std::nullopt)) {
      state.SkipWithError("the fixture agent did not start");
      return;
    }
    // The manager's side of the event queue.
    base::TaskGroup drain;
    drain.Go([&] {
      while (auto ev = proc->Events().Take(proc->Context())) {
        if (!*ev) break;
      }
    });
    PromptRequest prompt;
    prompt.blocks = {base::RawJSON(R"({"type":"text","text":"go"})")};
    auto sent = proc->SendPrompt(base::Context::Background(), prompt);
    unsubscribe();
    (void)proc->Stop();
    drain.Wait();
    if (!sent || ours.size() != static_cast<std::size_t>(kUpdates)) {
      state.SkipWithError("lost updates");
      return;
    }

    std::optional<std::string> text = bench::RunPeer(
        *peers, "acp_relay_bench.mjs", {std::to_string(kUpdates), std::to_string(kIntervalMicros)});
    if (!text) {
      state.SkipWithError("the SDK client did not start");
      return;
    }
    std::istringstream in(*text);
    int seen = 0;
    double sdk_p50 = 0, sdk_p99 = 0;
    in >> seen >> sdk_p50 >> sdk_p99;
    if (seen != kUpdates) {
      state.SkipWithError("the SDK client lost updates");
      return;
    }
    state.counters["p50_us"] = Quantile(ours, 0.5);
    state.counters["p99_us"] = Quantile(ours, 0.99);
    state.counters["sdk_p50_us"] = sdk_p50;
    state.counters["sdk_p99_us"] = sdk_p99;
  }
}
BENCHMARK(BM_ProcessRelayLatency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kelvara::acp
