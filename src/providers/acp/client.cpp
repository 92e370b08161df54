/*
 * Moves JSON-RPC messages between concurrent callers and one agent over two byte streams. A
 * request is entered in pending_ before its line is written, and the read task later finds that
 * entry by id and puts the response in its one-slot queue, where the caller waits. The agent's own
 * requests and notifications go to incoming_ instead, numbered in read order. Two counters tie the
 * sides together: last_incoming_seq_ rises as messages are queued and handled_incoming_seq_ as the
 * consumer marks them, and the barrier waits for the second to reach a target. Cancelling ctx_ is
 * what wakes blocked readers, writers and waiters.
 */
#include "providers/acp/client.h"

#include <chrono>
#include <cmath>
#include <limits>


#include "base/strconv.h"
#include "providers/acp/line_reader.h"
#include "secrets/redact.h"

namespace kelvara::acp {

namespace {

constexpr std::size_t kPreviewBytes = 512;
constexpr std::size_t kDefaultIncoming = 1000;
constexpr std::size_t kDefaultErrors = 10;

// A response id as a request id of ours: a JSON number truncated to 64
// bits, or a decimal number text. Strings, null and absence are unusable.
std::optional<std::int64_t> ExtractID(const std::optional<base::JsonValue>& id) {
  if (!id || !id->IsNumber()) return std::nullopt;
  if (const std::string* text = id->NumberLiteral()) {
    std::int64_t n = 0;
    // Integer texts are parsed directly because a double holds whole numbers exactly only up to
    // 2^53. Other number texts fall through, so 1.0 gives 1 and 7.5 gives 7.
    if (base::json_detail::ParseIntText(*text, n)) return n;
  }
  const double d = id->AsDouble();
  if (std::isnan(d)) return std::nullopt;
  // Converting a double outside the 64-bit range to an integer is undefined behaviour, so such ids
  // are clamped before the cast. The literal here rounds to 2^63, which is itself already out of
  // range, hence >=.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::string IDText(const std::optional<base::JsonValue>& id) {
  if (!id) return "<nil>";
  auto text = id->Encode();
  return text ? *text : "<invalid>";
}

base::JsonValue OurID(std::int64_t id) { return base::JsonValue::NumberText(std::to_string(id)); }

}  // namespace

std::string_view DebugDirectionText(DebugDirection d) {
  return d == DebugDirection::kStdin ? "stdin" : "stdout";
}

const base::Error& ErrClientStopped() {
  static const base::Error err("client stopped");
  return err;
}

std::unique_ptr<Client> Client::NewClientWithConfig(std::unique_ptr<OutputStream> stdin_stream,
                                                    std::unique_ptr<InputStream> stdout_stream,
                                                    logging::Logger logger, int incoming_capacity,
                                                    int error_capacity) {
  // The check is made on the signed value: a negative int converted to size_t first would pass as
  // a huge capacity.
  const std::size_t incoming = incoming_capacity < 1 ? kDefaultIncoming : incoming_capacity;
  const std::size_t errors = error_capacity < 1 ? kDefaultErrors : error_capacity;
  return std::unique_ptr<Client>(new Client(std::move(stdin_stream), std::move(stdout_stream),
                                            std::move(logger), incoming, errors));
}

Client::Client(std::unique_ptr<OutputStream> out, std::unique_ptr<InputStream> in,
               logging::Logger logger, std::size_t incoming_capacity, std::size_t error_capacity)
    : stdin_(std::move(out)),
      stdout_(std::move(in)),
      logger_(std::move(logger)),
      incoming_(std::make_unique<base::BoundedQueue<IncomingMessage>>(incoming_capacity)),
      handled_notify_(std::make_shared<base::DoneSignal>()),
      errors_(std::make_unique<base::BoundedQueue<base::Error>>(error_capacity)) {
  // The context hangs off Background, so it ends through cancel_ alone and not with some caller's
  // context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Client::~Client() {
  Stop();
  // Stop gives up waiting after one second; this wait has no limit, because the read task uses the
  // members about to be destroyed.
  wg_.Wait();
}

void Client::SetDebugCallback(DebugCallback cb) {
  base::WriterLock lock(debug_mu_);
  debug_callback_ = std::move(cb);
}

void Client::Start() {
  base::MutexLock lock(start_mu_);
  // Stop also sets started_ when it runs first, so a later Start launches no reader on the closed
  // input.
  if (started_) return;
  started_ = true;
  wg_.Go([this] { ReadLoop(); });
}

void Client::Stop() {
  // Cancelling has to come before write_mu_ is taken, since a writer blocked on a full pipe holds
  // that lock until ctx_ ends.
  cancel_();
  {
    // Writers wait on the client's context, so the lock comes free promptly.
    base::MutexLock lock(write_mu_);
    if (!output_closed_) {
      output_closed_ = true;
      (void)stdin_->Close();
    }
  }
  {
    // The input belongs to the read task once started: it closes it when
    // it ends, never while a read is under way.
    base::MutexLock lock(start_mu_);
    // With no read task to do it, Stop performs the steps that end ReadLoop, so takers see closed
    // queues and ReadDone still fires.
    if (!started_) {
      started_ = true;
      (void)stdout_->Close();
      errors_->Close();
      incoming_->Close();
      read_done_.Fire();
    }
  }
  // The timeout is built on Background because ctx_ is already cancelled and would end the wait at
  // once.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  (void)wg_.Wait(ctx);
  cancel();
}

void Client::EmitDebug(DebugDirection d, std::string_view text) {
  DebugCallback cb;
  {
    base::ReaderLock lock(debug_mu_);
    // The callback is copied so that it runs without debug_mu_ held. For outgoing text Write still
    // holds write_mu_ during the call, and the read task may be calling the same callback at that
    // moment.
    cb = debug_callback_;
  }
  if (cb) cb(d, secrets::RedactOperational(text));
}

template <typename M>
base::Status Client::Write(const M& message) {
  // One lock spans encoding, the debug call and the write, so lines cannot interleave and the
  // observer sees them in the order they are written.
  base::MutexLock lock(write_mu_);
  KV_ASSIGN_OR_RETURN(std::string json, base::Encode(message));
  EmitDebug(DebugDirection::kStdin, json);
  if (output_closed_) return base::Unexpected(base::ErrClosed());
  json.push_back('\n');
  return stdin_->Write(ctx_, json);
}

base::Result<SentRequest> Client::Send(std::string_view method,
                                       std::optional<base::Result<std::string>> params) {
  // fetch_add returns the old value, so ids start at 1 and 0 stays free to mean "no active
  // prompt". An id is used up even if the params turn out to be unencodable.
  const std::int64_t id = next_id_.fetch_add(1) + 1;
  PendingEntry entry{std::make_shared<ResponseQueue>(1), false,
                     std::make_shared<base::DoneSignal>()};
  Request req;
  req.jsonrpc = "2.0";
  req.id = OurID(id);
  req.method = std::string(method);
  if (params) {
    if (!*params) return base::Unexpected(base::Wrap(params->error(), "marshal params"));
    req.params.text = std::move(**params);
  }
  // The caller's share of the queue is taken before the entry is moved into the map, and keeps the
  // queue alive after RemovePending.
  auto responses = entry.responses;
  {
    base::WriterLock lock(pending_mu_);
    // Registered before the write, because the agent's answer can be read before Write returns and
    // would otherwise be dropped as unknown.
    pending_[id] = std::move(entry);
  }
  const bool prompt = method == "session/prompt";
  if (prompt) active_prompt_id_.store(id);
  if (auto st = Write(req); !st) {
    std::int64_t expected = id;
    // Clears the active prompt only if it is still this request. If id 4 fails after prompt 5 was
    // stored, the exchange finds 5 and leaves it alone.
    active_prompt_id_.compare_exchange_strong(expected, 0);
    RemovePending(id);
    return base::Unexpected(base::Wrap(st.error(), "write request"));
  }
  const std::int64_t send_seq = last_incoming_seq_.load();
  logger_.Debug("sent request", {{"method", method}, {"id", id}, {"send_seq", send_seq}});
  return SentRequest{id, std::move(responses), send_seq};
}

base::Result<Response> Client::WaitForCallResponse(const base::Context& ctx,
                                                   ResponseQueue& responses) {
  for (;;) {
    if (auto r = responses.TryTake()) return std::move(*r);
    switch (base::WaitFirst({responses, ctx_, ctx})) {
      case 0:
        continue;
      case 1:
        // A response may have been queued between the first look and the stop, so the queue is
        // checked once more before giving up.
        if (auto r = responses.TryTake()) return std::move(*r);
        return base::Unexpected(ErrClientStopped());
      default:
        return base::Unexpected(*ctx.Err());
    }
  }
}

namespace {

// Removes a pending entry on every way out of a call.
class PendingRelease {
 public:
  PendingRelease(Client& c, std::int64_t id) : c_(c), id_(id) {}
  // Built only after Send succeeded; a failed Send has already removed its own entry.
  ~PendingRelease() { c_.RemovePending(id_); }
  PendingRelease(const PendingRelease&) = delete;
  PendingRelease& operator=(const PendingRelease&) = delete;

