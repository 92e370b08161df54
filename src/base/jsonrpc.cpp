/*
 * Runs JSON-RPC 2.0 over an object stream, both calling the peer and serving its requests. Start
 * launches one reader thread, which decodes each message and either hands a request to the handler
 * or routes a response to the waiting call. Outgoing messages all pass through Send, which
 * registers a call in `pending_` before its text is queued. `mu_` guards the pending calls and the
 * shutdown state, `write_mu_` keeps sends in order, and each call has its own lock for its result.
 * When reading ends, the remaining calls are woken without a response.
 */
#include "base/jsonrpc.h"

#include <charconv>
#include <utility>

#include "base/quote.h"

namespace kelvara::base {
namespace {

// The envelope as read: which keys are present decides the message kind.
struct IncomingEnvelope {
  std::optional<RPCID> id;
  std::optional<std::string> method;
  RawJSON params;
  RawJSON result;  // "null" for an explicit null result
  std::optional<RPCErrorObject> error;

  static constexpr auto JsonFields() {
    using T = IncomingEnvelope;
    return JsonRecord("jsonrpc2.anyMessage", JsonField("id", &T::id),
                      JsonField("method", &T::method), JsonField("params", &T::params),
                      JsonField("result", &T::result), JsonField("error", &T::error));
  }
};

// Keys in the order Go's encoding of a request map writes them.
struct OutgoingRequest {
  std::optional<RPCID> id;
  std::string jsonrpc = "2.0";
  std::string method;
  RawJSON params;

  static constexpr auto JsonFields() {
    using T = OutgoingRequest;
    return JsonRecord("jsonrpc2.Request", JsonField("id", &T::id, kNullable),
                      JsonField("jsonrpc", &T::jsonrpc), JsonField("method", &T::method),
                      JsonField("params", &T::params, kOmitEmpty));
  }
};

struct OutgoingResponse {
  RPCID id;
  RawJSON result;
  std::optional<RPCErrorObject> error;
  std::string jsonrpc = "2.0";

  static constexpr auto JsonFields() {
    using T = OutgoingResponse;
    return JsonRecord("jsonrpc2.Response", JsonField("id", &T::id),
                      JsonField("result", &T::result, kOmitEmpty),
                      JsonField("error", &T::error, kNullable), JsonField("jsonrpc", &T::jsonrpc));
  }
};

// An explicit null result counts, since its text is "null" and not empty. Callers test this before
// `method`, so a message with both a method and a result is taken as a response.
bool IsResponse(const IncomingEnvelope& env) { return !env.result.empty() || env.error.has_value(); }

// Requires `env.method` to be set, and leaves the envelope moved from.
RPCRequest ToRequest(IncomingEnvelope& env) {
  RPCRequest req;
  req.method = std::move(*env.method);
  req.params = std::move(env.params);
  if (req.params.text == "null") req.params = RawJSON();  // as absent, as Go reads it
  req.id = std::move(env.id);
  return req;
}

const Error& ErrUnknownMessageType() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const Error* err =
      new Error("jsonrpc2: unable to determine message type (request or response)");
  return *err;
}

}  // namespace

// String ids are quoted, so the string "7" and the number 7 read differently in messages.
std::string RPCID::Text() const { return is_string_ ? Quote(str_) : std::to_string(num_); }

Status JsonCodec<RPCID>::Write(JsonWriter& w, const RPCID& id) {
  if (id.IsString()) {
    w.String(id.Str());
  } else {
    w.Uint(id.Num());
  }
  return Ok();
}

Status JsonCodec<RPCID>::Read(JsonNodeRef v, RPCID& out) {
  if (v.Kind() == JsonKind::kString) {
    out = RPCID::String(std::string(v.String()));
    return Ok();
  }
  if (v.Kind() == JsonKind::kNumber) {
    // Only plain digits: from_chars takes no sign for an unsigned type, and
    // a fraction or exponent leaves bytes unread.
    std::string_view raw = v.Raw();
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
    // Both checks are needed: 18446744073709551616 sets the error code, while 1.0 parses as 1 and
    // stops at the point. Either way the id is refused below.
    if (ec == std::errc() && end == raw.data() + raw.size()) {
      out = RPCID::Number(n);
      return Ok();
    }
  }
  return Unexpected("jsonrpc2: invalid id " + std::string(v.Raw()));
}

