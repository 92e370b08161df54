// Session updates through the Client's read task and ParseSessionUpdate,
// beside the pinned ACP SDK's own client reading the same stream.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/task.h"
#include "platform/child_process.h"
#include "platform/fd.h"
#include "platform/signals.h"
#include "platform/user_dirs.h"
#include "providers/acp/client.h"
#include "providers/acp/events.h"
#include "providers/acp/peer_bench_util.h"

namespace kelvara::acp {
namespace {

// Messages per iteration, and also the number of events the first benchmark must count before its
// result is accepted.
constexpr int kLines = 100000;

// A realistic mix: streamed text, thoughts, tool calls and their updates.
const std::string& Stream() {
  // Built once on first use. Both benchmarks fetch it before their timing loops, so building it is
  // not measured.
  static const std::string stream = [] {
    // The head leaves the params object and the message open; the tail of each entry in kinds
    // closes them.
    const std::string head = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-8f2c41",)";
    const std::string kinds[] = {
        R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"I'll look at the failing test first, then check how the parser handles an empty \"input\" field before changing anything."}}}})",
        R"("update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"The error mentions a nil map; the config loader probably returns early when the file is missing."}}}})",
        R"("update":{"sessionUpdate":"tool_call","toolCallId":"call_01HZX3","title":"Read src/config/loader.cpp","kind":"read","status":"pending","rawInput":{"path":"/work/src/config/loader.cpp","line":120,"limit":80},"locations":[{"path":"/work/src/config/loader.cpp","line":120}]}}})",
        R"("update":{"sessionUpdate":"tool_call_update","toolCallId":"call_01HZX3","status":"completed","rawOutput":{"stdout":"ok 12 tests\n","stderr":""},"_meta":{"claudeCode":{"parentToolUseId":"toolu_01ABC","toolResponse":{"resolvedModel":"claude-sonnet"}}}}}})",
    };
    std::string out;
    // The kinds alternate, giving 25000 messages of each.
    for (int i = 0; i < kLines; ++i) out += head + kinds[i % 4] + "\n";
    return out;
  }();
  return stream;
}

void BM_ClientParseSessionUpdates(benchmark::State& state) {
  const std::string& stream = Stream();
  for (auto _ : state) {
    // The client sends nothing here. This pipe exists only because the client needs an output
    // stream.
    auto to_agent = platform::MakePipe();
    auto from_agent = platform::MakePipe();
    auto client = Client::NewClientWithConfig(std::make_unique<FdOutputStream>(std::move(to_agent->write)),
                                              std::make_unique<FdInputStream>(std::move(from_agent->read)),
                                              logging::Logger(), 0, 0);
    client->Start();
    base::TaskGroup writer;
    platform::Fd out = std::move(from_agent->write);
    // The stream is far larger than a pipe holds, so it is written from its own task while this
    // thread takes messages. Written inline, it would block before the first Take.
    writer.Go([&] {
      (void)platform::WriteAll(out.Get(), stream);
      // Closing the write end gives the read task its end of stream. It then closes the incoming
      // queue, and that is what ends the loop below.
      out.Reset();
    });
    int events = 0;
    for (;;) {
      auto msg = client->Incoming().Take(base::Context::Background());
      if (!msg || !*msg) break;
      // Only requests and notifications reach this queue, so request is set for each message
      // taken.
      auto ev = ParseSessionUpdate((*msg)->request->params.text);
      if (ev && *ev) ++events;
      client->MarkIncomingHandled((*msg)->request->read_seq);
    }
    // The task uses out and the stream by reference, so it has to finish before they go out of
    // scope.
    writer.Wait();
    // A dropped or unparsed update would make the run look faster than it is, so a short count
    // fails the benchmark.
    if (events != kLines) state.SkipWithError("lost events");
    client->Stop();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
// The work is spread over the writer, the read task and this thread, so wall time is measured
// instead of this thread's CPU time.
BENCHMARK(BM_ClientParseSessionUpdates)->Unit(benchmark::kMillisecond)->UseRealTime();

// The SDK's client in Node, timed by itself from first to last notification.
void BM_SDKClientSessionUpdates(benchmark::State& state) {
  std::optional<bench::Peers> peers = bench::FindPeers(state);
  if (!peers) return;
  const std::string& stream = Stream();
  for (auto _ : state) {
    platform::SpawnOptions opts;
    opts.path = peers->node;
    opts.argv = {"node", "acp_client_bench.mjs", std::to_string(kLines)};
    opts.dir = peers->dir;
    opts.in = platform::Stdio::Piped();
    opts.out = platform::Stdio::Piped();
    auto proc = platform::Process::Spawn(opts);
    if (!proc) {
      state.SkipWithError(proc.error().Text().c_str());
      return;
    }
    platform::Fd in = std::move((*proc)->Stdin());
    platform::Fd out = std::move((*proc)->Stdout());
    base::TaskGroup writer;
    // Input is fed while the output is read. Doing one after the other could leave both processes
    // blocked on full pipes.
    writer.Go([&] {
      (void)platform::WriteAll(in.Get(), stream);
      // The child sees the end of its input only when this last write end is closed.
      in.Reset();
    });
    auto text = platform::ReadToEnd(out.Get());
    writer.Wait();
    (void)(*proc)->Wait(base::Context::Background());
    if (!text || text->empty()) {
      state.SkipWithError("the SDK client reported nothing");
      return;
    }
    // The child prints milliseconds and the library wants seconds, so a printed 250 is recorded as
    // 0.25.
    state.SetIterationTime(std::strtod(text->c_str(), nullptr) / 1000.0);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
// Manual time takes the child's own figure, which keeps spawning the process and starting Node out
// of the result.
BENCHMARK(BM_SDKClientSessionUpdates)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace kelvara::acp
