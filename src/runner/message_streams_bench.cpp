// Notifications per second from the runner's link stack (JSON-RPC
// connection, observing and sized streams, WebSocket client) to the Node ws
// peer, next to the same peer fed by a Node ws client. Each batch counts
// until the peer has received every message.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/jsonrpc.h"
#include "platform/websocket_client.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/message_streams.h"

namespace kelvara::runner {
namespace {

using Clock = std::chrono::steady_clock;

// The receiving process shared by both benchmarks. `received` is a running total over all batches,
// not the count of the current one.
struct Peer {
  platform::TestPeer process;
  int port = 0;
  long long received = 0;

  static Peer& Get() {
    // Started on first use and kept for the rest of the program, so later calls reach the same
    // process and port.
    static Peer* peer = [] {
      auto* p = new Peer;
      p->port = p->process.StartListening("ws_peer.js", {"--quiet"});
      return p;
    }();
    return *peer;
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }
  // Waits until the peer has received `n` more messages.
  bool AwaitReceipt(long long n) {
    // The number sent is cumulative: after two batches of 20000 the second command is "expect
    // 40000".
    received += n;
    process.Send("expect " + std::to_string(received));
    return process.WaitFor("DONE", std::chrono::seconds(120)).has_value();
  }
};

base::RawJSON ParamsForSize(size_t size) {
  // The frame around an empty value takes 42 bytes, so a size of 200 leaves 158 letters. `size`
  // must be at least 42, because the unsigned subtraction below would wrap.
  const size_t envelope = std::string(R"({"jsonrpc":"2.0","method":"m","params":""})").size();
  return base::RawJSON("\"" + std::string(size - envelope, 'p') + "\"");
}

void BM_RunnerNotify(benchmark::State& state) {
  if (!platform::TestPeer::Unavailable().empty()) {
    state.SkipWithError(platform::TestPeer::Unavailable().c_str());
    return;
  }
  Peer& peer = Peer::Get();
  auto ws = platform::DialWebSocket(base::Context::Background(), peer.URL(), {});
  if (!ws) {
    state.SkipWithError(ws.error().Text().c_str());
    return;
  }
  std::shared_ptr<platform::WebSocketConn> conn = std::move(*ws);
  auto stream = std::make_shared<RunnerRPCObjectStream>(
      std::make_unique<SizedCompressionStream>(NewWebSocketMessageConn(conn)),
      [conn](std::chrono::nanoseconds d) {
        // Success is reported unconditionally, so the stream always goes on to the write.
        conn->SetWriteTimeout(d);
        return base::Ok();
      },
      std::chrono::seconds(5));
  auto rpc = base::RPCConn::Start(base::Context::Background(), stream, nullptr);
  const long long batch = state.range(1);
  // Built once before the loop, which keeps its cost out of the measured time.
  base::RawJSON params = ParamsForSize(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto start = Clock::now();
    for (long long i = 0; i < batch; ++i) {
      if (!rpc->Notify("m", params)) {
        state.SkipWithError("notify failed");
        return;
      }
    }
    // The clock stops after the peer's confirmation rather than after the last Notify, so messages
    // still in buffers on the way are paid for too.
    if (!peer.AwaitReceipt(batch)) {
      state.SkipWithError("the peer did not receive everything");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // Items are messages, so the reported rate is messages per second: 3 iterations of 20000 make
  // 60000 items.
  state.SetItemsProcessed(state.iterations() * batch);
  (void)rpc->Close();
}

void BM_NodeClientNotify(benchmark::State& state) {
  if (!platform::TestPeer::Unavailable().empty()) {
    state.SkipWithError(platform::TestPeer::Unavailable().c_str());
    return;
  }
  Peer& peer = Peer::Get();
  const long long batch = state.range(1);
  for (auto _ : state) {
    platform::TestPeer client;
    client.Start("ws_flood_client.js",
                 {peer.URL(), std::to_string(batch), std::to_string(state.range(0))});
    if (!client.WaitFor("START")) {
      state.SkipWithError("the node client did not connect");
      return;
    }
    // Each iteration starts a new client process, and the clock starts only once its START line is
    // seen, which leaves process start-up out of the result.
    auto start = Clock::now();
    if (!peer.AwaitReceipt(batch)) {
      state.SkipWithError("the peer did not receive everything");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// The arguments are message size and batch length. 200 bytes lies below kCompressionThreshold and
// 8192 above it, so both the plain and the compressed path are measured. UseManualTime makes the
// library take the times given to SetIterationTime.
BENCHMARK(BM_RunnerNotify)->Args({200, 20000})->Args({8192, 5000})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeClientNotify)->Args({200, 20000})->Args({8192, 5000})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvara::runner
