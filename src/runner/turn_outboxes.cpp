/*
 * Routes a turn's messages either into that turn's outbox or straight to the emitter, and lets an
 * engine that reconnected pick up where it stopped. Messages enter through Deliver; after a lost
 * link they stay in the outbox until AttachTurn replays them. Callers get a shared_ptr from a
 * short lookup under mu_ and then use the outbox without that lock, so an outbox retired meanwhile
 * lives until its last holder lets go.
 */
#include "runner/turn_outboxes.h"

#include <utility>
#include <vector>

#include "base/unicode.h"
#include "runner/turn_dispatch_journal.h"

namespace kelvara::runner {
namespace {

constexpr std::string_view kReasonTurnUnknown = "turn_unknown";
constexpr std::string_view kReasonReplayUnavailable = "replay_unavailable";

}  // namespace

TurnOutboxes::TurnOutboxes(std::int64_t limit, WallClock clock)
    : limit_(limit > 0 ? limit : kDefaultTurnOutboxLimit), clock_(std::move(clock)) {}

void TurnOutboxes::SetLimit(std::int64_t limit) {
  base::MutexLock lock(mu_);
  limit_ = limit > 0 ? limit : kDefaultTurnOutboxLimit;
}

void TurnOutboxes::Open(std::string_view turn_id, std::string_view digest) {
  base::MutexLock lock(mu_);
  // limit_ is read here under mu_, so a later SetLimit leaves this outbox with the limit it was
  // built with.
  auto outbox =
      std::make_shared<TurnOutbox>(std::string(turn_id), std::string(digest), limit_, clock_);
  outboxes_.insert_or_assign(std::string(turn_id), std::move(outbox));
}

std::shared_ptr<TurnOutbox> TurnOutboxes::Find(std::string_view turn_id) const {
  base::MutexLock lock(mu_);
  auto it = outboxes_.find(turn_id);
  return it == outboxes_.end() ? nullptr : it->second;
}

void TurnOutboxes::Retire(std::string_view turn_id) {
  std::shared_ptr<TurnOutbox> retired;  // released after the lock
  base::MutexLock lock(mu_);
  auto it = outboxes_.find(turn_id);
  if (it == outboxes_.end()) return;
  retired = std::move(it->second);
  outboxes_.erase(it);
}

void TurnOutboxes::DetachAll() {
  // Detach runs on copies taken under mu_, after the lock is gone. An outbox opened between the
  // copy and the loop is not detached by this call.
  std::vector<std::shared_ptr<TurnOutbox>> all;
  {
    base::MutexLock lock(mu_);
    all.reserve(outboxes_.size());
    for (const auto& [id, outbox] : outboxes_) all.push_back(outbox);
  }
  for (const auto& outbox : all) outbox->Detach();
}

void TurnOutboxes::Deliver(MessageEmitter& emitter, std::string_view turn_id, Message message) {
  std::shared_ptr<TurnOutbox> outbox = Find(turn_id);
  if (outbox == nullptr) {
    emitter.EmitMessage(message, turn_id);
    return;
  }
  const std::string id(turn_id);
  // The callback holds references to emitter and the local id, so it must not be called after
  // Deliver returns.
  outbox->Record(std::move(message), [&emitter, &id](const Message& m) {
    return emitter.NotifyOnCurrentTransport(m, id);
  });
}

base::Result<runnerproto::TurnAttachResult> TurnOutboxes::AttachTurn(
    MessageEmitter& emitter, const runnerproto::TurnAttachRequest& request,
    const TurnReceiptReader& read_receipt) {
  KV_RETURN_IF_ERROR(request.Validate());
  const std::string turn_id(base::TrimSpace(request.turn_id));
  const std::string digest(base::TrimSpace(request.dispatch_digest));

  runnerproto::TurnAttachResult result;
  result.turn_id = turn_id;
  result.dispatch_digest = digest;

  KV_ASSIGN_OR_RETURN(std::optional<runnerproto::TurnDispatchReceipt> receipt,
                      read_receipt(turn_id));
  if (!receipt) {
    result.reason = kReasonTurnUnknown;
    result.receipt.turn_id = turn_id;
    result.receipt.dispatch_digest = digest;
    result.receipt.state = runnerproto::kTurnDispatchNotFound;
    return result;
  }
  if (base::TrimSpace(receipt->dispatch_digest) != digest) {
    return base::Unexpected(ErrTurnDispatchDigestConflict());
  }
  // Stored before the outbox lookup, so a "replay_unavailable" answer still carries the turn's
  // real receipt.
  result.receipt = std::move(*receipt);

  std::shared_ptr<TurnOutbox> outbox = Find(turn_id);
  if (outbox == nullptr) {
    result.reason = kReasonReplayUnavailable;
    return result;
  }
  // Taken once, so the whole replay goes to one connection even if the current transport changes
  // midway.
  std::shared_ptr<base::RPCConn> conn = emitter.CurrentTransport();
  if (conn == nullptr) return base::Unexpected(base::ErrRPCConnClosed());
  TurnReplay replay = outbox->Attach(request.after_seq, [&](const Message& m) {
    return emitter.NotifyTurnMessage(conn, m, turn_id);
  });
  if (!replay.status) {
    // A replay that cannot start is an answer to the engine; other errors, such as a failed send,
    // fail the request.
    if (!base::Is(replay.status.error(), ErrTurnReplayUnavailable())) {
      return base::Unexpected(replay.status.error());
    }
    result.reason = kReasonReplayUnavailable;
    return result;
  }
  result.attached = true;
  result.replayed = replay.sent;
  return result;
}

}  // namespace kelvara::runner