 private:
  Client& c_;
  std::int64_t id_;
};

}  // namespace

base::Result<base::RawJSON> Client::Call(const base::Context& ctx, std::string_view method,
                                         std::optional<base::Result<std::string>> params) {
  KV_ASSIGN_OR_RETURN(SentRequest sent, Send(method, std::move(params)));
  PendingRelease release(*this, sent.id);
  KV_ASSIGN_OR_RETURN(Response resp, WaitForCallResponse(ctx, *sent.responses));
  if (resp.error) return base::Unexpected(MakeRPCError(std::move(*resp.error)));
  return std::move(resp.result);
}

base::Result<Response> Client::CallResponseWithIncomingBarrier(
    const base::Context& ctx, std::string_view method,
    std::optional<base::Result<std::string>> params) {
  KV_ASSIGN_OR_RETURN(SentRequest sent, Send(method, std::move(params)));
  // Released only after the barrier, so its owner signal closes then.
  PendingRelease release(*this, sent.id);
  KV_ASSIGN_OR_RETURN(Response resp, WaitForCallResponse(ctx, *sent.responses));
  KV_RETURN_IF_ERROR(
      WaitUntilIncomingHandled(ctx, std::max(sent.send_seq, resp.prev_incoming_seq)));
  if (resp.error) return base::Unexpected(MakeRPCError(std::move(*resp.error)));
  return resp;
}

base::Status Client::Notify(std::string_view method,
                            std::optional<base::Result<std::string>> params) {
  Request req;
  req.jsonrpc = "2.0";
  req.method = std::string(method);
  if (params) {
    if (!*params) return base::Unexpected(base::Wrap(params->error(), "marshal params"));
    req.params.text = std::move(**params);
  }
  if (auto st = Write(req); !st) return base::Unexpected(base::Wrap(st.error(), "write notification"));
  logger_.Debug("sent notification", {{"method", method}});
  return base::Ok();
}

base::Status Client::Respond(const std::optional<base::JsonValue>& id,
                             std::optional<base::Result<std::string>> result,
                             std::optional<RPCError> error) {
  Response resp;
  resp.jsonrpc = "2.0";
  resp.id = id;
  const bool has_error = error.has_value();
  // An error wins over a result, and the result is then not even checked for an encoding failure.
  if (has_error) {
    resp.error = std::move(error);
  } else if (result) {
    if (!*result) return base::Unexpected(base::Wrap(result->error(), "marshal result"));
    resp.result.text = std::move(**result);
  } else {
    resp.result.text = "{}";
  }
  if (auto st = Write(resp); !st) return base::Unexpected(base::Wrap(st.error(), "write response"));
  logger_.Debug("sent response", {{"id", IDText(id)}, {"hasError", has_error}});
  return base::Ok();
}

void Client::RemovePending(std::int64_t id) {
  base::WriterLock lock(pending_mu_);
  auto it = pending_.find(id);
  // An unknown or already removed id is ignored, so releasing twice does no harm.
  if (it == pending_.end()) return;
  it->second.owner_done->Fire();
  pending_.erase(it);
}

std::vector<std::shared_ptr<base::DoneSignal>> Client::RoutedResponseOwners() const {
  base::ReaderLock lock(pending_mu_);
  std::vector<std::shared_ptr<base::DoneSignal>> out;
  for (const auto& [id, entry] : pending_) {
    // Calls still waiting for the agent are left out. The shared signal stays valid after its
    // entry is erased.
    if (entry.response_routed) out.push_back(entry.owner_done);
  }
  return out;
}

void Client::MarkIncomingHandled(std::int64_t seq) {
  if (seq <= 0) return;
  std::int64_t cur = handled_incoming_seq_.load();
  do {
    // The counter only rises: a failed exchange reloads cur and compares again. Marking n counts
    // everything up to n as handled, so the consumer has to mark in read order.
    if (cur >= seq) return;
  } while (!handled_incoming_seq_.compare_exchange_weak(cur, seq));
  std::shared_ptr<base::DoneSignal> old;
  {
    base::MutexLock lock(handled_notify_mu_);
    // The signal is replaced after the counter has moved. Waiters holding the old one are woken,
    // and those who fetch the new one find the raised counter.
    old = std::exchange(handled_notify_, std::make_shared<base::DoneSignal>());
  }
  old->Fire();
}

base::Status Client::WaitUntilIncomingHandled(const base::Context& ctx, std::int64_t target) {
  if (target <= 0) return base::Ok();
  while (handled_incoming_seq_.load() < target) {
    std::shared_ptr<base::DoneSignal> advanced;
    {
      base::MutexLock lock(handled_notify_mu_);
      advanced = handled_notify_;
    }
    // Closes a gap: if the counter reached the target after the loop test but before the signal
    // was fetched, the fetched signal is the new one and would not fire for that advance.
    if (handled_incoming_seq_.load() >= target) break;
    switch (base::WaitFirst({*advanced, ctx_, ctx})) {
      case 0:
        continue;
      case 1:
        return base::Unexpected(ErrClientStopped());
      default:
        return base::Unexpected(*ctx.Err());
    }
  }
  return base::Ok();
}

void Client::ReadLoop() {
  LineReader reader(*stdout_, logger_);
  std::int64_t seq = 0;
  while (!ctx_.Done()) {
    auto eof = reader.Next(ctx_);
    if (!eof) {
      (void)errors_->TryOffer(base::Wrap(eof.error(), "read error"));
      break;
    }
    const std::string_view text = reader.Text();
    // Text is handled before the end-of-stream flag below, so a last line without a newline still
    // counts as a message.
    if (!text.empty()) {
      EmitDebug(DebugDirection::kStdout, text);
      auto msg = ParseMessage(text);
      if (!msg) {
        logger_.Warn("failed to parse message",
                     {{"line_bytes", static_cast<std::int64_t>(text.size())},
                      {"preview", text.substr(0, kPreviewBytes)}});
      } else {
        ++seq;
        if (msg->response) {
          Response& resp = *msg->response;
          resp.read_seq = seq;
          // Responses take a sequence number too, but nobody marks them handled. The barrier
          // therefore needs the number of the last queued request or notification, not the one
          // just before this.
          resp.prev_incoming_seq = last_incoming_seq_.load();
          if (auto id = ExtractID(resp.id)) {
            std::int64_t expected = *id;
            // Done here, before the next line is read, so a message following the prompt's
            // response is not prompt_owned even if the caller has yet to take that response.
            if (expected != 0) active_prompt_id_.compare_exchange_strong(expected, 0);
          }
          RouteResponse(std::move(resp));
        } else {
          msg->request->read_seq = seq;
          msg->request->prompt_owned = active_prompt_id_.load() != 0;
          // Blocks while the queue is full, which stops reading and so slows the agent down. It
          // gives up when ctx_ ends.
          if (!incoming_->Offer(ctx_, std::move(*msg))) break;
          last_incoming_seq_.store(seq);
        }
      }
    }
    if (*eof) {
      (void)errors_->TryOffer(base::ErrEOF());
      break;
    }
  }
  (void)stdout_->Close();
  errors_->Close();
  incoming_->Close();
  // Fired last, so whoever waited for it finds both queues closed.
  read_done_.Fire();
}

void Client::RouteResponse(Response resp) {
  const auto id = ExtractID(resp.id);
  if (!id) {
    logger_.Warn("response with invalid id", {{"id", IDText(resp.id)}});
    return;
  }
  // The reason is noted under the lock and logged after it is released.
  const char* drop = nullptr;
  {
    base::WriterLock lock(pending_mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) {
      drop = "response for unknown request";
    } else if (it->second.responses->TryOffer(std::move(resp))) {
      it->second.response_routed = true;
    } else {
      drop = "response channel full";
    }
  }
  if (drop != nullptr) logger_.Warn(drop, {{"id", *id}});
}

}  // namespace kelvara::acp
