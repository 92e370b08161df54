// "session/state/get" through the link, answered at once by a scripted agent
// turn runner, beside "runner/clock" on the same kind of link: what the
// authority checks, the renewal and the replay store add to routing. Each
// iteration sends a batch of requests and waits for every answer; every
// state read carries a fresh authority id, so each one runs (none is
// answered from the store) and renews its chat's authority. The CPU column
// is this process's (the runner's threads and the reading of the
// emulator's reports, not the emulator itself).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/websocket_client_test_peer.h"
#include "runner/client.h"
#include "runner/engine_emulator_testing.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

constexpr int kBatch = 64;

// Answers every state read at once with an active snapshot of the chat;
// nothing else is asked of it here.
class InstantStateRunner final : public ACPTurnRunner {
 public:
  using Snapshot = rp::ACPSessionStateSnapshot;
  base::Result<Snapshot> ConnectSession(const base::Context&, const rp::ConnectACPSessionRequest&, CallbackPort&,
                                        EmitFunc) override {
    return base::Unexpected("unused");
  }
  base::Result<Snapshot> GetSessionState(const base::Context&, std::string_view chat) override {
    Snapshot s;
    s.chat_id = std::string(chat);
    s.active = true;
    s.process = rp::ACPSessionProcessStatus{"p-1", "s-1", "claude", "running"};
    return s;
  }
  bool HandlesProvider(std::string_view) override { return false; }
  base::Status RunTurn(const base::Context&, const rp::DispatchTurn&, CallbackPort&, EmitFunc) override {
    return base::Unexpected("unused");
  }
  base::Status SetDebugEnabled(const base::Context&, bool, EmitFunc) override { return base::Ok(); }
  base::Status SetRuntimeConfig(const base::Context&, const rp::SetACPRuntimeConfigRequest&, EmitFunc) override {
    return base::Ok();
  }
  base::Result<Snapshot> SetSessionConfigOption(const base::Context&, std::string_view, std::string_view,
                                                std::string_view) override {
    return base::Unexpected("unused");
  }
  base::Result<Snapshot> SetSessionMode(const base::Context&, std::string_view, std::string_view) override {
    return base::Unexpected("unused");
  }
  base::Result<rp::StopACPProcessResponse> StopProcess(const base::Context&, const rp::StopACPProcessRequest&) override {
    return base::Unexpected("unused");
  }
};

struct Linked {
  EngineEmulator engine;
  std::shared_ptr<Client> client;

  explicit Linked(benchmark::State& state) {
    if (std::string why = platform::TestPeer::Unavailable(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    if (!engine.Start()) {
      state.SkipWithError("no engine emulator");
      return;
    }
    auto dialled = Client::Dial(base::Context::Background(), engine.URL(), "runner-1", nullptr,
                                {WithACPTurnRunner(std::make_shared<InstantStateRunner>())});
    if (!dialled || !engine.WaitFor("message", "runner/hello")) {
      state.SkipWithError("dial failed");
      return;
    }
    client = *dialled;
    // One chat per request of a batch: renewals of one chat running side by
    // side would supersede each other.
    for (int i = 0; i < kBatch; ++i) {
      std::string chat = "c-" + std::to_string(i);
      client->ReplaceSnapshotAuthority({"a-start-" + chat, "runner-1", chat, "ws", "acct", "user", "session/connect:claude"});
    }
  }
  ~Linked() {
    if (client) (void)client->Close();
  }

  // Sends `kBatch` requests made by `params` (given the request's number)
  // and waits for all their answers.
  template <typename Params>
  bool Batch(std::string_view method, std::int64_t& next, Params params) {
    for (int i = 0; i < kBatch; ++i, ++next) {
      engine.Cmd(R"({"cmd":"request","id":)" + std::to_string(next) + R"(,"method":")" + std::string(method) +
                 R"(","params":)" + params(next) + "}");
    }
    for (int answered = 0; answered < kBatch;) {
      auto m = engine.WaitFor("message");
      if (!m) return false;
      const base::JsonValue* msg = m->Find("msg");
      if (msg->Find("id") == nullptr || msg->Find("method") != nullptr) continue;
      if (msg->Find("error") != nullptr) return false;
      ++answered;
    }
    return true;
  }
};

template <typename Params>
void Run(benchmark::State& state, std::string_view method, Params params) {
  Linked linked(state);
  if (!linked.client) return;
  std::int64_t next = 1;
  for (auto _ : state) {
    if (!linked.Batch(method, next, params)) {
      state.SkipWithError("a request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_StateGetThroughLink(benchmark::State& state) {
  Run(state, "session/state/get", [](std::int64_t n) {
    return R"({"chat_id":"c-)" + std::to_string(n % kBatch) + R"(","workspace_id":"ws","snapshot_authority_id":"a-)" +
           std::to_string(n) + R"("})";
  });
}
BENCHMARK(BM_StateGetThroughLink)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_ClockThroughLink(benchmark::State& state) {
  Run(state, "runner/clock", [](std::int64_t) { return std::string("{}"); });
}
BENCHMARK(BM_ClockThroughLink)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace kelvara::runner
