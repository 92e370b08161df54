// The Client's callbacks to the engine: the wait for a link, the callback
// ids, the ordering of a turn's in-stream callbacks through its outbox, the
// resend of a permission request after a lost link, and the withdrawal of
// callbacks whose caller gave up ("request/cancel").
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonrpc.h"
#include "base/sync.h"
#include "base/task.h"
#include "runner/callback_port.h"
#include "runner/engine_link.h"
#include "runner/message_emitter.h"
#include "runner/runtime_work_admission.h"
#include "runner/turn_outbox.h"
#include "runner/turn_outboxes.h"

namespace kelvara::runner {

// The prefix of every callback id; a fresh ULID follows.
inline constexpr std::string_view kCallbackIDPrefix = "callback:";

// Limits of the callback path, adjustable so that tests need not wait.
struct EngineCallbackOptions {
  // How long a routed callback waits for its turn's outbox to attach.
  std::chrono::nanoseconds attach_wait_limit = kOutboxAttachWaitLimit;
};

// `Call` of the Client and the callback withdrawal state it owns
// (`callbackCancelMu`, `callbackCancelWake`, `callbackCancellations`).
// `link`, `outboxes` and `emitter` must outlive it; the Client passes
// `begin_runtime_callback` = its work admission's BeginRuntimeCallback.
// Thread-safe: any number of calls run at once, each on its caller's task,
// holding no lock between sending and the answer.
class EngineCallbacks final : public CallbackPort {
 public:
  EngineCallbacks(const EngineLink& link, TurnOutboxes& outboxes, MessageEmitter& emitter,
                  std::function<ReleaseFunc()> begin_runtime_callback,
                  EngineCallbackOptions options = {});
  // Stops the withdrawal publisher and waits for it.
  ~EngineCallbacks() override;
  EngineCallbacks(const EngineCallbacks&) = delete;
  EngineCallbacks& operator=(const EngineCallbacks&) = delete;

  // Sends the callback under a new "callback:<ULID>" id on the connected
  // transport (waiting for one as EngineLink::AwaitTransport does) and
  // waits for the answer, decoding its result into `result`. A
  // "permission/request", and a "tool/execute" of the tool "create_chat",
  // whose scope names a turn with an outbox go through that outbox: after
  // the turn's earlier messages and one "response_boundary" event. Fails
  // with ctx's error at once when ctx has ended; with AwaitTransport's or
  // the outbox wait's error; with the engine's JSON-RPC error unchanged;
  // with ctx's error when it ends while waiting for the answer, after
  // withdrawing the id. A "permission/request" whose link closed is sent
  // again, under a new id, on the next transport.
  base::Status Call(const base::Context& ctx, std::string_view method,
                    const CallbackParams& params, const CallbackResult& result) override;

  // callbackBoundaryOutbox: the outbox of the turn named by the scope of a
  // "permission/request" (PermissionRequestPayload) or of a "tool/execute"
  // (ToolExecuteRequest) for "create_chat"; nullptr for anything else, for
  // a blank turn id or for a turn without an outbox.
  std::shared_ptr<TurnOutbox> BoundaryOutbox(std::string_view method,
                                             const CallbackParams& params) const;

  // withdrawCallback: queues the id for a "request/cancel" notification,
  // starting a publisher on `conn` when none runs, and returns at once.
  // Publication is best effort: ids pending when the publisher's connection
  // ends are dropped.
  void WithdrawCallback(const std::shared_ptr<base::RPCConn>& conn, std::string id);

  // Waits until no publisher runs; one ends when its connection ends, a
  // publication fails or the base context ends.
  void WaitForPublisher() { publishers_.Wait(); }

 private:
  // A wake-up with room for one pending signal.
  struct Wake {
    base::Mutex mu;
    base::CondVar cv;
    bool pending KV_GUARDED_BY(mu) = false;
    void Notify() {
      base::MutexLock lock(mu);
      pending = true;
      cv.SignalAll();
    }
  };

  base::Result<base::RPCCall> Dispatch(const base::Context& ctx,
                                       const std::shared_ptr<base::RPCConn>& conn,
                                       TurnOutbox* outbox, bool& boundary_emitted,
                                       std::string_view method, const CallbackParams& params,
                                       const std::string& id);
  void PublishCallbackCancellations(std::shared_ptr<base::RPCConn> conn,
                                    std::shared_ptr<Wake> wake);

  const EngineLink& link_;
  TurnOutboxes& outboxes_;
  MessageEmitter& emitter_;
  const std::function<ReleaseFunc()> begin_runtime_callback_;
  const EngineCallbackOptions options_;
  // Ends the publisher when this object goes.
  base::Context stop_ctx_;
  base::CancelFunc stop_;

  // A leaf lock, never held while sending.
  base::Mutex cancel_mu_;
  std::shared_ptr<Wake> cancel_wake_ KV_GUARDED_BY(cancel_mu_);  // set while a publisher runs
  std::optional<std::set<std::string>> cancellations_ KV_GUARDED_BY(cancel_mu_);

  base::TaskGroup publishers_;  // last: waited for before the state above goes
};

}  // namespace kelvara::runner
