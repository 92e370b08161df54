/*
 * Sends session snapshots and process states in order for each chat, on one worker task. A caller
 * reserves a place in its chat's lane and later publishes a list for it, possibly empty; lists
 * move to a shared bounded queue strictly in the order of reservation, and the worker drains that
 * queue through the send hook. A place that is never published holds back the ones after it. If
 * the queue cannot take a message, the delivery discards everything and closes the connection. The
 * Client's side creates a delivery on first use, refuses new work once stopped, and accepts it
 * again after a reset.
 */
#include "runner/session_delivery.h"

#include <utility>

#include "base/unicode.h"
#include "logging/logger.h"

namespace kelvara::runner {

bool IsACPSessionDeliveryMessage(const Message& message) {
  return std::holds_alternative<runnerproto::ACPSessionStateSnapshot>(message) ||
         std::holds_alternative<runnerproto::ACPProcessState>(message);
}

std::string ACPSessionDeliveryChatID(const Message& message) {
  if (const auto* s = std::get_if<runnerproto::ACPSessionStateSnapshot>(&message)) {
    return std::string(base::TrimSpace(s->chat_id));
  }
  if (const auto* p = std::get_if<runnerproto::ACPProcessState>(&message)) {
    return std::string(base::TrimSpace(p->chat_id));
  }
  return "";
}

// The NUL keeps the chat id apart from the kind. Messages with equal keys are interchangeable when
// the queue is full, so a snapshot can never displace a process state.
std::string ACPSessionDeliveryKey(const Message& message) {
  if (!IsACPSessionDeliveryMessage(message)) return "";
  std::string key = ACPSessionDeliveryChatID(message);
  key.push_back('\0');
  key += std::holds_alternative<runnerproto::ACPSessionStateSnapshot>(message) ? "session-state" : "process-state";
  return key;
}

// ---- the delivery ----

struct RunnerSessionMessageDelivery::Lane {
  // Holds the last number given out. It is raised before use, so the first reservation is 1,
  // matching `next_publication`, and 0 is free to mean no place.
  std::uint64_t next_reservation = 0;
  std::uint64_t next_publication = 1;
  std::map<std::uint64_t, std::vector<RunnerQueuedSessionMessage>> pending;
  // Ordinary places reserved and not yet released. The shared overflow slot is not counted here.
  std::int64_t outstanding = 0;
  std::uint64_t overflow_sequence = 0;
  std::uint64_t overflow_version = 0;

  bool Idle() const { return outstanding == 0 && overflow_sequence == 0 && pending.empty(); }
};

// The released messages, oldest first: a ring with all its room made up
// front, so that publishing never allocates for it.
class RunnerSessionMessageDelivery::Queue {
 public:
  Queue() : slots_(kQueueLimit) {}
  std::size_t Size() const { return size_; }
  bool Full() const { return size_ == slots_.size(); }
  void Push(RunnerQueuedSessionMessage m) {
    // The index wraps, so with the head on the last slot and one message held, the next one goes
    // to slot 0. The caller must make sure there is room.
    slots_[(head_ + size_) % slots_.size()] = std::move(m);
    ++size_;
  }
  RunnerQueuedSessionMessage PopFront() {
    RunnerQueuedSessionMessage m = std::move(slots_[head_]);
    slots_[head_] = {};
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return m;
  }
  // Removes the newest message with `key`; false when none has it.
  bool RemoveNewest(std::string_view key) {
    for (std::size_t i = size_; i-- > 0;) {
      if (At(i).key != key) continue;
      // Closes the gap by moving the newer messages forward, which keeps their order: removing key
      // A from A1 B A2 C leaves A1 B C.
      for (std::size_t j = i; j + 1 < size_; ++j) At(j) = std::move(At(j + 1));
      At(size_ - 1) = {};
      --size_;
      return true;
    }
    return false;
  }
  void Clear() {
    for (auto& s : slots_) s = {};
    head_ = 0;
    size_ = 0;
  }

