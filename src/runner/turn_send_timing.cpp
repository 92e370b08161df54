/*
 * Sends turn events and measures how long each stamped write took. Notify parks the event in
 * pending_ under its turn id and then sends it. During the send BeforeSend finds that entry by the
 * decoded turn id, puts the send time into the params and leaves it in sent_at, which Notify reads
 * back afterwards to take a sample.
 */
#include "runner/turn_send_timing.h"

#include <utility>

#include "base/json.h"

namespace kelvara::runner {
namespace {

constexpr std::string_view kMethodTurnUpdate = "turn/update";

// The one key the hook reads of a "turn/update".
struct TurnUpdateKey {
  std::string turn_id;

  static constexpr auto JsonFields() {
    using T = TurnUpdateKey;
    return base::JsonRecord("runner.turnUpdateKey", base::JsonField("turn_id", &T::turn_id));
  }
};

}  // namespace

base::Status TurnSendTiming::Notify(base::RPCConn& conn, const runnerproto::TurnEvent& event) {
  auto pending = std::make_shared<PendingTurnSend>();
  pending->event = event;
  {
    // The entry has to exist before conn.Notify, and the lock must be released by then, because
    // BeforeSend takes the same mutex during the send.
    base::MutexLock lock(pending_mu_);
    pending_[event.turn_id] = pending;
  }
  base::Status st;
  if (base::Result<std::string> text = base::Encode(event); text) {
    st = conn.Notify(kMethodTurnUpdate, base::RawJSON(std::move(*text)));
  } else {
    st = base::Unexpected(text.error());
  }
  base::Time sent_at;
  {
    base::MutexLock lock(pending_mu_);
    sent_at = pending->sent_at;
  }
  // Sampling and failure counting are independent: a send that was stamped and then failed adds to
  // both.
  if (!sent_at.IsZero()) RecordWrite(ReadClock(clock_).Sub(sent_at));
  if (!st) {
    base::MutexLock lock(mu_);
    ++failures_;
  }
  {
    // Only this send's entry: an untracked concurrent send of the same
    // turn may have replaced it.
    base::MutexLock lock(pending_mu_);
    auto it = pending_.find(event.turn_id);
    if (it != pending_.end() && it->second == pending) pending_.erase(it);
  }
  return st;
}

void TurnSendTiming::BeforeSend(base::RPCRequest* req, base::RPCResponse* /*resp*/) {
  if (req == nullptr || req->method != kMethodTurnUpdate || req->params.empty()) return;
  base::Result<TurnUpdateKey> key = base::Decode<TurnUpdateKey>(req->params.text);
  if (!key) return;
  std::shared_ptr<PendingTurnSend> pending;
  {
    base::MutexLock lock(pending_mu_);
    auto it = pending_.find(key->turn_id);
    if (it == pending_.end()) return;
    // The shared pointer keeps the entry alive if Notify erases it; its event is not changed after
    // registration, so it is read without the lock.
    pending = it->second;
  }
  const runnerproto::TurnEvent& recorded = pending->event;
  if (!recorded.timing || recorded.created_at.IsZero()) return;
  const base::Time now = ReadClock(clock_);
  runnerproto::TurnEvent stamped = recorded;
  stamped.timing->sent_at_unix_ms = now.UnixMilli();
  stamped.timing->queued_duration_ms = DurationMillis(now.Sub(recorded.created_at));
  base::Result<std::string> text = base::Encode(stamped);
  if (!text) return;
  req->params = base::RawJSON(std::move(*text));
  base::MutexLock lock(pending_mu_);
  // Set only after re-encoding succeeded, so an event that leaves unstamped yields no sample.
  pending->sent_at = now;
}

void TurnSendTiming::RecordWrite(base::Duration d) {
  base::MutexLock lock(mu_);
  if (samples_.size() >= kMaxSamples) {
    ++dropped_;
    return;
  }
  samples_.push_back(DurationMillis(d));
}

TurnSendSnapshot TurnSendTiming::Snapshot() {
  base::MutexLock lock(mu_);
  TurnSendSnapshot snap{std::move(samples_), dropped_, failures_};
  samples_.clear();
  dropped_ = 0;
  failures_ = 0;
  return snap;
}

}  // namespace kelvara::runner
