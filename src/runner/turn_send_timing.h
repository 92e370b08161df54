// The send timing of "turn/update": each event is stamped with its send
// time just before it is written, and the write durations are sampled for
// "runner/clock".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/jsonrpc.h"
#include "base/sync.h"
#include "base/time.h"
#include "runner/wall_clock.h"
#include "runnerproto/turn_event.h"

namespace kelvara::runner {

// What "runner/clock" reports: write durations in milliseconds since the
// last snapshot, the samples not kept, and the failed sends.
struct TurnSendSnapshot {
  std::vector<double> samples_ms;
  std::int64_t dropped = 0;
  std::int64_t failures = 0;
};

// One per Client (`turnTiming`). Notify sends an event; BeforeSend, the
// connection's on-send hook, stamps it under the connection's write lock.
// Thread-safe. pending_mu_ and mu_ are leaf locks, taken under the
// connection's write lock (BeforeSend) and never around a send.
class TurnSendTiming {
 public:
  static constexpr std::size_t kMaxSamples = 2048;

  explicit TurnSendTiming(WallClock clock = nullptr) : clock_(std::move(clock)) {}

  // Sends `event` as "turn/update" on `conn`, registered as the turn's
  // pending send meanwhile so that BeforeSend stamps it; samples the write
  // duration when it was stamped and counts a failed send. Returns the
  // send's error.
  base::Status Notify(base::RPCConn& conn, const runnerproto::TurnEvent& event);

  // The on-send hook: for a "turn/update" request with params whose turn
  // has a pending send with timing and a creation time, re-encodes the
  // event with "sent_at_unix_ms" = now and "queued_duration_ms" counted to
  // now. Every other message, and params that do not decode or re-encode,
  // pass unchanged.
  void BeforeSend(base::RPCRequest* req, base::RPCResponse* resp);

  // Keeps the duration in milliseconds, or counts it as dropped when
  // kMaxSamples are held.
  void RecordWrite(base::Duration d);

  // Returns the samples, dropped count and failures, and resets all three.
  TurnSendSnapshot Snapshot();

 private:
  struct PendingTurnSend {
    runnerproto::TurnEvent event;
    base::Time sent_at;  // guarded by pending_mu_; zero until stamped
  };

  const WallClock clock_;

  base::Mutex pending_mu_;
  std::map<std::string, std::shared_ptr<PendingTurnSend>> pending_ KV_GUARDED_BY(pending_mu_);

  base::Mutex mu_;
  std::vector<double> samples_ KV_GUARDED_BY(mu_);
  std::int64_t dropped_ KV_GUARDED_BY(mu_) = 0;
  std::int64_t failures_ KV_GUARDED_BY(mu_) = 0;
};

}  // namespace kelvara::runner
