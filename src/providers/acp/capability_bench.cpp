// Capability round trip: the fixture agent reads a small file 10,000 times
// in a row within one prompt, answered by our Process through the turn
// router and the default handler, beside the pinned SDK's own client
// answering the same agent in the same run. The agent times each request
// itself. Counters: reads_per_s and p99_us for the Process, sdk_reads_per_s
// and sdk_p99_us for the SDK client.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "base/json_value.h"
#include "base/task.h"
#include "platform/file_system.h"
#include "providers/acp/default_capability_handler.h"
#include "providers/acp/peer_bench_util.h"
#include "providers/acp/process.h"

namespace kelvara::acp {
namespace {

// Each pass starts a Process on the fixture agent, binds a turn whose handler is given the work
// folder, and sends one prompt whose text is a JSON cue naming the file and the count. The agent's
// report arrives as a token event and is parsed once the process has stopped; a peer run over the
// same file and count then gives the numbers to compare. The turn must be bound before the prompt
// goes out, because the reads are answered by that turn's handler.
constexpr int kReads = 10000;

void BM_CapabilityRoundTrip(benchmark::State& state) {
  std::optional<bench::Peers> peers = bench::FindPeers(state);
  if (!peers) return;
  platform::FileSystem& fs = platform::DefaultFileSystem();
  auto made = fs.MkdirTemp("", "acp-capability-bench-*");
  if (!made) {
    state.SkipWithError("cannot make a work folder");
    return;
  }
  // The resolved path is the agent's work folder, the handler's folder and the prefix of the file
  // name, so the three agree even where the temp folder is reached through a symlink.
  const std::string work = *fs.EvalSymlinks(*made);
  // Its destructor removes the folder on each return below, early ones included.
  struct Remove {
    platform::FileSystem& fs;
    std::string path;
    ~Remove() { (void)fs.RemoveAll(path); }
  } remove{fs, work};
  const std::string file = work + "/small.txt";
  if (!fs.WriteFile(file, "a small file\nof two lines\n", 0644)) {
    state.SkipWithError("cannot write the file");
    return;
  }
  const std::string cue = R"([{"readBench":")" + file + R"(","count":)" + std::to_string(kReads) + "}]";
  for (auto _ : state) {
    ProcessConfig c;
    c.id = "acp_1";
    c.provider_name = "claude-acp";
    c.command = peers->node;
    c.args = {peers->dir + "/acp_agent.mjs"};
    c.work_dir = work;
    c.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
    c.full_env = true;
    auto proc = Process::NewProcess(c);
    std::string report;
    // Each token event overwrites the last, so the report must arrive whole in one event.
    auto unsubscribe = proc->SubscribeEvents([&](const ACPEvent& ev) {
      if (ev.type == ACPEventType::kToken) report = ev.content;
    });
    if (!proc->Start(c) || !proc->Initialize(base::Context::Background(), {"kelvara", "kelvara", "dev"}) ||
        !proc->NewSessionWithParams(base::Context::Background(), work, {}, std::nullopt)) {
      state.SkipWithError("the fixture agent did not start");
      return;
    }
    TurnBinding binding;
    binding.scope.turn_id = "bench";
    binding.handler = std::make_shared<DefaultCapabilityHandler>(work, false, logging::Logger(), nullptr, 0, nullptr);
    proc->BindTurnBinding(binding);
    base::TaskGroup drain;
    // Takes events while the prompt runs. The loop ends when Take fails or yields an empty item,
    // which is what lets drain.Wait() return after the stop.
    drain.Go([&] {
      while (auto ev = proc->Events().Take(proc->Context())) {
        if (!*ev) break;
      }
    });
    PromptRequest prompt;
    // The cue is JSON carried inside a JSON string, so Encode quotes it and escapes its inner
    // quotes.
    prompt.blocks = {base::RawJSON(R"({"type":"text","text":)" + *base::Encode("cue:" + cue) + "}")};
    auto sent = proc->SendPrompt(base::Context::Background(), prompt);
    unsubscribe();
    (void)proc->Stop();
    drain.Wait();
    auto v = base::JsonValue::Parse(report);
    const base::JsonValue* ok = v && v->IsArray() && !v->AsArray().empty() ? v->AsArray()[0].Find("ok") : nullptr;
    if (!sent || ok == nullptr || ok->Find("count")->AsDouble() != kReads) {
      state.SkipWithError(("the reads failed: " + report).c_str());
      return;
    }
    const double seconds = ok->Find("seconds")->AsDouble();

    std::optional<std::string> text =
        bench::RunPeer(*peers, "acp_capability_bench.mjs", {std::to_string(kReads), file});
    if (!text) {
      state.SkipWithError("the SDK client did not start");
      return;
    }
    std::istringstream in(*text);
    // Starting from 0 makes empty or unreadable peer output fail the count check below.
    int sdk_count = 0;
    double sdk_seconds = 0, sdk_p99 = 0;
    in >> sdk_count >> sdk_seconds >> sdk_p99;
    if (sdk_count != kReads) {
      state.SkipWithError("the SDK client's reads failed");
      return;
    }
    // Uses the agent's own timing: 10000 reads in 0.5 seconds would show as 20000 per second.
    state.counters["reads_per_s"] = kReads / seconds;
    state.counters["p99_us"] = ok->Find("p99_us")->AsDouble();
    state.counters["sdk_reads_per_s"] = kReads / sdk_seconds;
    state.counters["sdk_p99_us"] = sdk_p99;
  }
}
// One iteration already holds 10000 round trips. Real time is used because much of the work
// happens in another process.
BENCHMARK(BM_CapabilityRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kelvara::acp
