// The Client's registry of turn outboxes, with the delivery of a turn's
// messages into them and the engine's "turn/attach".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "runner/message_emitter.h"
#include "runner/runner_message.h"
#include "runner/turn_outbox.h"
#include "runner/wall_clock.h"
#include "runnerproto/turn_receipt.h"
#include "runnerproto/turn_status.h"

namespace kelvara::runner {

// Reads a turn's receipt for "turn/attach": the Client takes its turn
// lock, makes sure the journals exist and reads the receipt journal.
using TurnReceiptReader = std::function<base::Result<std::optional<runnerproto::TurnDispatchReceipt>>(
    std::string_view turn_id)>;

// The outboxes of admitted turns by turn id (`outboxMu`, `outboxes`,
// `turnOutboxLimit`). Thread-safe. mu_ guards only the map and is never
// held while an outbox's own lock is taken.
class TurnOutboxes {
 public:
  // `limit` bounds every new outbox; 0 or less means
  // kDefaultTurnOutboxLimit.
  explicit TurnOutboxes(std::int64_t limit = 0, WallClock clock = nullptr);
  // The limit of outboxes opened from now on (0 or less: the default).
  void SetLimit(std::int64_t limit);

  // openTurnOutbox: a new, empty, attached outbox for the turn, replacing
  // any held under the id. Called by turn admission under the work
  // admission lock and the Client's turn lock.
  void Open(std::string_view turn_id, std::string_view digest);
  // turnOutbox: the turn's outbox, or nullptr.
  std::shared_ptr<TurnOutbox> Find(std::string_view turn_id) const;
  // retireTurnOutbox: forgets the turn's outbox; a holder keeps using it.
  void Retire(std::string_view turn_id);
  // detachTurnOutboxes: detaches every outbox (after a transport ended).
  void DetachAll();

  // deliverTurnMessage: records the message in the turn's outbox, sent on
  // the transport current at the time of sending; without an outbox,
  // emitter.EmitMessage.
  void Deliver(MessageEmitter& emitter, std::string_view turn_id, Message message);

  // attachTurn, the "turn/attach" request: validates the request, reads
  // the receipt of the trimmed turn id and, for a known turn with this
  // digest, replays the outbox after "after_seq" on the current transport
  // and attaches it. An unknown turn answers reason "turn_unknown" with a
  // "not_found" receipt; no outbox, or a replay that cannot start there,
  // answers reason "replay_unavailable". Fails with the request's
  // validation error, the reader's error, ErrTurnDispatchDigestConflict(),
  // the connection-closed error when there is no transport, or a failed
  // send of the replay.
  base::Result<runnerproto::TurnAttachResult> AttachTurn(
      MessageEmitter& emitter, const runnerproto::TurnAttachRequest& request,
      const TurnReceiptReader& read_receipt);

 private:
  std::int64_t limit_ KV_GUARDED_BY(mu_);
  const WallClock clock_;
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<TurnOutbox>, std::less<>> outboxes_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::runner
