/*
 * Keeps the messages of one turn in a queue and passes them to a caller-supplied send function
 * while the outbox is attached. Recording numbers and times an event, queues the message, trims
 * the queue to the byte limit and only then sends, so a failed send leaves the entry for a later
 * replay. That failure also detaches the outbox; attaching again replays from a given sequence
 * number and then wakes the callbacks waiting on the attachment signal. Numbering, sending and
 * replaying run under one mutex, so live messages, replays and callback requests cannot
 * interleave.
 */
#include "runner/turn_outbox.h"

#include <optional>
#include <string>
#include <utility>

#include "runner/engine_link.h"
#include "runner/linked_context.h"

namespace kelvara::runner {
namespace {

// Wraps the sentinel as a cause, so base::Is still matches it while the text carries the detail.
base::Error ReplayUnavailable(const std::string& detail) {
  return base::Error::Wrapped(ErrTurnReplayUnavailable().Text() + ": " + detail,
                              {ErrTurnReplayUnavailable()});
}

bool IsOutputEvent(const runnerproto::TurnEvent& event) {
  return event.type == runnerproto::kEventToken || event.type == runnerproto::kEventThinking;
}

}  // namespace

const base::Error& ErrTurnReplayUnavailable() {
  static const base::Error err("turn replay unavailable");
  return err;
}

Message TurnOutboxEntry::Attempt(base::Time now) {
  auto* event = std::get_if<runnerproto::TurnEvent>(&message);
  if (event == nullptr) return message;
  // The count lives in the entry and goes up before the send, so a failed send counts too. The
  // stored event is left as recorded.
  ++attempts;
  runnerproto::TurnEvent copy = *event;
  runnerproto::TurnTiming timing = copy.timing.value_or(runnerproto::TurnTiming{});
  timing.delivery_attempt = attempts;
  timing.queued_duration_ms = DurationMillis(now.Sub(event->created_at));
  copy.timing = timing;
  return copy;
}

TurnOutbox::TurnOutbox(std::string turn_id, std::string digest, std::int64_t limit,
                       WallClock clock)
    : turn_id_(std::move(turn_id)),
      digest_(std::move(digest)),
      limit_(limit),
      clock_(std::move(clock)),
      attachment_ready_(std::make_shared<base::Signal>()) {
  // attached_ starts as true, so the signal must start fired to agree with it.
  attachment_ready_->Fire();
}

bool TurnOutbox::Record(Message message, const TurnSendFunc& send) {
  if (auto* event = std::get_if<runnerproto::TurnEvent>(&message)) {
    // Stamped before the lock is taken, so time spent waiting for mu_ counts as queued time.
    if (event->created_at.IsZero()) event->created_at = Now();
  }
  base::MutexLock lock(mu_);
  return RecordLocked(std::move(message), send).has_value();
}

base::Status TurnOutbox::RecordLocked(Message message, const TurnSendFunc& send) {
  // For an output event: when this call returns, whatever its outcome, the
  // output has settled.
  struct SettleOnReturn {
    TurnOutbox* outbox = nullptr;
    // Runs after the send but before the caller releases mu_, which the thread analysis cannot see
    // from here.
    ~SettleOnReturn() KV_NO_THREAD_SAFETY_ANALYSIS {
      if (outbox != nullptr) outbox->last_output_settled_at_ = outbox->Now();
    }
  } settle;

  std::int64_t seq = 0;
  if (auto* event = std::get_if<runnerproto::TurnEvent>(&message)) {
    if (event->created_at.IsZero()) event->created_at = Now();
    runnerproto::TurnTiming timing;
    timing.created_at_unix_ms = event->created_at.UnixMilli();
    if (IsOutputEvent(*event)) {
      if (!last_output_settled_at_.IsZero()) {
        // Output settled at 10 ms and the next created at 40 ms gives 30. A creation time before
        // the settling gives a negative gap, stored as 0.
        const double gap = DurationMillis(event->created_at.Sub(last_output_settled_at_));
        timing.provider_gap_ms = gap < 0 ? 0 : gap;
      }
      settle.outbox = this;
    } else {
      last_output_settled_at_ = base::Time();
    }
    event->timing = timing;
    seq = ++last_seq_;
    event->seq = seq;
  }

  base::Result<std::string> encoded = EncodeMessage(message);
  const std::int64_t size =
      encoded ? static_cast<std::int64_t>(encoded->size()) : kUnencodableMessageSize;
  entries_.push_back(TurnOutboxEntry{0, seq, size, std::move(message)});
  bytes_ += size;

  // With a limit of 100, a second 60-byte entry makes 120, so the first is dropped and 60 remain.
  // The newest entry stays even when it alone exceeds the limit, and the send below relies on
  // that.
  while (bytes_ > limit_ && entries_.size() > 1) {
    const TurnOutboxEntry& oldest = entries_.front();
    bytes_ -= oldest.size;
    evicted_ = true;
    if (oldest.seq > evicted_through_seq_) evicted_through_seq_ = oldest.seq;
    entries_.pop_front();
  }

  if (!attached_) return base::Unexpected(base::ErrRPCConnClosed());
  base::Status sent = send(entries_.back().Attempt(Now()));
  if (!sent) DetachLocked();
  return sent;
}

void TurnOutbox::Detach() {
  base::MutexLock lock(mu_);
  DetachLocked();
}

void TurnOutbox::DetachLocked() {
  // Replaced only on the change from attached to detached. A second detach must keep the signal,
  // or callbacks already waiting on the old one would miss the next attach.
  if (attached_) attachment_ready_ = std::make_shared<base::Signal>();
  attached_ = false;
}

// Returns the index in entries_ of the first entry to send; an index equal to the size means an
// empty replay.
base::Result<std::size_t> TurnOutbox::ReplayStartLocked(std::int64_t after_seq) const {
  if (after_seq == 0) {
    if (evicted_) {
      return base::Unexpected(
          ReplayUnavailable("the first retained event is no longer the turn's first"));
    }
    return 0;
  }
  if (after_seq > last_seq_) {
    return base::Unexpected(
        ReplayUnavailable("sequence " + std::to_string(after_seq) + " was never produced"));
  }
  if (evicted_) {
    if (after_seq < evicted_through_seq_) {
      return base::Unexpected(
          ReplayUnavailable("sequence " + std::to_string(after_seq) + " was evicted"));
    }
    // The event with this number is itself gone, so the search below would not find it.
    if (after_seq == evicted_through_seq_) return 0;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].seq == after_seq) return i + 1;
  }
  // Only a negative sequence gets here: the checks above keep every other
  // one retained.
  return base::Unexpected(
      ReplayUnavailable("sequence " + std::to_string(after_seq) + " was evicted"));
}

