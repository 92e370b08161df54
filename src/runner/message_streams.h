// The two stream layers under the engine link's JSON-RPC connection: the
// sized compression stream, one JSON-RPC object per WebSocket text message
// with only large messages compressed, and the observing stream above it,
// which limits every write in time and remembers why the transport ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/jsonrpc.h"
#include "base/sync.h"
#include "platform/websocket_client.h"

namespace kelvara::runner {

// The WebSocket connection as the sized compression stream uses it.
// Abstract so that tests can stand in for the network.
class MessageConn {
 public:
  virtual ~MessageConn() = default;
  virtual base::Status Close() = 0;
  // Compression on or off for the next message.
  virtual void EnableWriteCompression(bool enable) = 0;
  // The JSON text of the next message. The end of the connection is a
  // platform::WebSocketCloseError (1006 "unexpected EOF" for an abrupt
  // end) or another read error.
  virtual base::Result<std::string> ReadJSON() = 0;
  virtual base::Status WriteMessage(platform::WebSocketMessageType type, std::string_view data) = 0;
  // Queues a text message compressed or not, behind those queued before it,
  // and tells `done` (when set) its outcome. By default it is written at
  // once.
  virtual void QueueText(std::string data, bool compress, base::ObjectStream::WriteDone done) {
    EnableWriteCompression(compress);
    base::Status st = WriteMessage(platform::WebSocketMessageType::kText, data);
    if (done) done(st);
  }
  // The JSON text of each message that arrives while ReadJSON waits goes to
  // `take` first (see base::ObjectStream::SetReceiveHook). By default
  // nothing is offered.
  virtual void SetReceiveHook(base::ObjectStream::ReceiveHook take) { (void)take; }
};

// A MessageConn over an open WebSocket connection.
std::unique_ptr<MessageConn> NewWebSocketMessageConn(std::shared_ptr<platform::WebSocketConn> conn);

// Messages of this many bytes or more are compressed, smaller ones not.
inline constexpr std::size_t kCompressionThreshold = 1024;

// sizedCompressionStream: each object is one text message, compressed
// exactly when it has kCompressionThreshold bytes or more, never split and
// never followed by a newline. Reads turn an abrupt end (close 1006 with
// the text "unexpected EOF") into base::ErrUnexpectedEOF() itself.
class SizedCompressionStream : public base::ObjectStream {
 public:
  explicit SizedCompressionStream(std::unique_ptr<MessageConn> conn) : conn_(std::move(conn)) {}
  base::Status WriteObject(std::string_view json) override;
  void QueueObject(std::string json, WriteDone done) override;
  base::Result<std::string> ReadObject() override;
  base::Status Close() override;
  void SetReceiveHook(ReceiveHook take) override;

 private:
  std::unique_ptr<MessageConn> conn_;
};

// Sets the time limit of the next write on the WebSocket (zero clears it).
// The limit runs from the moment the message goes to the network.
using SetWriteDeadlineFunc = std::function<base::Status(std::chrono::nanoseconds timeout)>;

// How a transport ended, as the observing stream saw it.
struct TransportEnd {
  std::optional<base::Error> cause;  // the first read or write failure
  bool closed_by_runner = false;     // the runner closed before any failure
  int close_code = 0;                // the cause's WebSocket close code, else 0
  std::chrono::nanoseconds transport_age{};
  std::chrono::nanoseconds last_write_age{};
};

// runnerRPCObjectStream: puts a time limit on every write (with a limit
// and a deadline function; zero or none means no limit) and observes every
// read and write. Writes come one at a time (the JSON-RPC connection
// serialises them); End may run while a late read is still failing.
class RunnerRPCObjectStream : public base::ObjectStream {
 public:
  using Clock = std::chrono::steady_clock;

  RunnerRPCObjectStream(std::unique_ptr<base::ObjectStream> inner,
                        SetWriteDeadlineFunc set_write_deadline,
                        std::chrono::nanoseconds write_timeout, Clock::time_point opened = Clock::now());

  base::Status WriteObject(std::string_view json) override;
  // Queues with the limit set for this object (and left set); the
  // observation is made when its outcome is known, whether or not anyone
  // waits for it.
  void QueueObject(std::string json, WriteDone done) override;
  base::Result<std::string> ReadObject() override;
  // Objects the hook takes are successful reads, which change nothing here.
  void SetReceiveHook(ReceiveHook take) override;
  // Marks the stream closed by the runner when no failure was seen yet,
  // then closes the inner stream and returns its result.
  base::Status Close() override;

  // The observation at `now`; thread-safe.
  TransportEnd End(Clock::time_point now) const;

 private:
  // What the stream saw; shared with the callbacks of queued writes, which
  // may run after the stream is gone.
  struct Seen {
    explicit Seen(Clock::time_point opened) : opened_at(opened), last_write_at(opened) {}
    void Observe(const base::Status& st, bool is_write);

    mutable base::Mutex mu;  // guards the three fields below
    const Clock::time_point opened_at;
    Clock::time_point last_write_at KV_GUARDED_BY(mu);
    std::optional<base::Error> cause KV_GUARDED_BY(mu);
    bool closed_by_runner KV_GUARDED_BY(mu) = false;
  };

  const std::unique_ptr<base::ObjectStream> inner_;
  const SetWriteDeadlineFunc set_write_deadline_;
  const std::chrono::nanoseconds write_timeout_;
  const std::shared_ptr<Seen> seen_;
};

}  // namespace kelvara::runner
