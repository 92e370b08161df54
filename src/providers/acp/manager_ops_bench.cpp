// One turn through the manager's SendMessage up to its complete event, for
// a one-chunk reply of the fixture agent on a live process, beside the
// pinned ACP SDK's own client prompting the same agent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "providers/acp/manager.h"
#include "providers/acp/peer_bench_util.h"

namespace kelvara::acp {
namespace {

constexpr int kTurns = 1000;

SendMessageRequest Turn(const bench::Peers& peers) {
  SendMessageRequest r;
  r.chat_id = "bench-chat";
  r.provider_name = "fixture";
  Provider p;
  p.name = "fixture";
  p.command = peers.node;
  p.args = std::vector<std::string>{peers.dir + "/acp_agent.mjs"};
  p.channel = std::string(kChannelBinary);
  p.is_custom = true;
  r.provider_override = p;
  r.work_dir = peers.dir;
  r.content = "hi";
  return r;
}

// Sends one turn and takes its events up to the complete one.
bool RunTurn(Manager& m, const SendMessageRequest& r) {
  auto sent = m.SendMessage(base::Context::Background(), r);
  if (!sent) return false;
  for (;;) {
    auto ev = sent->process->Events().Take(base::Context::Background());
    if (!ev || !*ev) return false;
    if ((*ev)->type == ACPEventType::kComplete) return true;
  }
}

void BM_SendMessageTurn(benchmark::State& state) {
  auto peers = bench::FindPeers(state);
  if (!peers) return;
  config::SystemConfig cfg = config::DefaultSystemConfig();
  cfg.acp.idle_timeout = 0;
  std::shared_ptr<Manager> m = Manager::NewManager(logging::Logger(), cfg);
  const SendMessageRequest r = Turn(*peers);
  if (!RunTurn(*m, r)) {
    state.SkipWithError("the first turn failed");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < kTurns; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!RunTurn(*m, r)) {
        state.SkipWithError("a turn failed");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  (void)m->ShutdownAndWait();
}
BENCHMARK(BM_SendMessageTurn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The SDK's client in Node prompting the same agent, timed by itself.
void BM_SDKClientTurn(benchmark::State& state) {
  auto peers = bench::FindPeers(state);
  if (!peers) return;
  for (auto _ : state) {
    auto text = bench::RunPeer(*peers, "acp_prompt_bench.mjs", {std::to_string(kTurns)});
    if (!text || text->empty()) {
      state.SkipWithError("the SDK client reported nothing");
      return;
    }
    char* rest = nullptr;
    state.counters["median_ms"] = std::strtod(text->c_str(), &rest);
    state.counters["p99_ms"] = std::strtod(rest, nullptr);
  }
}
BENCHMARK(BM_SDKClientTurn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kelvara::acp
