// Ordered delivery of session snapshots and process states: producers
// reserve a place in their chat's lane and publish into it without ever
// waiting for the engine; one worker per connection sends what is released,
// each chat's messages in the order their places were reserved.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/task.h"
#include "runner/client_services.h"
#include "runner/runner_message.h"
#include "runner/snapshot_authority.h"

namespace kelvara::runner {

// Whether the message is a session snapshot or a process state.
bool IsACPSessionDeliveryMessage(const Message& message);
// The coalescing key: trimmed chat id, a NUL byte, "session-state" or
// "process-state"; empty for other messages.
std::string ACPSessionDeliveryKey(const Message& message);
// The trimmed chat id of the two delivered kinds; empty otherwise.
std::string ACPSessionDeliveryChatID(const Message& message);

// A place handed out by a delivery.
struct RunnerSessionEventReservation {
  std::string chat_id;
  std::uint64_t sequence = 0;
  bool overflow = false;
  std::uint64_t overflow_version = 0;
};

// A released or pending message with the turn it belongs to (for logs).
struct RunnerQueuedSessionMessage {
  Message message;
  std::string turn_id;
  std::string key;
};

// What a delivery works through, set by its owner. `send` is called only by
// the worker, `close_connection` only by the fail-closed task; both tasks
// run in `tasks`, which the owner waits for before the hooks' targets go.
struct SessionDeliveryHooks {
  std::function<void(const Message&, std::string_view turn_id)> send;
  std::function<base::Status()> close_connection;
  base::TaskGroup* tasks = nullptr;
};

// The delivery of one engine connection (`runnerSessionMessageDelivery`).
// Its lock is a leaf, never held while a message is sent, the connection
// closes or anyone waits. Thread-safe.
class RunnerSessionMessageDelivery {
 public:
  static constexpr std::size_t kQueueLimit = 128;
  static constexpr std::int64_t kLanePlaces = 128;

  // newRunnerSessionMessageDelivery: makes a delivery and starts its worker
  // in hooks.tasks.
  static std::shared_ptr<RunnerSessionMessageDelivery> Start(SessionDeliveryHooks hooks);

  // A place in the chat's lane; none once stopping.
  std::optional<RunnerSessionEventReservation> Reserve(std::string_view chat_id);
  // Publishes `messages` into a reserved place (an empty list only frees
  // it); dropped for a superseded overflow claim or once stopping.
  void Publish(const RunnerSessionEventReservation& reservation, std::vector<RunnerQueuedSessionMessage> messages);
  // Reserve and publish one message; false when no place was reserved.
  bool Enqueue(Message message, std::string turn_id, std::string key);
  // stopAndWait: stops once (queued messages are not sent; one being sent
  // is finished) and waits for the worker in every call.
  void StopAndWait();
  // Stops without waiting for the worker.
  void Stop();

  explicit RunnerSessionMessageDelivery(SessionDeliveryHooks hooks);

 private:
  struct Lane;  // runnerSessionDeliveryLane
  class Queue;

  void Run();
  std::optional<RunnerQueuedSessionMessage> Pop();
  // Puts one released message at the end of the queue; false on overflow.
  bool AppendLocked(RunnerQueuedSessionMessage message) KV_REQUIRES(mu_);
  void DiscardLocked() KV_REQUIRES(mu_);
  void FailClosedOnOverflowLocked() KV_REQUIRES(mu_);

  const SessionDeliveryHooks hooks_;
  base::Mutex mu_;
  base::CondVar wake_;
  std::unique_ptr<Queue> queue_ KV_GUARDED_BY(mu_);
  std::map<std::string, Lane, std::less<>> lanes_ KV_GUARDED_BY(mu_);
  bool stopping_ KV_GUARDED_BY(mu_) = false;
  bool stop_ KV_GUARDED_BY(mu_) = false;
  bool failed_ KV_GUARDED_BY(mu_) = false;
  base::Signal done_;
};

// A reserved place handed to the agent turn runner
// (`runnerCapturedSessionEvent`). The first of Publish and Discard takes
// effect; destroying the capture without either acts as Discard, so that a
// forgotten capture cannot hold its chat back.
class RunnerCapturedSessionEvent final : public ACPSessionEventCapture {
 public:
  RunnerCapturedSessionEvent(std::shared_ptr<RunnerSessionMessageDelivery> delivery,
                             RunnerSessionEventReservation reservation, RunnerSessionPublicationAuthority authority)
      : delivery_(std::move(delivery)), reservation_(std::move(reservation)), authority_(std::move(authority)) {}
  ~RunnerCapturedSessionEvent() override { Discard(); }

  // Snapshots stamped with the reservation's authority and process states
  // go out in their order; other messages are dropped.
  base::Status Publish(std::vector<Message> messages) override;
  void Discard() override;

 private:
  std::shared_ptr<RunnerSessionMessageDelivery> delivery_;
  const RunnerSessionEventReservation reservation_;
  const RunnerSessionPublicationAuthority authority_;
  std::atomic<bool> once_{false};
};

// The Client's session delivery: the current connection's delivery, made on
// first use, and whether delivery is closing for this connection. Its lock
// (sessionDeliveryMu) is a leaf, released before a delivery is entered.
// Destroying it stops the delivery and waits for every task it started.
// Thread-safe.
class SessionDelivery {
 public:
  // `authorities` must outlive this; the hooks' tasks are its own.
  SessionDelivery(const SnapshotAuthorities& authorities,
                  std::function<void(const Message&, std::string_view turn_id)> send,
                  std::function<base::Status()> close_connection);
  ~SessionDelivery();
  SessionDelivery(const SessionDelivery&) = delete;
  SessionDelivery& operator=(const SessionDelivery&) = delete;

  // enqueueSessionMessage: other kinds ignored; dropped silently while
  // closing; logged at debug level "runner client: ACP session state
  // dropped during shutdown" when the delivery refuses it.
  void Enqueue(const Message& message, std::string_view turn_id);
  // captureSessionEvent: none for a chat without an authority, while
  // closing, or when no place can be reserved.
  std::shared_ptr<ACPSessionEventCapture> Capture(std::string_view chat_id);
  // stopSessionMessageDelivery: from now until the next connection nothing
  // is delivered; waits for the worker.
  void Stop();
  // A new connection: forgets the previous delivery (stopping it, should it
  // still run) and opens delivery again.
  void Reset();

 private:
  // The current delivery, made when there is none; null while closing.
  std::shared_ptr<RunnerSessionMessageDelivery> Current();

  const SnapshotAuthorities& authorities_;
  base::TaskGroup tasks_;  // declared before the hooks that name it
  const SessionDeliveryHooks hooks_;
  base::Mutex mu_;  // sessionDeliveryMu
  std::shared_ptr<RunnerSessionMessageDelivery> delivery_ KV_GUARDED_BY(mu_);
  bool closing_ KV_GUARDED_BY(mu_) = false;
};

}  // namespace kelvara::runner
