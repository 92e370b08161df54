// The JSON-RPC 2.0 connection to one agent program over its standard
// streams: one compact JSON object per line in each direction.
//
// One read task reads the agent's output, routes each response to the call
// that waits for it and queues the agent's requests and notifications, in
// read order, for one consumer (the agent process's request loop). The
// read sequence numbers recorded with each message make the incoming
// barrier: a caller can wait until every message the agent sent before a
// response has been marked handled by that consumer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/wait_first.h"
#include "logging/logger.h"
#include "providers/acp/message.h"
#include "providers/acp/stream.h"

namespace kelvara::acp {

enum class DebugDirection { kStdin, kStdout };
std::string_view DebugDirectionText(DebugDirection d);  // "stdin" / "stdout"
using DebugCallback = std::function<void(DebugDirection, std::string_view redacted)>;

// "client stopped": what waiters get once the client is stopped.
const base::Error& ErrClientStopped();

using ResponseQueue = base::BoundedQueue<Response>;

// What Send hands back: the caller owns the pending entry of `id` and must
// RemovePending it when done with the response.
struct SentRequest {
  std::int64_t id = 0;
  std::shared_ptr<ResponseQueue> responses;
  std::int64_t send_seq = 0;
};

// Thread-safe: any number of tasks may send, call, notify and respond.
// Lock order: write_mu_ before debug_mu_ (a write looks the observer up
// under it); pending_mu_, handled_notify_mu_ and start_mu_ are leaves. No
// lock is held while waiting for a response or the barrier.
class Client {
 public:
  // Not reading yet (see Start). Capacities below 1 become 1000 (incoming)
  // and 10 (errors).
  static std::unique_ptr<Client> NewClientWithConfig(std::unique_ptr<OutputStream> stdin_stream,
                                                     std::unique_ptr<InputStream> stdout_stream,
                                                     logging::Logger logger, int incoming_capacity,
                                                     int error_capacity);
  // Stops and waits for the read task.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetDebugCallback(DebugCallback cb);
  void Start();
  // Ends the client: waiters wake ("client stopped", unless their response
  // is already queued), the output is closed, and the call returns once the
  // read task ended or after one second. Harmless twice.
  void Stop();

  // Writes a request; params are encoded JSON (nullopt: none).
  base::Result<SentRequest> Send(std::string_view method,
                                 std::optional<base::Result<std::string>> params);
  template <typename P>
  base::Result<SentRequest> SendWith(std::string_view method, const P& params) {
    return Send(method, base::Encode(params));
  }

  // Send, then the response's result; an error response is its RPCError.
  base::Result<base::RawJSON> Call(const base::Context& ctx, std::string_view method,
                                   std::optional<base::Result<std::string>> params);
  // Send, the response, then the incoming barrier for it; an error response
  // is its RPCError (after the barrier).
  base::Result<Response> CallResponseWithIncomingBarrier(
      const base::Context& ctx, std::string_view method,
      std::optional<base::Result<std::string>> params);
  // The response of a sent request: the client's stop gives "client
  // stopped" unless one is already queued; ctx's end gives its error.
  base::Result<Response> WaitForCallResponse(const base::Context& ctx, ResponseQueue& responses);

  base::Status Notify(std::string_view method, std::optional<base::Result<std::string>> params);
  // Answers an agent request, echoing its id. With an error no result is
  // written; without either, the result is {}.
  base::Status Respond(const std::optional<base::JsonValue>& id,
                       std::optional<base::Result<std::string>> result,
                       std::optional<RPCError> error);

  void RemovePending(std::int64_t id);
  // Owner signals of calls that were handed a response and still hold it.
  std::vector<std::shared_ptr<base::DoneSignal>> RoutedResponseOwners() const;

  void MarkIncomingHandled(std::int64_t seq);
  // Returns once every message up to `target` was marked handled; "client
  // stopped" or ctx's error when either ends first.
  base::Status WaitUntilIncomingHandled(const base::Context& ctx, std::int64_t target);

  // Read by the agent process: requests and notifications in read order,
  // terminal read conditions (ErrEOF() at end of stream), the read task's end.
  base::BoundedQueue<IncomingMessage>& Incoming() { return *incoming_; }
  base::BoundedQueue<base::Error>& Errors() { return *errors_; }
  const base::DoneSignal& ReadDone() const { return read_done_; }

  std::int64_t ActivePromptID() const { return active_prompt_id_.load(); }
  std::int64_t LastIncomingSeq() const { return last_incoming_seq_.load(); }
  std::int64_t HandledIncomingSeq() const { return handled_incoming_seq_.load(); }

 private:
  struct PendingEntry {
    std::shared_ptr<ResponseQueue> responses;
    bool response_routed = false;
    std::shared_ptr<base::DoneSignal> owner_done;
  };

  Client(std::unique_ptr<OutputStream> out, std::unique_ptr<InputStream> in,
         logging::Logger logger, std::size_t incoming_capacity, std::size_t error_capacity);

  base::Status WriteMessage(std::string_view method_or_empty, const std::string& json);
  template <typename M>
  base::Status Write(const M& message);
  void EmitDebug(DebugDirection d, std::string_view text);
  void ReadLoop();
  void Dispatch(IncomingMessage msg, std::int64_t seq);
  void RouteResponse(Response resp);

  std::atomic<std::int64_t> active_prompt_id_{0};
  std::unique_ptr<OutputStream> stdin_ KV_PT_GUARDED_BY(write_mu_);
  std::unique_ptr<InputStream> stdout_;  // the read task's, or Stop's before Start
  logging::Logger logger_;

  mutable base::SharedMutex debug_mu_;
  DebugCallback debug_callback_ KV_GUARDED_BY(debug_mu_);

  std::atomic<std::int64_t> next_id_{0};
  mutable base::SharedMutex pending_mu_;
  std::map<std::int64_t, PendingEntry> pending_ KV_GUARDED_BY(pending_mu_);

  std::unique_ptr<base::BoundedQueue<IncomingMessage>> incoming_;
  std::atomic<std::int64_t> last_incoming_seq_{0};
  std::atomic<std::int64_t> handled_incoming_seq_{0};
  base::Mutex handled_notify_mu_;
  std::shared_ptr<base::DoneSignal> handled_notify_ KV_GUARDED_BY(handled_notify_mu_);

  std::unique_ptr<base::BoundedQueue<base::Error>> errors_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::DoneSignal read_done_;
  base::Mutex write_mu_;
  bool output_closed_ KV_GUARDED_BY(write_mu_) = false;
  base::Mutex start_mu_;
  bool started_ KV_GUARDED_BY(start_mu_) = false;
  base::TaskGroup wg_;  // last: destroyed (waited for) first
};

}  // namespace kelvara::acp
