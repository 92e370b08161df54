// A JSON-RPC 2.0 connection over any stream of whole messages (WebSocket
// text messages, lines of standard streams).
//
// One read loop per connection, on a thread of its own, reads a message,
// routes a response to the call that waits for it, or hands a request or
// notification to the handler, and reads the next message only after the
// handler has returned: incoming messages are handled in arrival order.
// Requests the answers-inline option picks may instead be handled on the
// stream's receiving thread while the read loop waits, which keeps that
// order. Any number of threads may call, notify and reply at once; one
// writer lock serialises the messages, and under it the on-send hook runs
// immediately before each message is encoded and queued for writing; the
// caller waits for the write outside the lock, or not at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"

namespace kelvara::base {

// A request id: an unsigned 64-bit number or a string; the number 7 and
// the string "7" are different ids.
class RPCID {
 public:
  RPCID() = default;
  static RPCID Number(std::uint64_t n) {
    RPCID id;
    id.num_ = n;
    return id;
  }
  static RPCID String(std::string s) {
    RPCID id;
    id.is_string_ = true;
    id.str_ = std::move(s);
    return id;
  }
  bool IsString() const { return is_string_; }
  std::uint64_t Num() const { return num_; }
  const std::string& Str() const { return str_; }
  // "42", or the string quoted as Go's %q prints it.
  std::string Text() const;

  bool operator==(const RPCID&) const = default;
  bool operator<(const RPCID& o) const {
    if (is_string_ != o.is_string_) return !is_string_;
    return is_string_ ? str_ < o.str_ : num_ < o.num_;
  }

 private:
  bool is_string_ = false;
  std::uint64_t num_ = 0;
  std::string str_;
};

// Written as a JSON number or string; read from a string or from an
// integer literal in the unsigned 64-bit range. Any other number (negative,
// fractional, with an exponent) is an invalid id, so its message is
// malformed rather than answered under a different id.
template <>
struct JsonCodec<RPCID> {
  static constexpr std::string_view kGoName = "jsonrpc2.ID";
  static Status Write(JsonWriter& w, const RPCID& id);
  static Status Read(JsonNodeRef v, RPCID& out);
};

// A JSON-RPC error object. As the detail of an Error it is a JSON-RPC error
// that passes through the layers with its own code, message and data.
struct RPCErrorObject {
  std::int64_t code = 0;
  std::string message;
  RawJSON data;  // empty: no data

  static constexpr auto JsonFields() {
    using T = RPCErrorObject;
    return JsonRecord("jsonrpc2.Error", JsonField("code", &T::code),
                      JsonField("message", &T::message),
                      JsonField("data", &T::data, kOmitEmpty));
  }
  bool operator==(const RPCErrorObject&) const = default;
};

// The error whose detail is `obj`: "jsonrpc2: code -32603 message: boom".
Error MakeRPCError(RPCErrorObject obj);

// The standard codes.
inline constexpr std::int64_t kRPCParseError = -32700;
inline constexpr std::int64_t kRPCInvalidRequest = -32600;
inline constexpr std::int64_t kRPCMethodNotFound = -32601;
inline constexpr std::int64_t kRPCInvalidParams = -32602;
inline constexpr std::int64_t kRPCInternalError = -32603;

// "jsonrpc2: connection is closed": what calls, notifications and replies
// fail with once the connection is closed or its read loop has ended, and
// what a waiting call gets when that happens.
const Error& ErrRPCConnClosed();

// An incoming or outgoing request; a notification when `id` is absent.
struct RPCRequest {
  std::string method;
  RawJSON params;  // empty: no params
  std::optional<RPCID> id;
  // Position among the messages read (1 for the first); 0 when outgoing.
  std::int64_t read_seq = 0;
  bool IsNotification() const { return !id.has_value(); }
};

// An incoming or outgoing response: a result or an error.
struct RPCResponse {
  std::optional<RPCID> id;  // absent only for an incoming null id
  RawJSON result;           // empty with an error; "null" for a null result
  std::optional<RPCErrorObject> error;
  std::int64_t read_seq = 0;
  // read_seq of the last request or notification read before this
  // response (0 when none): everything a caller must see handled before
  // acting on the response.
  std::int64_t prev_request_seq = 0;
};

// What the connection reads from and writes to: whole JSON messages.
// WriteObject and QueueObject are called by one thread at a time (the
// connection holds its writer lock), ReadObject only by the read loop; Close
// may be called from any thread at any time and must wake a blocked
// ReadObject.
class ObjectStream {
 public:
  // Learns the outcome of one queued write, once, on any thread; it must
  // not block.
  using WriteDone = std::function<void(const Status& st)>;
  // Takes an object as it arrives (see SetReceiveHook); true when taken.
  using ReceiveHook = std::function<bool(std::string& json)>;