Error MakeRPCError(RPCErrorObject obj) {
  // Built before `obj` is moved into the error's detail.
  std::string text = "jsonrpc2: code " + std::to_string(obj.code) + " message: " + obj.message;
  return Error::WithDetail(std::move(text), std::move(obj));
}

const Error& ErrRPCConnClosed() {
  static const Error* err = new Error("jsonrpc2: connection is closed");
  return *err;
}

Result<RPCResponse> RPCCall::WaitResponse(const Context& ctx) {
  State& s = *state_;
  MutexLock lock(s.mu);
  if (!WaitCondition(ctx, s.mu, s.cv, [&]() KV_REQUIRES(s.mu) { return s.done; })) {
    // The call's lock is released first, so it is never held together with the connection's `mu_`,
    // which Forget takes. It is taken again because `lock` releases it on return.
    s.mu.Unlock();
    conn_->Forget(id_);
    s.mu.Lock();
    return Unexpected(ctx.Err().value_or(ErrContextCanceled()));
  }
  // Done without a response means the read loop ended before an answer came.
  if (!s.response) return Unexpected(ErrRPCConnClosed());
  // Returns a copy, so the state keeps the response for a later wait.
  return *s.response;
}

Result<RawJSON> RPCCall::Wait(const Context& ctx) {
  KV_ASSIGN_OR_RETURN(RPCResponse resp, WaitResponse(ctx));
  // An error sent by the peer becomes an ordinary Error, with the RPC error object kept as its
  // detail.
  if (resp.error) return Unexpected(MakeRPCError(std::move(*resp.error)));
  return std::move(resp.result);
}

RPCConn::RPCConn(const Context& ctx, std::shared_ptr<ObjectStream> stream, RPCHandler handler,
                 RPCConnOptions options)
    : ctx_(ctx),
      stream_(std::move(stream)),
      handler_(std::move(handler)),
      options_(std::move(options)) {}

std::shared_ptr<RPCConn> RPCConn::Start(const Context& ctx, std::shared_ptr<ObjectStream> stream,
                                        RPCHandler handler, RPCConnOptions options) {
  std::shared_ptr<RPCConn> conn(
      new RPCConn(ctx, std::move(stream), std::move(handler), std::move(options)));
  // The connection owns itself while the read loop runs. This must be set before the thread
  // starts, because the loop clears it as its last step.
  conn->self_ = conn;
  if (conn->options_.answers_inline && conn->handler_) {
    // Called only while the read loop waits, so the connection is alive.
    conn->stream_->SetReceiveHook([raw = conn.get()](std::string& msg) { return raw->TakeInline(msg); });
  }
  conn->reader_ = std::thread([raw = conn.get()] { raw->ReadLoop(); });
  return conn;
}

