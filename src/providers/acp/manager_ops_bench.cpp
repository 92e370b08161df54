// One turn through the manager's SendMessage up to its complete event, for
// a one-chunk reply of the fixture agent on a live process, beside the
// pinned ACP SDK's own client prompting the same agent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/fd.h"
#include "platform/signals.h"
#include "platform/user_dirs.h"
#include "providers/acp/manager.h"

namespace kelvara::acp {
namespace {

constexpr int kTurns = 1000;

std::string PeersDir() {
  const char* src = std::getenv("KELVARA_SOURCE_DIR");
  return src == nullptr ? "" : std::string(src) + "/tests/peers";
}

SendMessageRequest Turn() {
  SendMessageRequest r;
  r.chat_id = "bench-chat";
  r.provider_name = "fixture";
  Provider p;
  p.name = "fixture";
  p.command = platform::LookPath("node").value_or("node");
  p.args = std::vector<std::string>{PeersDir() + "/acp_agent.mjs"};
  p.channel = std::string(kChannelBinary);
  p.is_custom = true;
  r.provider_override = p;
  r.work_dir = PeersDir();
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

void Report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
}

void BM_SendMessageTurn(benchmark::State& state) {
  if (PeersDir().empty() || !platform::LookPath("node")) {
    state.SkipWithError("set KELVARA_SOURCE_DIR and install node");
    return;
  }
  platform::IgnoreSigpipe();
  config::SystemConfig cfg = config::DefaultSystemConfig();
  cfg.acp.idle_timeout = 0;
  std::shared_ptr<Manager> m = Manager::NewManager(logging::Logger(), cfg);
  const SendMessageRequest r = Turn();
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
  Report(state, ms);
  (void)m->ShutdownAndWait();
}
BENCHMARK(BM_SendMessageTurn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The SDK's client in Node prompting the same agent, timed by itself.
void BM_SDKClientTurn(benchmark::State& state) {
  auto node = platform::LookPath("node");
  if (PeersDir().empty() || !node) {
    state.SkipWithError("set KELVARA_SOURCE_DIR and install node");
    return;
  }
  for (auto _ : state) {
    platform::SpawnOptions opts;
    opts.path = *node;
    opts.argv = {"node", "acp_prompt_bench.mjs", std::to_string(kTurns)};
    opts.dir = PeersDir();
    opts.out = platform::Stdio::Piped();
    auto proc = platform::Process::Spawn(opts);
    if (!proc) {
      state.SkipWithError(proc.error().Text().c_str());
      return;
    }
    platform::Fd out = std::move((*proc)->Stdout());
    auto text = platform::ReadToEnd(out.Get());
    (void)(*proc)->Wait(base::Context::Background());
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
