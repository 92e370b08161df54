/*
 * Sends callbacks to the engine and waits for their answers. Call obtains a transport, sends
 * through Dispatch and waits; BoundaryOutbox picks out the callbacks that must keep their place
 * behind their turn's messages. When the caller's context has ended, WithdrawCallback puts the id
 * into a shared set, and PublishCallbackCancellations, a background task bound to one connection,
 * sends the cancellations. The set and the wake-up pointer exist only while a publisher is
 * registered and change under cancel_mu_.
 */
#include "runner/engine_callbacks.h"

#include <utility>

#include "base/json.h"
#include "base/ulid.h"
#include "base/unicode.h"
#include "runner/linked_context.h"
#include "runnerproto/callbacks.h"
#include "runnerproto/permission.h"
#include "runnerproto/session_control.h"

namespace kelvara::runner {
namespace {

constexpr std::string_view kMethodPermissionRequest = "permission/request";
constexpr std::string_view kToolCreateChat = "create_chat";

// Runs the release once when the call returns, whatever the way out.
struct ReleaseOnReturn {
  ReleaseFunc release;
  ~ReleaseOnReturn() {
    if (release) release();
  }
};

}  // namespace

EngineCallbacks::EngineCallbacks(const EngineLink& link, TurnOutboxes& outboxes,
                                 MessageEmitter& emitter,
                                 std::function<ReleaseFunc()> begin_runtime_callback,
                                 EngineCallbackOptions options)
    : link_(link),
      outboxes_(outboxes),
      emitter_(emitter),
      begin_runtime_callback_(std::move(begin_runtime_callback)),
      options_(options) {
  // A context of the object's own, so that the destructor can end a publisher whose connection and
  // base context live on.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop_ctx_ = std::move(ctx);
  stop_ = std::move(cancel);
}

EngineCallbacks::~EngineCallbacks() {
  // Must come before the wait: an idle publisher sleeps until an id arrives or its context ends.
  stop_();
  publishers_.Wait();
}

std::shared_ptr<TurnOutbox> EngineCallbacks::BoundaryOutbox(std::string_view method,
                                                            const CallbackParams& params) const {
  const std::string* turn_id = nullptr;
  if (method == runnerproto::kMethodToolExecute) {
    const auto* req = params.Get<runnerproto::ToolExecuteRequest>();
    if (req != nullptr && req->tool_name == kToolCreateChat) turn_id = &req->scope.turn_id;
  } else if (method == kMethodPermissionRequest) {
    const auto* req = params.Get<runnerproto::PermissionRequestPayload>();
    if (req != nullptr) turn_id = &req->scope.turn_id;
  }
  // Null here also covers a payload of an unexpected type; such a callback is sent directly
  // instead of failing.
  if (turn_id == nullptr || base::TrimSpace(*turn_id).empty()) return nullptr;
  return outboxes_.Find(*turn_id);
}

base::Status EngineCallbacks::Call(const base::Context& ctx, std::string_view method,
                                   const CallbackParams& params, const CallbackResult& result) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  // Held across resends and waits, and given back on every return below.
  ReleaseOnReturn release{begin_runtime_callback_ ? begin_runtime_callback_() : ReleaseFunc()};

  const std::shared_ptr<TurnOutbox> outbox = BoundaryOutbox(method, params);
  // Lives outside the loop and is passed by reference, so a resend knows whether the boundary
  // event is already out.
  bool boundary_emitted = false;
  for (;;) {
    KV_ASSIGN_OR_RETURN(std::shared_ptr<base::RPCConn> conn, link_.AwaitTransport(ctx));
    const std::string id = std::string(kCallbackIDPrefix) + base::NewULID();

    base::Status outcome;
    base::Result<base::RPCCall> call =
        Dispatch(ctx, conn, outbox.get(), boundary_emitted, method, params, id);
    if (call) {
      base::Result<base::RawJSON> answer = call->Wait(ctx);
      outcome = answer ? result.Decode(answer->text) : base::Status(base::Unexpected(answer.error()));
    } else {
      outcome = base::Unexpected(call.error());
    }

    // Checked before the resend, so a caller that gave up is not sent again. The id is withdrawn
    // even if an answer has just arrived, and the outcome stands.
    if (ctx.Done()) {
      WithdrawCallback(conn, id);
      return outcome;
    }
    // Once the connection is down, an error of any kind leads to a resend of a permission request.
    // Other callbacks return the error to their caller.
    if (!outcome && method == kMethodPermissionRequest &&
        (base::Is(outcome.error(), base::ErrRPCConnClosed()) || conn->Disconnected())) {
      continue;
    }
    return outcome;
  }
}