  virtual ~ObjectStream() = default;
  virtual Status WriteObject(std::string_view json) = 0;
  // Queues `json` behind the objects queued before it and tells `done`
  // (when set) the outcome of its write; the connection calls it under its
  // writer lock, so writers do not wait for each other's round trips. By
  // default the object is written at once.
  virtual void QueueObject(std::string json, WriteDone done) {
    Status st = WriteObject(json);
    if (done) done(st);
  }
  virtual Result<std::string> ReadObject() = 0;
  virtual Status Close() = 0;
  // Offers each object that arrives while ReadObject waits with nothing
  // read ahead to `take`, on the thread that receives it; one it takes is
  // never returned by ReadObject. Set once, before the first ReadObject.
  // By default nothing is offered.
  virtual void SetReceiveHook(ReceiveHook take) { (void)take; }
};

class RPCConn;

// Called on the read loop for each incoming request and notification (or
// on the receiving thread for a request answers_inline picks), with the
// context the connection was started with. The next message is handled
// after it returns. It may call, notify and reply on `conn`.
using RPCHandler = std::function<void(const Context& ctx, RPCConn& conn, const RPCRequest& req)>;

struct RPCConnOptions {
  // Runs under the writer lock immediately before each outgoing message is
  // encoded and written; exactly one of the two is set. It may change the
  // message (its params, result or error).
  std::function<void(RPCRequest* req, RPCResponse* resp)> on_send;
  // A message that is not a JSON-RPC request or response. With a hook the
  // message is skipped after the hook ran; without one the read loop ends
  // with the decoding error.
  std::function<void(std::string_view message, const Error& err)> on_malformed;
  // A response that no call waits for (unknown or null id, or a call whose
  // caller gave up). Called on the read loop.
  std::function<void(const RPCResponse& resp)> on_unmatched_response;
  // Requests (with an id) it returns true for are handed to the handler on
  // the stream's receiving thread when they arrive while the read loop
  // waits with nothing read ahead, and on the read loop otherwise. Their
  // handling must not block: it answers with QueueReply and never calls
  // the peer. Without it every message goes through the read loop.
  std::function<bool(const RPCRequest& req)> answers_inline;
};

// One outstanding call: a request that was sent and awaits its response.
class RPCCall {
 public:
  const RPCID& ID() const { return id_; }
  // Waits for the response. Returns its result; the error object as
  // MakeRPCError; ctx's Err() when ctx ends first (the call is then given
  // up and a late response is unmatched); ErrRPCConnClosed() when the
  // connection ends first. Wait once.
  Result<RawJSON> Wait(const Context& ctx);
  // As Wait, but returns the whole response (also one carrying an error).
  Result<RPCResponse> WaitResponse(const Context& ctx);

 private:
  friend class RPCConn;
  struct State {
    Mutex mu;
    CondVar cv;
    bool done KV_GUARDED_BY(mu) = false;
    std::optional<RPCResponse> response KV_GUARDED_BY(mu);  // nullopt: closed
  };
  RPCCall(std::shared_ptr<RPCConn> conn, RPCID id, std::shared_ptr<State> state)
      : conn_(std::move(conn)), id_(std::move(id)), state_(std::move(state)) {}