 private:
  RunnerQueuedSessionMessage& At(std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  std::vector<RunnerQueuedSessionMessage> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

RunnerSessionMessageDelivery::RunnerSessionMessageDelivery(SessionDeliveryHooks hooks)
    : hooks_(std::move(hooks)), queue_(std::make_unique<Queue>()) {}

std::shared_ptr<RunnerSessionMessageDelivery> RunnerSessionMessageDelivery::Start(SessionDeliveryHooks hooks) {
  auto d = std::make_shared<RunnerSessionMessageDelivery>(std::move(hooks));
  // The task holds a shared pointer to the delivery, so the object lives at least until Run
  // returns.
  d->hooks_.tasks->Go([d] { d->Run(); });
  return d;
}

std::optional<RunnerSessionEventReservation> RunnerSessionMessageDelivery::Reserve(std::string_view chat_id) {
  std::string chat(base::TrimSpace(chat_id));
  base::MutexLock lock(mu_);
  if (stopping_) return std::nullopt;
  Lane& lane = lanes_[chat];
  RunnerSessionEventReservation r{std::move(chat), 0, false, 0};
  // Once all ordinary places are taken, say 1 to N, the next caller gets N+1 with version 1, and
  // the one after it shares N+1 with version 2. While that slot is taken, new callers join it even
  // if ordinary places have come free.
  if (lane.overflow_sequence != 0) {
    // The newest claimant of the shared slot supersedes every earlier one.
    lane.pending.erase(lane.overflow_sequence);
    r.sequence = lane.overflow_sequence;
    r.overflow = true;
    r.overflow_version = ++lane.overflow_version;
  } else if (lane.outstanding < kLanePlaces) {
    ++lane.outstanding;
    r.sequence = ++lane.next_reservation;
  } else {
    lane.overflow_sequence = ++lane.next_reservation;
    r.sequence = lane.overflow_sequence;
    r.overflow = true;
    r.overflow_version = ++lane.overflow_version;
  }
  return r;
}

bool RunnerSessionMessageDelivery::AppendLocked(RunnerQueuedSessionMessage message) {
  // A full queue gives up its newest message with the same key, and the new one joins at the end.
  // With no such message this fails, and Publish then shuts the delivery down.
  if (queue_->Full() && !queue_->RemoveNewest(message.key)) return false;
  queue_->Push(std::move(message));
  return true;
}

void RunnerSessionMessageDelivery::DiscardLocked() {
  queue_->Clear();
  lanes_.clear();
}

void RunnerSessionMessageDelivery::Publish(const RunnerSessionEventReservation& reservation,
                                           std::vector<RunnerQueuedSessionMessage> messages) {
  if (reservation.sequence == 0) return;
  {
    base::MutexLock lock(mu_);
    if (stopping_) return;
    auto lane_it = lanes_.find(reservation.chat_id);
    if (lane_it == lanes_.end()) return;
    Lane& lane = lane_it->second;
    // An overflow place belongs to its latest claimant. An earlier one is dropped quietly, since
    // the later one will publish under the same number.
    if (reservation.overflow &&
        (reservation.sequence != lane.overflow_sequence || reservation.overflow_version != lane.overflow_version)) {
      return;
    }
    lane.pending[reservation.sequence] = std::move(messages);
    // Releases every list that is next in line. With 1, 2 and 3 reserved, publishing 2 and 3
    // releases nothing, and publishing 1 then releases all three. An empty list still moves the
    // count on.
    for (auto it = lane.pending.find(lane.next_publication); it != lane.pending.end();
         it = lane.pending.find(lane.next_publication)) {
      std::uint64_t released = it->first;
      std::vector<RunnerQueuedSessionMessage> list = std::move(it->second);
      lane.pending.erase(it);
      ++lane.next_publication;
      if (released == lane.overflow_sequence) {
        lane.overflow_sequence = 0;
        lane.overflow_version = 0;
      } else if (lane.outstanding > 0) {
        --lane.outstanding;
      }
      for (auto& m : list) {
        if (AppendLocked(std::move(m))) continue;
        stopping_ = true;
        DiscardLocked();
        FailClosedOnOverflowLocked();
        // DiscardLocked has destroyed the lane that `lane` and `lane_it` refer to, so neither may
        // be used after this point.
        return;
      }
    }
    if (lane.Idle()) lanes_.erase(lane_it);
  }
  wake_.Signal();
}

void RunnerSessionMessageDelivery::FailClosedOnOverflowLocked() {
  if (failed_) return;
  failed_ = true;
  // Started under the lock so that a Stop, which takes it, cannot let the
  // owner stop waiting for its tasks before this one is counted.
  hooks_.tasks->Go([close = hooks_.close_connection] {
    logging::Default().Error("runner client: ACP session delivery saturated; closing Runner connection fail closed");
    base::Status st = close ? close() : base::Ok();
    if (!st) {
      logging::Default().Debug("runner client: fail-closed ACP session delivery disconnect", {{"error", st.error()}});
    }
  });
}

// True means only that a place was reserved. The message may still wait behind an open reservation
// of the same chat or be discarded by a shutdown.
bool RunnerSessionMessageDelivery::Enqueue(Message message, std::string turn_id, std::string key) {
  auto r = Reserve(ACPSessionDeliveryChatID(message));
  if (!r) return false;
  std::vector<RunnerQueuedSessionMessage> list;
  list.push_back({std::move(message), std::move(turn_id), std::move(key)});
  Publish(*r, std::move(list));
  return true;
}

std::optional<RunnerQueuedSessionMessage> RunnerSessionMessageDelivery::Pop() {
  base::MutexLock lock(mu_);
  wake_.Wait(mu_, [this]() KV_REQUIRES(mu_) { return stop_ || queue_->Size() > 0; });
  // Stopping wins over messages still queued. `stopping_` alone, as set on overflow, does not end
  // the worker; it waits until Stop is called.
  if (stop_) return std::nullopt;
  return queue_->PopFront();
}

void RunnerSessionMessageDelivery::Run() {
  while (auto next = Pop()) {
    if (hooks_.send) hooks_.send(next->message, next->turn_id);
  }
  // Fires only after the last send has returned, so StopAndWait must not be called from within the
  // send hook, where it would wait for itself.
  done_.Fire();
}

void RunnerSessionMessageDelivery::Stop() {
  {
    base::MutexLock lock(mu_);
    // Tests `stop_` and not `stopping_`, so a delivery that already failed on overflow still gets
    // its worker released.
    if (stop_) return;
    stopping_ = true;
    stop_ = true;
    DiscardLocked();
  }
  wake_.SignalAll();
}

void RunnerSessionMessageDelivery::StopAndWait() {
  Stop();
  done_.Wait();
}

// ---- captures ----

base::Status RunnerCapturedSessionEvent::Publish(std::vector<Message> messages) {
  // The flag is shared with Discard, so whichever comes first uses up the reservation and later
  // calls have no effect.
  if (once_.exchange(true)) return base::Ok();
  std::vector<RunnerQueuedSessionMessage> list;
  list.reserve(messages.size());
  for (Message& m : messages) {
    if (auto* s = std::get_if<runnerproto::ACPSessionStateSnapshot>(&m)) {
      *s = StampSnapshotResponseAuthority(authority_.operation, std::move(*s), authority_);
    } else if (!std::holds_alternative<runnerproto::ACPProcessState>(m)) {
      continue;
    }
    std::string key = ACPSessionDeliveryKey(m);
    list.push_back({std::move(m), "", std::move(key)});
  }
  delivery_->Publish(reservation_, std::move(list));
  return base::Ok();
}

void RunnerCapturedSessionEvent::Discard() {
  if (once_.exchange(true)) return;
  // An empty list gives the place back, so that later events of the chat are no longer held up
  // behind it.
  delivery_->Publish(reservation_, {});
}

// ---- the Client's delivery ----

SessionDelivery::SessionDelivery(const SnapshotAuthorities& authorities,
                                 std::function<void(const Message&, std::string_view)> send,
                                 std::function<base::Status()> close_connection)
    : authorities_(authorities), hooks_{std::move(send), std::move(close_connection), &tasks_} {}

SessionDelivery::~SessionDelivery() {
  // Ends the worker first, then waits for the remaining tasks, which may include the one closing
  // the connection.
  Stop();
  tasks_.Wait();
}

std::shared_ptr<RunnerSessionMessageDelivery> SessionDelivery::Current() {
  base::MutexLock lock(mu_);
  if (closing_) return nullptr;
  // Made under the lock: a Stop that follows then sees it.
  if (!delivery_) delivery_ = RunnerSessionMessageDelivery::Start(hooks_);
  return delivery_;
}

void SessionDelivery::Enqueue(const Message& message, std::string_view turn_id) {
  if (!IsACPSessionDeliveryMessage(message)) return;
  auto delivery = Current();
  if (!delivery) return;
  if (!delivery->Enqueue(message, std::string(turn_id), ACPSessionDeliveryKey(message))) {
    logging::Default().Debug("runner client: ACP session state dropped during shutdown", {{"turn_id", turn_id}});
  }
}

std::shared_ptr<ACPSessionEventCapture> SessionDelivery::Capture(std::string_view chat_id) {
  // Looked up before a place is reserved, so a chat without an authority never leaves an
  // unpublished place blocking its lane.
  auto authority = authorities_.ForChat(chat_id);
  if (!authority) return nullptr;
  auto delivery = Current();
  if (!delivery) return nullptr;
  auto reservation = delivery->Reserve(chat_id);
  if (!reservation) return nullptr;
  return std::make_shared<RunnerCapturedSessionEvent>(std::move(delivery), std::move(*reservation),
                                                      std::move(*authority));
}

void SessionDelivery::Stop() {
  std::shared_ptr<RunnerSessionMessageDelivery> delivery;
  {
    base::MutexLock lock(mu_);
    closing_ = true;
    delivery = delivery_;
  }
  // Waits outside the lock, so that a concurrent Current() can return null at once.
  if (delivery) delivery->StopAndWait();
}

void SessionDelivery::Reset() {
  std::shared_ptr<RunnerSessionMessageDelivery> previous;
  {
    base::MutexLock lock(mu_);
    previous = std::move(delivery_);
    delivery_ = nullptr;
    closing_ = false;
  }
  // Normally stopped by the previous clean-up already; one made before the
  // first connection must not keep its worker.
  if (previous) previous->Stop();
}

}  // namespace kelvara::runner
