// Turn dispatch on a Client linked to the engine emulator, with receipts in
// files below the temporary folder: admissions per second (compare with
// BM_ReceiptAdmit of the journal's bench), whole turns per second with an
// executor that returns at once (compare with BM_ReceiptLifecycle, three
// bare durable writes), and the outbox of a detached turn that keeps
// emitting 1 KiB events.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/file_system.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/client.h"
#include "runner/engine_emulator_testing.h"

namespace kelvara::runner {
namespace {

namespace rp = runnerproto;

// An engine, a state folder and a Client dialled to it.
struct Linked {
  EngineEmulator engine;
  std::string state_dir;
  std::shared_ptr<Client> client;

  explicit Linked(benchmark::State& state, std::vector<DialOption> options = {}) {
    if (std::string why = platform::TestPeer::Unavailable(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    auto dir = platform::DefaultFileSystem().MkdirTemp("", "kelvara-turn-bench-*");
    if (!dir || !engine.Start()) {
      state.SkipWithError("no engine emulator");
      return;
    }
    state_dir = *dir;
    options.insert(options.begin(), WithTurnDispatchStateRoot(state_dir + "/state"));
    auto dialled = Client::Dial(base::Context::Background(), engine.URL(), "runner-1",
                                [](const rp::DispatchTurn&) -> base::Result<std::shared_ptr<LLMAdapter>> {
                                  return std::shared_ptr<LLMAdapter>();
                                },
                                std::move(options));
    if (!dialled || !engine.WaitFor("message", "runner/hello")) {
      state.SkipWithError("dial failed");
      return;
    }
    client = *dialled;
  }
  ~Linked() {
    if (client) (void)client->Close();
    if (!state_dir.empty()) (void)platform::DefaultFileSystem().RemoveAll(state_dir);
  }
};

rp::DispatchTurn Turn(std::int64_t n) {
  rp::DispatchTurn p;
  p.turn_id = "turn-" + std::to_string(n);
  p.dispatch_digest = "digest-0123456789abcdef";
  p.chat_id = "chat-" + std::to_string(n);
  return p;
}

// A direct executor that emits `events` 1 KiB token events, then
// completes at once.
DirectTurnExecutor EmittingExecutor(int events) {
  return [events](const base::Context&, const std::shared_ptr<LLMAdapter>&, const std::shared_ptr<ToolExecutor>&,
                  const std::string&, const EmitFunc& emit, const rp::DispatchTurn& p) -> base::Status {
    rp::TurnEvent e;
    e.turn_id = p.turn_id;
    e.type = "token";
    e.token = std::string(1024, 'x');
    for (int i = 0; i < events; ++i) (void)emit(e);
    rp::TurnLifecycle done;
    done.turn_id = p.turn_id;
    done.status = "completed";
    return emit(done);
  };
}

// One new turn admitted per iteration (not started): the locks, the chat
// reservation, the outbox and one durable write.
void BM_ClientAdmission(benchmark::State& state) {
  Linked l(state);
  if (!l.client) return;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto admitted = l.client->Turns().Admit(Turn(n++));
    if (!admitted || !admitted->started) {
      state.SkipWithError("admission failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientAdmission)->UseRealTime();

// One whole turn per iteration: admitted, started, run by an executor that
// completes at once, settled, and its lifecycle read by the engine.
void BM_TurnRoundTrip(benchmark::State& state) {
  Linked l(state);
  if (!l.client) return;
  l.client->Turns().SetDirectTurnExecutor(EmittingExecutor(0));
  std::int64_t n = 0;
  for (auto _ : state) {
    rp::DispatchTurn p = Turn(n++);
    auto admitted = l.client->Turns().Admit(p);
    if (!admitted || !admitted->started) {
      state.SkipWithError("admission failed");
      break;
    }
    l.client->Turns().StartTurn(p);
    if (!l.engine.WaitFor("message", "turn/lifecycle")) {
      state.SkipWithError("no lifecycle");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TurnRoundTrip)->UseRealTime();

// A turn whose link is gone emits 32 MiB of 1 KiB events; its outbox stays
// within its 16 MiB bound (the counters report the bytes held at the end).
void BM_DetachedTurnOutbox(benchmark::State& state) {
  Linked l(state);
  if (!l.client) return;
  constexpr int kEvents = 32 * 1024;
  std::int64_t n = 0;
  TurnOutboxState last;
  l.client->Turns().SetDirectTurnExecutor(EmittingExecutor(kEvents));
  auto gone = l.client->Done();
  l.engine.Cmd(R"({"cmd":"drop"})");
  gone->Wait();
  for (auto _ : state) {
    rp::DispatchTurn p = Turn(n++);
    if (!l.client->Turns().Admit(p)) {
      state.SkipWithError("admission failed");
      break;
    }
    l.client->Turns().StartTurn(p);
    // Settled once its receipt is terminal.
    for (bool done = false; !done;) {
      base::MutexLock lock(l.client->TurnMu());
      auto r = l.client->ReceiptJournalLocked()->Read(p.turn_id);
      done = !r || (*r && (*r)->state == "completed");
    }
    if (auto outbox = l.client->Outboxes().Find(p.turn_id)) last = outbox->State();
  }
  state.counters["outbox_bytes"] = static_cast<double>(last.bytes);
  state.counters["outbox_limit"] = static_cast<double>(last.limit);
  state.counters["outbox_entries"] = static_cast<double>(last.entries);
  state.counters["within_limit"] = last.bytes <= last.limit ? 1 : 0;
  state.SetBytesProcessed(state.iterations() * kEvents * 1024);
}
BENCHMARK(BM_DetachedTurnOutbox)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace kelvara::runner
