// The turn outbox: an in-memory, byte-bounded log of every message of one
// admitted turn, sent at once while attached to a transport and replayed
// after a reconnect; callbacks that belong inside the turn's stream are
// written through it so that they keep their place among its messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonrpc.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "runner/runner_message.h"
#include "runner/wall_clock.h"

namespace kelvara::runner {

// The bound of an outbox when the Client sets none: 16 MiB.
inline constexpr std::int64_t kDefaultTurnOutboxLimit = 16 * 1024 * 1024;
// How long a routed callback waits for its turn's outbox to be attached.
inline constexpr std::chrono::seconds kOutboxAttachWaitLimit{300};
// The size counted for a message that cannot be encoded.
inline constexpr std::int64_t kUnencodableMessageSize = 1024;

// "turn replay unavailable": wrapped by every refusal to replay from a
// sequence number. Compare with base::Is.
const base::Error& ErrTurnReplayUnavailable();

// Sends one message of the turn; returns the send's error.
using TurnSendFunc = std::function<base::Status(const Message&)>;

// One recorded message: its sequence number (0 for anything but a
// TurnEvent), the size of its JSON encoding and the sends it was handed to.
struct TurnOutboxEntry {
  std::int64_t attempts = 0;
  std::int64_t seq = 0;
  std::int64_t size = 0;
  Message message;

  // The message for the next send: a TurnEvent counts the attempt and gets
  // a copy of its timing with "delivery_attempt" = attempts and
  // "queued_duration_ms" = the time since its creation at `now`; any other
  // message is returned unchanged.
  Message Attempt(base::Time now);
};

// How a replay ended: the entries sent, and the error that stopped it.
struct TurnReplay {
  std::int64_t sent = 0;
  base::Status status;
};

// A view of an outbox's state, for tests and diagnostics.
struct TurnOutboxState {
  std::int64_t limit = 0;
  bool attached = false;
  std::size_t entries = 0;
  std::int64_t bytes = 0;
  bool evicted = false;
  std::int64_t evicted_through_seq = 0;
  std::int64_t last_seq = 0;
};

// One outbox per admitted turn. Opened attached. Thread-safe: mu_ guards
// everything and is held across recording and sending, across a whole
// replay and across the writing of a routed callback, which keeps a turn's
// messages, replays and callbacks in one order on the wire. Sends under it
// take the connection's write lock and the send timing's locks only; mu_
// is never held together with the outbox registry's lock, the Client's
// turn lock or the work admission lock.
class TurnOutbox {
 public:
  TurnOutbox(std::string turn_id, std::string digest, std::int64_t limit,
             WallClock clock = nullptr);
  TurnOutbox(const TurnOutbox&) = delete;
  TurnOutbox& operator=(const TurnOutbox&) = delete;

  const std::string& TurnID() const { return turn_id_; }
  const std::string& Digest() const { return digest_; }

  // Records `message` and, while attached, sends it with `send`. A
  // TurnEvent is stamped with its creation time (when unset), a fresh
  // timing and the next sequence number. The oldest entries are dropped
  // while the bound is exceeded and more than one is held. A failed send
  // detaches the outbox; the entry stays for replay. Returns true when the
  // message was sent without error.
  bool Record(Message message, const TurnSendFunc& send);

  // Stops sending at once; a no-op when already detached.
  void Detach();

  // Sends again every entry after `after_seq` and attaches. Fails, changing
  // nothing, with an error wrapping ErrTurnReplayUnavailable() when the
  // replay cannot start there; a failed send detaches and stops the replay,
  // with `sent` the entries sent before it.
  TurnReplay Attach(std::int64_t after_seq, const TurnSendFunc& send);

  // For a callback that belongs inside the turn's stream: waits until the
  // outbox is attached (at most `limit`), then, holding the lock, records
  // and sends the turn's "response_boundary" event unless
  // `boundary_emitted` is already true (setting it), and calls `dispatch`
  // to write the request, returning its waiter. Fails with
  // ErrRunnerConnectionLost() when the limit passes, with the caller's or
  // the base context's error when either ends, with the connection-closed
  // error when `disconnect` fires, or with the boundary's send error (the
  // request is then not written). The response is awaited by the caller,
  // without the lock.
  base::Result<base::RPCCall> DispatchCallback(
      const base::Context& caller_ctx, const base::Context& base_ctx,
      const base::Signal& disconnect, bool& boundary_emitted, const TurnSendFunc& send,
      const std::function<base::Result<base::RPCCall>()>& dispatch,
      std::chrono::nanoseconds limit = kOutboxAttachWaitLimit);

  TurnOutboxState State() const;

 private:
  base::Status RecordLocked(Message message, const TurnSendFunc& send) KV_REQUIRES(mu_);
  base::Result<std::size_t> ReplayStartLocked(std::int64_t after_seq) const KV_REQUIRES(mu_);
  void DetachLocked() KV_REQUIRES(mu_);
  base::Time Now() const { return ReadClock(clock_); }

  const std::string turn_id_;
  const std::string digest_;
  const std::int64_t limit_;
  const WallClock clock_;

  mutable base::Mutex mu_;
  std::deque<TurnOutboxEntry> entries_ KV_GUARDED_BY(mu_);  // oldest first
  std::int64_t bytes_ KV_GUARDED_BY(mu_) = 0;
  bool attached_ KV_GUARDED_BY(mu_) = true;
  // Fired while attached; a new unfired one on each detach.
  std::shared_ptr<base::Signal> attachment_ready_ KV_GUARDED_BY(mu_);
  bool evicted_ KV_GUARDED_BY(mu_) = false;
  std::int64_t evicted_through_seq_ KV_GUARDED_BY(mu_) = 0;
  std::int64_t last_seq_ KV_GUARDED_BY(mu_) = 0;
  // When recording (and sending) the last "token" or "thinking" event
  // ended; zero when the last TurnEvent was of another type.
  base::Time last_output_settled_at_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::runner