RPCConn::~RPCConn() {
  // The read loop holds a reference while it runs, so it has ended (or is
  // on its last step) here.
  (void)stream_->Close();
  if (reader_.joinable()) {
    // The read loop may drop the last reference itself, and a thread cannot join itself.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

// Returns true when the message has been answered here. False leaves it to the read loop, which
// decodes it again, so nothing may be counted before the request is accepted.
bool RPCConn::TakeInline(std::string& msg) {
  Result<IncomingEnvelope> env = Decode<IncomingEnvelope>(msg);
  // Anything else, malformed messages too, is left to the read loop.
  if (!env || IsResponse(*env) || !env->method || !env->id) return false;
  RPCRequest req = ToRequest(*env);
  if (!options_.answers_inline(req)) return false;
  // Uses the same counter as the read loop, so inline requests keep their place in the read order.
  req.read_seq = ++read_seq_;
  last_request_seq_ = read_seq_;
  handler_(ctx_, *this, req);
  return true;
}

void RPCConn::ReadLoop() {
  std::optional<Error> end;
  while (!end) {
    Result<std::string> msg = stream_->ReadObject();
    if (!msg) {
      end = msg.error();
      break;
    }
    Result<IncomingEnvelope> env = Decode<IncomingEnvelope>(*msg);
    // At most one of the two flags is set; with neither, the message is malformed.
    bool is_response = env && IsResponse(*env);
    bool is_request = env && !is_response && env->method.has_value();
    if (!is_response && !is_request) {
      Error err = env ? ErrUnknownMessageType() : env.error();
      // Without a malformed-message callback, the first bad message ends the connection; with one,
      // it is reported and skipped without using a sequence number.
      if (!options_.on_malformed) {
        end = err;
        break;
      }
      options_.on_malformed(*msg, err);
      continue;
    }
    // Requests and responses share one count. If a request is read as 1 and two responses follow,
    // they get 2 and 3, both with `prev_request_seq` 1.
    ++read_seq_;
    if (is_response) {
      RPCResponse resp;
      resp.id = std::move(env->id);
      resp.result = std::move(env->result);
      resp.error = std::move(env->error);
      resp.read_seq = read_seq_;
      resp.prev_request_seq = last_request_seq_;
      // An error takes precedence, so a result sent along with it is dropped.
      if (resp.error) resp.result = RawJSON();
      Route(std::move(resp));
      continue;
    }
    RPCRequest req = ToRequest(*env);
    req.read_seq = read_seq_;
    last_request_seq_ = read_seq_;
    // Runs on the reader thread, so nothing more is read until the handler returns. A handler must
    // not wait here for a response on this connection, since this thread has to read it.
    if (handler_) handler_(ctx_, *this, req);
  }

  std::map<RPCID, std::shared_ptr<RPCCall::State>> pending;
  {
    MutexLock lock(mu_);
    // Set under the same lock as the swap. Send checks the flag and adds its entry under that lock
    // too, so no call can be registered after the swap and wait forever.
    shutdown_ = true;
    read_error_ = end;
    pending.swap(pending_);
  }
  for (auto& [id, call] : pending) {
    MutexLock lock(call->mu);
    // `response` stays empty, which WaitResponse reports as a closed connection.
    call->done = true;
    call->cv.SignalAll();
  }
  disconnect_.Fire();
  // Last step: may destroy this connection on this thread.
  std::shared_ptr<RPCConn> self = std::move(self_);
  // The reference was first moved into a local, so the destructor does not run while the member
  // itself is being reset.
  self.reset();
}

void RPCConn::Route(RPCResponse resp) {
  std::shared_ptr<RPCCall::State> call;
  if (resp.id) {
    MutexLock lock(mu_);
    auto it = pending_.find(*resp.id);
    if (it != pending_.end()) {
      call = std::move(it->second);
      // Removing the entry here lets a call be completed only once. A second response with the
      // same id, or one for a call already given up, goes to the unmatched callback.
      pending_.erase(it);
    }
  }
  if (!call) {
    if (options_.on_unmatched_response) options_.on_unmatched_response(resp);
    return;
  }
  // Taken after `mu_` has been released, as in the read loop's shutdown.
  MutexLock lock(call->mu);
  call->response = std::move(resp);
  call->done = true;
  call->cv.SignalAll();
}

void RPCConn::Forget(const RPCID& id) {
  MutexLock lock(mu_);
  pending_.erase(id);
}

// Exactly one of `req` and `resp` is set. `call` is given only with a request that has an id,
// since the id is its key in `pending_`.
Status RPCConn::Send(RPCRequest* req, RPCResponse* resp, std::shared_ptr<RPCCall::State> call, bool wait) {
  Status st;
  std::shared_ptr<StatusSlot> outcome;
  {
    // Held from registration through queueing, so messages are queued in the same order in which
    // `on_send` sees them. `mu_` is taken inside it, never the other way round.
    MutexLock write_lock(write_mu_);
    {
      MutexLock lock(mu_);
      if (closing_ || shutdown_) return Unexpected(ErrRPCConnClosed());
      if (call) {
        if (pending_.contains(*req->id)) return Unexpected("jsonrpc2: id already in use");
        // Registered before the text is queued, so even an immediate response finds its call.
        pending_.emplace(*req->id, call);
      }
    }
    if (options_.on_send) options_.on_send(req, resp);
    Result<std::string> text;
    if (req != nullptr) {
      OutgoingRequest out;
      out.id = req->id;
      out.method = req->method;
      out.params = req->params;
      text = Encode(out);
    } else {
      OutgoingResponse out;
      out.id = resp->id.value_or(RPCID());
      out.error = resp->error;
      // The encoder omits an empty result, so a success without one is sent as an explicit null.
      if (!out.error) out.result = resp->result.empty() ? RawJSON("null") : resp->result;
      text = Encode(out);
    }
    if (!text) {
      st = Unexpected(text.error());
    } else if (wait) {
      // Queued in call order under the lock; the wait is outside it.
      outcome = std::make_shared<StatusSlot>();
      // The callback shares ownership of the slot, so the slot lasts until both sides are done
      // with it.
      stream_->QueueObject(std::move(*text), [outcome](const Status& written) { outcome->Set(written); });
    } else {
      // With no callback, an OK status means only that the text was queued.
      stream_->QueueObject(std::move(*text), nullptr);
    }
  }
  // Waiting after `write_mu_` is released lets other senders queue meanwhile.
  if (outcome) st = outcome->Wait();
  if (!st && call) {
    MutexLock lock(mu_);
    // Only this call's entry: the id may be in use again by now.
    auto it = pending_.find(*req->id);
    // Comparing the state pointer keeps a newer call under the same id from being removed.
    if (it != pending_.end() && it->second == call) pending_.erase(it);
  }
  return st;
}

Result<RPCCall> RPCConn::Dispatch(std::string_view method, RawJSON params,
                                  std::optional<RPCID> id) {
  if (!id) {
    MutexLock lock(mu_);
    // Generated ids are not checked here against ids chosen by callers; a clash with a pending one
    // is refused in Send.
    id = RPCID::Number(++next_id_);
  }
  RPCRequest req;
  req.method = std::string(method);
  req.params = std::move(params);
  req.id = id;
  // Shared by `pending_` and the returned RPCCall, so it outlives whichever lets go first.
  auto state = std::make_shared<RPCCall::State>();
  KV_RETURN_IF_ERROR(Send(&req, nullptr, state));
  // The call holds a reference to the connection, which WaitResponse needs for Forget.
  return RPCCall(shared_from_this(), *id, std::move(state));
}

Result<RawJSON> RPCConn::Call(const Context& ctx, std::string_view method, RawJSON params,
                              std::optional<RPCID> id) {
  KV_ASSIGN_OR_RETURN(RPCCall call, Dispatch(method, std::move(params), std::move(id)));
  return call.Wait(ctx);
}

Status RPCConn::Notify(std::string_view method, RawJSON params) {
  RPCRequest req;
  req.method = std::string(method);
  req.params = std::move(params);
  // With no id and no call state, nothing is added to `pending_` and no response is expected.
  return Send(&req, nullptr, nullptr);
}

Status RPCConn::SendResult(const RPCID& id, RawJSON result, bool wait) {
  RPCResponse resp;
  resp.id = id;
  resp.result = result.empty() ? RawJSON("null") : std::move(result);
  return Send(nullptr, &resp, nullptr, wait);
}

Status RPCConn::SendError(const RPCID& id, RPCErrorObject error, bool wait) {
  RPCResponse resp;
  resp.id = id;
  resp.error = std::move(error);
  return Send(nullptr, &resp, nullptr, wait);
}

// Waits for the write and returns its status, while the QueueReply forms return once the text is
// queued.
Status RPCConn::Reply(const RPCID& id, RawJSON result) { return SendResult(id, std::move(result), true); }

Status RPCConn::ReplyWithError(const RPCID& id, RPCErrorObject error) {
  return SendError(id, std::move(error), true);
}

Status RPCConn::QueueReply(const RPCID& id, RawJSON result) { return SendResult(id, std::move(result), false); }

Status RPCConn::QueueReplyWithError(const RPCID& id, RPCErrorObject error) {
  return SendError(id, std::move(error), false);
}

Status RPCConn::Close() {
  bool already = false;
  {
    MutexLock lock(mu_);
    already = closing_ || shutdown_;
    // Set before the stream is closed, so new sends are refused from here on. Pending calls are
    // not finished here; the read loop wakes them when it ends.
    closing_ = true;
  }
  Status st = stream_->Close();
  // The stream is closed on a repeated call too, but only the first caller gets that status.
  if (already) return Unexpected(ErrRPCConnClosed());
  return st;
}

std::optional<Error> RPCConn::ReadError() const {
  // Empty while the loop is reading; set together with `shutdown_` once it ends.
  MutexLock lock(mu_);
  return read_error_;
}

}  // namespace kelvara::base