base::Result<base::RPCCall> EngineCallbacks::Dispatch(
    const base::Context& ctx, const std::shared_ptr<base::RPCConn>& conn, TurnOutbox* outbox,
    bool& boundary_emitted, std::string_view method, const CallbackParams& params,
    const std::string& id) {
  auto dispatch = [&]() -> base::Result<base::RPCCall> {
    KV_ASSIGN_OR_RETURN(std::string encoded, params.Encode());
    return conn->Dispatch(method, base::RawJSON(std::move(encoded)), base::RPCID::String(id));
  };
  if (outbox == nullptr) return dispatch();
  const std::string& turn_id = outbox->TurnID();
  // Bound to this attempt's connection, so the turn's messages and the callback travel over the
  // same link.
  auto send = [&](const Message& m) { return emitter_.NotifyTurnMessage(conn, m, turn_id); };
  return outbox->DispatchCallback(ctx, link_.BaseContext(), conn->DisconnectNotify(),
                                  boundary_emitted, send, dispatch, options_.attach_wait_limit);
}

void EngineCallbacks::WithdrawCallback(const std::shared_ptr<base::RPCConn>& conn,
                                       std::string id) {
  std::shared_ptr<Wake> wake;
  {
    base::MutexLock lock(cancel_mu_);
    // Wake, set and task are created under one lock, so two callers cannot both start a publisher.
    if (cancel_wake_ == nullptr) {
      cancel_wake_ = std::make_shared<Wake>();
      cancellations_.emplace();
      publishers_.Go([this, conn, w = cancel_wake_] { PublishCallbackCancellations(conn, w); });
    }
    cancellations_->insert(std::move(id));
    wake = cancel_wake_;
  }
  // The id is already in the set, so the publisher finds it on waking.
  wake->Notify();
}

void EngineCallbacks::PublishCallbackCancellations(std::shared_ptr<base::RPCConn> conn,
                                                   std::shared_ptr<Wake> wake) {
  {
    // Kept in a local because the linked context below is given its address.
    const base::Context base_ctx = link_.BaseContext();
    LinkedContext live(stop_ctx_, std::nullopt, &base_ctx, &conn->DisconnectNotify());
    bool publishing = true;
    while (publishing) {
      {
        base::MutexLock lock(wake->mu);
        if (!base::WaitCondition(live.Ctx(), wake->mu, wake->cv,
                                 [&]() KV_REQUIRES(wake->mu) { return wake->pending; })) {
          break;
        }
        // Cleared before the ids are taken: an id added after the swap sets it again and brings
        // another pass.
        wake->pending = false;
      }
      std::set<std::string> taken;
      {
        base::MutexLock lock(cancel_mu_);
        // Swapping empties the shared set, so the sending below needs no lock.
        if (cancellations_) taken.swap(*cancellations_);
      }
      for (const std::string& id : taken) {
        runnerproto::CancelRequest cancel;
        cancel.request_id.kind = runnerproto::kRequestIDKindString;
        cancel.request_id.value = id;
        base::Result<std::string> text = base::Encode(cancel);
        if (!text || !conn->Notify(runnerproto::kMethodRequestCancel,
                                   base::RawJSON(std::move(*text)))) {
          // The break leaves only the loop over the ids; the flag ends the outer one.
          publishing = false;
          break;
        }
      }
    }
  }
  base::MutexLock lock(cancel_mu_);
  // Ids added since the last swap go with the state, and the next withdrawal starts a new
  // publisher.
  if (cancel_wake_ == wake) {
    cancel_wake_.reset();
    cancellations_.reset();
  }
}

}  // namespace kelvara::runner