  std::shared_ptr<RPCConn> conn_;
  RPCID id_;
  std::shared_ptr<State> state_;
};

// A JSON-RPC 2.0 connection. Thread-safe. The read loop keeps the
// connection alive until it ends (the peer went away, a read failed, or
// Close); destroying the last reference closes the stream and waits for the
// read loop unless called from it.
class RPCConn : public std::enable_shared_from_this<RPCConn> {
 public:
  // Starts the read loop over `stream`. `ctx` is handed to the handler; its
  // end does not close the connection.
  static std::shared_ptr<RPCConn> Start(const Context& ctx, std::shared_ptr<ObjectStream> stream,
                                        RPCHandler handler, RPCConnOptions options = {});
  ~RPCConn();
  RPCConn(const RPCConn&) = delete;
  RPCConn& operator=(const RPCConn&) = delete;

  // Sends a request and returns its waiter. Without `id` the next number
  // id is used (1, 2, ...). Fails with ErrRPCConnClosed() once closed, with
  // "jsonrpc2: id already in use" when a call with that id is outstanding,
  // or with the encoding or write error (nothing then waits).
  Result<RPCCall> Dispatch(std::string_view method, RawJSON params,
                           std::optional<RPCID> id = std::nullopt);
  // Dispatch and Wait.
  Result<RawJSON> Call(const Context& ctx, std::string_view method, RawJSON params,
                       std::optional<RPCID> id = std::nullopt);
  // Sends a notification.
  Status Notify(std::string_view method, RawJSON params);
  // Answers a request with a result (an empty one is sent as null).
  Status Reply(const RPCID& id, RawJSON result);
  // Answers a request with an error object.
  Status ReplyWithError(const RPCID& id, RPCErrorObject error);
  // Reply and ReplyWithError without waiting for the write: they fail only
  // when the connection is closed or the answer does not encode; a failed
  // write ends the connection, as every later call then shows.
  Status QueueReply(const RPCID& id, RawJSON result);
  Status QueueReplyWithError(const RPCID& id, RPCErrorObject error);

  // Closes the stream, which ends the read loop; waiting calls then fail
  // with ErrRPCConnClosed(). Returns the stream's close error, or
  // ErrRPCConnClosed() when the connection was already closed or its read
  // loop had ended (the stream is still closed then, quietly).
  Status Close();

  // Fired when the read loop has ended and every waiting call was failed.
  const Signal& DisconnectNotify() const { return disconnect_; }
  bool Disconnected() const { return disconnect_.Fired(); }
  // The error that ended the read loop; nullopt while it runs.
  std::optional<Error> ReadError() const;

 private:
  friend class RPCCall;
  RPCConn(const Context& ctx, std::shared_ptr<ObjectStream> stream, RPCHandler handler,
          RPCConnOptions options);
  void ReadLoop();
  // The receive hook: handles a request answers_inline picks.
  bool TakeInline(std::string& msg);
  void Route(RPCResponse resp);
  // Queues the message; waits for its write when `wait` is set.
  Status Send(RPCRequest* req, RPCResponse* resp, std::shared_ptr<RPCCall::State> call, bool wait = true);
  Status SendResult(const RPCID& id, RawJSON result, bool wait);
  Status SendError(const RPCID& id, RPCErrorObject error, bool wait);
  void Forget(const RPCID& id);

  const Context ctx_;
  const std::shared_ptr<ObjectStream> stream_;
  const RPCHandler handler_;
  const RPCConnOptions options_;

  // Lock order: write_mu_ before mu_.
  Mutex write_mu_ KV_ACQUIRED_BEFORE(mu_);  // one message written at a time
  mutable Mutex mu_;
  std::map<RPCID, std::shared_ptr<RPCCall::State>> pending_ KV_GUARDED_BY(mu_);
  std::uint64_t next_id_ KV_GUARDED_BY(mu_) = 0;
  bool closing_ KV_GUARDED_BY(mu_) = false;   // Close was called
  bool shutdown_ KV_GUARDED_BY(mu_) = false;  // the read loop ended
  std::optional<Error> read_error_ KV_GUARDED_BY(mu_);

  // Counted by the read loop, or by the receive hook while the loop waits:
  // never both at once.
  std::int64_t read_seq_ = 0;
  std::int64_t last_request_seq_ = 0;

  Signal disconnect_;
  std::thread reader_;
  std::shared_ptr<RPCConn> self_;  // held by the read loop while it runs
};

}  // namespace kelvara::base