TurnReplay TurnOutbox::Attach(std::int64_t after_seq, const TurnSendFunc& send) {
  base::MutexLock lock(mu_);
  base::Result<std::size_t> start = ReplayStartLocked(after_seq);
  if (!start) return TurnReplay{0, base::Unexpected(start.error())};
  TurnReplay replay;
  for (std::size_t i = *start; i < entries_.size(); ++i) {
    base::Status sent = send(entries_[i].Attempt(Now()));
    if (!sent) {
      DetachLocked();
      replay.status = std::move(sent);
      return replay;
    }
    ++replay.sent;
  }
  if (!attached_) {
    attached_ = true;
    attachment_ready_->Fire();
  }
  return replay;
}

base::Result<base::RPCCall> TurnOutbox::DispatchCallback(
    const base::Context& caller_ctx, const base::Context& base_ctx,
    const base::Signal& disconnect, bool& boundary_emitted, const TurnSendFunc& send,
    const std::function<base::Result<base::RPCCall>()>& dispatch,
    std::chrono::nanoseconds limit) {
  // Fixed once, so an outbox that detaches again during the wait does not restart the limit.
  const auto deadline = base::CondVar::DeadlineAfter(limit);
  // Made on the first wait only: an attached outbox needs none.
  std::optional<LinkedContext> wait;
  for (;;) {
    std::shared_ptr<base::Signal> ready;
    mu_.Lock();
    if (attached_) break;
    ready = attachment_ready_;
    mu_.Unlock();

    if (!wait) wait.emplace(caller_ctx, deadline, &base_ctx, &disconnect);
    // A fired signal is no guarantee: the outbox may have detached again before mu_ is retaken, so
    // the loop checks attached_ once more.
    if (ready->Wait(wait->Ctx())) continue;
    if (auto err = caller_ctx.Err()) return base::Unexpected(*err);
    if (auto err = base_ctx.Err()) return base::Unexpected(*err);
    if (disconnect.Fired()) return base::Unexpected(base::ErrRPCConnClosed());
    return base::Unexpected(ErrRunnerConnectionLost());
  }
  // mu_ is held from here.
  if (!boundary_emitted) {
    // Set before the send, because a boundary whose send fails is still queued for replay and a
    // retry must not record another.
    boundary_emitted = true;
    runnerproto::TurnEvent boundary;
    boundary.turn_id = turn_id_;
    boundary.type = runnerproto::kEventResponseBoundary;
    base::Status sent = RecordLocked(std::move(boundary), send);
    if (!sent) {
      mu_.Unlock();
      return base::Unexpected(sent.error());
    }
  }
  // Runs with mu_ still held, so no other message of the turn can get between the boundary and the
  // request.
  base::Result<base::RPCCall> call = dispatch();
  mu_.Unlock();
  return call;
}

TurnOutboxState TurnOutbox::State() const {
  base::MutexLock lock(mu_);
  // Values are matched to fields by position, so they must follow the order declared in
  // TurnOutboxState.
  return TurnOutboxState{limit_, attached_, entries_.size(), bytes_,
                         evicted_, evicted_through_seq_, last_seq_};
}

}  // namespace kelvara::runner
