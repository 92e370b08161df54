// Producer cost of the ordered session delivery and lookup cost of the
// snapshot replay store.
#include <benchmark/benchmark.h>

#include <string>

#include "base/sync.h"
#include "base/task.h"
#include "runner/session_delivery.h"
#include "runner/snapshot_authority.h"
#include "runnerproto/session_control.h"

namespace kelvara::runner {
namespace {

using Snapshot = runnerproto::ACPSessionStateSnapshot;

Snapshot TypicalSnapshot(std::string chat) {
  Snapshot s;
  s.chat_id = std::move(chat);
  s.runner_id = "runner-1";
  s.workspace_id = "ws-1";
  s.active = true;
  s.process = runnerproto::ACPSessionProcessStatus{"proc-1", "sess-1", "claude", "running"};
  return s;
}

// A send step that either returns at once or stalls until the benchmark
// ends.
struct Sender {
  base::Mutex mu;
  base::CondVar cv;
  bool stall = false;
  bool done = false;
  void Send() {
    base::MutexLock lock(mu);
    cv.Wait(mu, [&] { return !stall || done; });
  }
  void Finish() {
    base::MutexLock lock(mu);
    done = true;
    cv.SignalAll();
  }
};

// Reserve plus publish of one snapshot, over a few chats. With a stalled
// send the queue stays full and each publication replaces its chat's
// queued snapshot: producers never wait and memory stays bounded.
void BM_ReserveAndPublish(benchmark::State& state) {
  Sender sender;
  sender.stall = state.range(0) != 0;
  base::TaskGroup tasks;
  SessionDeliveryHooks hooks;
  hooks.send = [&](const Message&, std::string_view) { sender.Send(); };
  hooks.tasks = &tasks;
  auto delivery = RunnerSessionMessageDelivery::Start(hooks);
  const std::string chats[] = {"chat-0", "chat-1", "chat-2", "chat-3"};
  Message snapshot[4];
  std::string keys[4];
  for (int i = 0; i < 4; ++i) {
    snapshot[i] = TypicalSnapshot(chats[i]);
    keys[i] = ACPSessionDeliveryKey(snapshot[i]);
  }
  std::size_t n = 0;
  for (auto _ : state) {
    std::size_t c = n++ % 4;
    auto r = delivery->Reserve(chats[c]);
    std::vector<RunnerQueuedSessionMessage> list;
    list.push_back({snapshot[c], "", keys[c]});
    delivery->Publish(*r, std::move(list));
  }
  sender.Finish();
  delivery->StopAndWait();
  tasks.Wait();
}
BENCHMARK(BM_ReserveAndPublish)->Arg(0)->Arg(1)->ArgNames({"stalled"});

// The fingerprint and the lookup of an identical "session/state/get".
void BM_ReplayLookup(benchmark::State& state) {
  SnapshotAuthorities authorities(nullptr);
  runnerproto::ACPSessionStateRequest req;
  req.chat_id = "chat-0123456789";
  req.workspace_id = "ws-0123456789";
  req.account_id = "acct-0123456789";
  req.user_id = "user-0123456789";
  req.snapshot_authority_id = "01J0000000000000000000AUTH";
  SnapshotOperation op = [] { return base::Result<Snapshot>(TypicalSnapshot("chat-0123456789")); };
  (void)authorities.Replay(base::Context::Background(), "session/state/get", req.snapshot_authority_id, req, op);
  for (auto _ : state) {
    auto r = authorities.Replay(base::Context::Background(), "session/state/get", req.snapshot_authority_id, req, op);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReplayLookup);

}  // namespace
}  // namespace kelvara::runner
