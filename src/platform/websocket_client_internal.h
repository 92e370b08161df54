// The connection behind WebSocketConn, on Boost.Beast and Asio. Only the
// websocket_client*.cpp files include this: Beast is costly to compile, so
// each stream type (ws:// and wss://) is instantiated in files of its own,
// its opening (websocket_client_dial.h) apart from its reads and writes.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task.h"
#include "platform/timer_slack.h"
#include "platform/websocket_client.h"
#include "platform/websocket_client_batch.h"
#include "platform/websocket_client_executor.h"
#include "platform/websocket_client_proxy.h"

namespace kelvara::platform {

// The state shared by the caller threads and the I/O thread. The stream
// type differs between ws:// and wss://.
struct WebSocketConn::Impl {
  virtual ~Impl() = default;
  virtual base::Result<WebSocketMessage> Read() = 0;
  virtual void Queue(WebSocketMessageType type, std::string data, std::optional<bool> compress,
                     WebSocketWriteDone done) = 0;
  // Queues a close frame behind the messages queued before it.
  virtual void QueueClose(int code, std::string reason, WebSocketWriteDone done) = 0;
  virtual base::Status Close() = 0;

  // Set before the first read; the I/O thread reads it from then on.
  WebSocketReceiveHook receive_hook;

  std::atomic<bool> compress_enabled{true};
  std::atomic<int64_t> write_timeout_ns{0};
  size_t compression_threshold = 1024;
  bool compression_negotiated = false;
  std::string remote_addr;
  std::string local_addr;
  WebSocketHandshakeResponse response;
};

namespace websocket_internal {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

bool EqualFold(std::string_view a, std::string_view b);
std::string EndpointText(const tcp::endpoint& ep);
base::Error NetErr(std::string text, bool timeout = false);
// The text of a failed operation's error code, lower-case as Go prints
// operating-system errors.
std::string CodeText(const error_code& ec);

// What a ws:// or wss:// URL asks for.
struct Target {
  bool tls = false;
  std::string host;         // to connect to, without IPv6 brackets
  std::string port;
  std::string host_header;  // as written in the URL
  std::string request_uri;
};

// Opens a tunnel through an HTTP proxy with CONNECT on a connected socket;
// `abort`, once set, is the error of any step that fails.
net::awaitable<base::Status> ProxyTunnel(tcp::socket& sock, const Target& target, const ProxyAddress& proxy,
                                         const std::optional<base::Error>& abort, const std::string& local_addr,
                                         const std::string& remote_addr);

// Runs the I/O of one connection, and of the callers' code only the write
// callbacks and the receive hook.
class IoThread {
 public:
  IoThread()
      : work_(net::make_work_guard(ioc_)), thread_([this] {
          // The reads' short waits (read_coalescer.h) should end on time,
          // not up to the default 50 µs late.
          platform::SetTimerSlack(std::chrono::microseconds(1));
          ioc_.run();
        }) {}
  ~IoThread() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  net::io_context& ioc() { return ioc_; }

 private:
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
};

template <class NextLayer>
class ConnImpl final : public WebSocketConn::Impl, private BatchOwner {
 public:
  static constexpr bool kTLS = !std::is_same_v<NextLayer, tcp::socket>;

  // A queued message.
  struct Outgoing {
    WebSocketMessageType type = WebSocketMessageType::kText;
    std::string data;
    bool compress = false;
    std::chrono::nanoseconds timeout{0};
    WebSocketWriteDone done;
    std::optional<int> close_code;  // a close frame, `data` its reason
  };

  explicit ConnImpl(const WebSocketDialOptions& options)
      : options_(options), write_timer_(io_.ioc()), resolver_(io_.ioc()) {
    compression_threshold = options.compression_threshold;
    write_timeout_ns = options.write_timeout.count();
  }

  ~ConnImpl() override {
    // Stop the I/O thread before the objects its handlers use go away; the
    // io_context outlives the stream.
    io_.Stop();
    read_queue_.Clear();
    ws_.reset();
  }

  // Opens the connection; blocks the caller.
  base::Status Open(const base::Context& ctx, const Target& target,
                    const std::optional<ProxyAddress>& proxy) {
    if constexpr (kTLS) {
      KV_RETURN_IF_ERROR(MakeTLSContext());
      ws_.emplace(io_.ioc(), *tls_);
    } else {
      ws_.emplace(io_.ioc());
    }
    ws_->next_layer().SetOwner(this);
    base::Signal done;
    std::optional<base::Error> result;
    net::post(io_.ioc(), [&] {
      net::co_spawn(io_.ioc(), Dial(target, proxy), [&](std::exception_ptr ep, base::Status st) {
        // From here on an abort must not touch the opened connection.
        dial_finished_ = true;
        if (ep) {
          result = base::Error("websocket: dial failed unexpectedly");
        } else if (!st) {
          result = st.error();
        }
        done.Fire();
      });
    });
    // The context and the handshake limit abort the dial from outside by
    // closing what it waits on.
    std::function<bool()> stop = base::OnDone(ctx, [this, ctx] {
      std::optional<base::Error> err = ctx.Err();
      net::post(io_.ioc(), [this, err] {
        AbortDial(base::Wrap(err.value_or(base::ErrContextCanceled()), "websocket: dial"));
      });
    });
    if (options_.handshake_timeout.count() > 0) {
      net::post(io_.ioc(), [this] {
        write_timer_.expires_after(options_.handshake_timeout);
        write_timer_.async_wait([this](const error_code& ec) {
          if (ec) return;
          AbortDial(NetErr(DialOp() + ": i/o timeout", true));
        });
      });
    }
    done.Wait();
    stop();
    base::Signal timer_stopped;
    net::post(io_.ioc(), [&] {
      write_timer_.cancel();
      timer_stopped.Fire();
    });
    timer_stopped.Wait();
    if (result) return base::Unexpected(*result);
    return base::Ok();
  }

  // The I/O thread keeps one read outstanding from the first Read on and
  // queues what arrives, so a reader finds a waiting message without a
  // round trip to that thread.
  base::Result<WebSocketMessage> Read() override {
    std::lock_guard<std::mutex> lock(read_mu_);
    std::unique_lock<std::mutex> q(inbox_mu_);
    if (!reading_) {
      reading_ = true;
      net::post(io_.ioc(), [this] { ReadNext(); });
    }
    reader_waiting_ = true;
    inbox_cv_.wait(q, [this] { return !inbox_.empty() || inbox_err_; });
    reader_waiting_ = false;
    if (inbox_.empty()) return base::Unexpected(*inbox_err_);
    WebSocketMessage msg = std::move(inbox_.front());
    inbox_.pop_front();
    // The reads stopped at a full queue go on now that it has room.
    if (read_paused_ && inbox_.size() < kInboxLimit) {
      read_paused_ = false;
      net::post(io_.ioc(), [this] { ReadNext(); });
    }
    return msg;
  }

  // Writers queue in call order; the I/O thread writes what has queued
  // back to back, each under its own time limit, and tells each message's
  // callback its outcome.
  void Queue(WebSocketMessageType type, std::string data, std::optional<bool> compress,
             WebSocketWriteDone done) override {
    Outgoing out;
    out.type = type;
    out.compress = compress.value_or(compress_enabled.load()) && data.size() >= compression_threshold;
    out.data = std::move(data);
    out.timeout = std::chrono::nanoseconds(write_timeout_ns.load());
    out.done = std::move(done);
    Enqueue(std::move(out));
  }

  void QueueClose(int code, std::string reason, WebSocketWriteDone done) override {
    Outgoing out;
    out.data = std::move(reason);
    out.timeout = std::chrono::nanoseconds(write_timeout_ns.load());
    out.done = std::move(done);
    out.close_code = code;
    Enqueue(std::move(out));
  }

  void Enqueue(Outgoing out) {
    std::optional<base::Error> failed;
    bool start = false;
    {
      std::lock_guard<std::mutex> q(outbox_mu_);
      if (write_err_) {
        failed = write_err_;
      } else {
        outbox_.push_back(std::move(out));
        start = !writing_;
        writing_ = true;
      }
    }
    if (failed && out.done) out.done(base::Unexpected(*failed));
    if (!start) return;
    // An answer given on the I/O thread starts its write there and then.
    if (io_.ioc().get_executor().running_in_this_thread()) {
      WriteNext();
    } else {
      net::post(io_.ioc(), [this] { WriteNext(); });
    }
  }

  base::Status Close() override {
    {
      std::lock_guard<std::mutex> lock(close_mu_);
      if (closed_) {
        return base::Unexpected(NetErr("close tcp " + local_addr + "->" + remote_addr +
                                       ": use of closed network connection"));
      }
      closed_ = true;
    }
    net::post(io_.ioc(), [this] {
      Fail(NetErr("read tcp " + local_addr + "->" + remote_addr +
                  ": use of closed network connection"));
    });
    return base::Ok();
  }

 private:
  // The op name Go's dialer would print for a failure before the network
  // connection is up, and the read that follows once it is.
  std::string DialOp() const {
    if (local_addr.empty()) return "dial tcp " + dial_addr_;
    return "read tcp " + local_addr + "->" + remote_addr;
  }

  // On the I/O thread: reads the next message into the queue.
  void ReadNext() {
    read_active_ = true;
    // Until the next read is issued the input stays in hand: answers to it
    // join the batch, which goes when Beast next waits for the network.
    // Messages already read come one after another in one scheduler pass.
    ws_->async_read(read_buf_, net::bind_executor(DeferringExecutor(&read_queue_), [this](const error_code& e, size_t) {
      {
        std::unique_lock<std::mutex> q(inbox_mu_);
        if (e) {
          inbox_err_ = MapError(e, "read");
          inbox_cv_.notify_one();
          q.unlock();
          read_active_ = false;
          MaybeFlush();
          return;
        }
        ++messages_read_;
        WebSocketMessage msg;
        msg.type = ws_->got_text() ? WebSocketMessageType::kText : WebSocketMessageType::kBinary;
        auto data = read_buf_.data();
        msg.data.assign(static_cast<const char*>(data.data()), data.size());
        read_buf_.consume(read_buf_.size());
        if (receive_hook && reader_waiting_ && inbox_.empty()) {
          // The reader stays waiting while the hook runs: only this thread
          // adds to the inbox or ends the reads.
          q.unlock();
          if (receive_hook(msg)) {
            ReadNext();
            return;
          }
          q.lock();
        }
        inbox_.push_back(std::move(msg));
        inbox_cv_.notify_one();
        if (inbox_.size() >= kInboxLimit) {
          read_paused_ = true;  // the reader resumes the reads
          q.unlock();
          read_active_ = false;
          MaybeFlush();
          return;
        }
      }
      ReadNext();
    }));
  }

  // On the I/O thread: puts the queued messages into the batch in order,
  // then lets the batch go. Plain messages are framed here; compressed
  // ones, and any once the closing handshake began (for Beast's error), go
  // through Beast.
  void WriteNext() {
    for (;;) {
      Outgoing* out = nullptr;  // deque elements stay in place while others are added
      {
        std::lock_guard<std::mutex> q(outbox_mu_);
        if (outbox_.empty()) {
          writing_ = false;
        } else {
          out = &outbox_.front();
        }
      }
      if (out == nullptr) {
        MaybeFlush();
        return;
      }
      if (failure_) {
        FailWrites(*failure_);
        return;
      }
      const auto deadline = out->timeout.count() > 0 ? base::CondVar::DeadlineAfter(out->timeout)
                                                     : std::chrono::steady_clock::time_point::max();
      WatchDeadline(deadline);
      if (out->close_code || out->compress || !ws_->is_open()) {
        HandToBeast(*out, deadline);
        return;
      }
      ws_->next_layer().AppendMessage(out->type == WebSocketMessageType::kText, out->data);
      Batched(deadline);
    }
  }

  // On the I/O thread: the first queued message is in the batch now.
  void Batched(std::chrono::steady_clock::time_point deadline) {
    Sent sent{ws_->next_layer().Appended(), deadline, {}};
    {
      std::lock_guard<std::mutex> q(outbox_mu_);
      sent.done = std::move(outbox_.front().done);
      outbox_.pop_front();
    }
    sent_.push_back(std::move(sent));
  }

  void HandToBeast(const Outgoing& out, std::chrono::steady_clock::time_point deadline) {
    ws_->text(out.type == WebSocketMessageType::kText);
    ws_->compress(out.compress);
    handing_ = true;
    handing_deadline_ = deadline;
    auto handed = [this, deadline](const error_code& e) {
      handing_ = false;
      // A time-out that fired meanwhile still broke the connection: report
      // it, as every later call will.
      if (e || failure_) {
        FailWrites(failure_ ? *failure_ : MapError(e, "write"));
        return;
      }
      Batched(deadline);
      WriteNext();
    };
    if (out.close_code) {
      // The closing handshake ends when the peer answers; its frame is then
      // written, and no batch entry is left to report it.
      handing_close_ = true;
      ws_->async_close(ws::close_reason(static_cast<ws::close_code>(*out.close_code),
                                        boost::beast::string_view(out.data.data(), out.data.size())),
                       [this](const error_code& e) {
                         handing_ = false;
                         handing_close_ = false;
                         if (e || failure_) {
                           FailWrites(failure_ ? *failure_ : MapError(e, "write"));
                           return;
                         }
                         WebSocketWriteDone done;
                         {
                           std::lock_guard<std::mutex> q(outbox_mu_);
                           done = std::move(outbox_.front().done);
                           outbox_.pop_front();
                         }
                         if (done) done(base::Ok());
                         WriteNext();
                       });
      return;
    }
    ws_->async_write(net::buffer(out.data.data(), out.data.size()),
                     [handed](const error_code& e, size_t) { handed(e); });
  }

  // On the I/O thread: flushes the batch unless more is about to join it:
  // queued messages still going in, or input already read that may bring
  // more answers (the batch goes when the next read waits for the
  // network).
  void MaybeFlush() {
    BatchingLayer<NextLayer>& layer = ws_->next_layer();
    if (read_active_ && !layer.ReadingNetwork()) return;
    {
      std::lock_guard<std::mutex> q(outbox_mu_);
      if (writing_) return;
    }
    layer.Flush();
  }

  // The close frame goes out at once: the handshake waits for the peer's
  // answer to it.
  void OnBatchChanged() override {
    if (handing_close_) {
      ws_->next_layer().Flush();
      return;
    }
    MaybeFlush();
  }

  uint64_t MessagesRead() const override { return messages_read_; }

  // On the I/O thread: a flush ended; the messages it carried are written.
  void OnFlushed(const error_code& ec, uint64_t upto) override {
    if (ec || failure_) {
      FailWrites(failure_ ? *failure_ : MapError(ec, "write"));
      return;
    }
    while (!sent_.empty() && sent_.front().upto <= upto) {
      WebSocketWriteDone done = std::move(sent_.front().done);
      sent_.pop_front();
      if (done) done(base::Ok());
    }
    MaybeFlush();
  }

  // On the I/O thread: the writes' own timer (Beast's stream timer cannot
  // be used while a read is always pending) watches the earliest deadline
  // of the messages not yet written. It is left armed across writes,
  // since setting a timer costs system calls: when it fires early it is set
  // again for the earliest deadline.
  void WatchDeadline(std::chrono::steady_clock::time_point at) {
    if (at != std::chrono::steady_clock::time_point::max() && (!timer_armed_ || timer_expiry_ > at)) {
      ArmWriteTimer(at);
    }
  }

  std::chrono::steady_clock::time_point EarliestDeadline() const {
    auto at = handing_ ? handing_deadline_ : std::chrono::steady_clock::time_point::max();
    for (const Sent& s : sent_) at = std::min(at, s.deadline);
    return at;
  }

  void ArmWriteTimer(std::chrono::steady_clock::time_point at) {
    const uint64_t gen = ++timer_gen_;
    timer_armed_ = true;
    timer_expiry_ = at;
    write_timer_.expires_at(at);
    write_timer_.async_wait([this, gen](const error_code& ec) {
      if (ec || gen != timer_gen_) return;
      timer_armed_ = false;
      const auto earliest = EarliestDeadline();
      if (earliest == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() < earliest) {
        ArmWriteTimer(earliest);
        return;
      }
      Fail(NetErr("write tcp " + local_addr + "->" + remote_addr + ": i/o timeout", true));
    });
  }

  // On the I/O thread: ends every message not yet written, and every later
  // one, with `err`. The message Beast is taking stays queued until Beast
  // lets go of it.
  void FailWrites(const base::Error& err) {
    std::deque<Outgoing> failed;
    {
      std::lock_guard<std::mutex> q(outbox_mu_);
      if (!write_err_) write_err_ = err;
      if (handing_ && !outbox_.empty()) {
        failed.assign(std::make_move_iterator(outbox_.begin() + 1), std::make_move_iterator(outbox_.end()));
        outbox_.erase(outbox_.begin() + 1, outbox_.end());
      } else {
        failed.swap(outbox_);
        writing_ = false;
      }
    }
    std::deque<Sent> sent;
    sent.swap(sent_);
    for (Sent& m : sent) {
      if (m.done) m.done(base::Unexpected(err));
    }
    for (Outgoing& o : failed) {
      if (o.done) o.done(base::Unexpected(err));
    }
  }

  // On the I/O thread: ends a dial in progress with `err`.
  void AbortDial(base::Error err) {
    if (dial_finished_ || dial_abort_) return;
    dial_abort_ = std::move(err);
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
  }

  // On the I/O thread: breaks the connection with `cause` (the first cause
  // wins), which every pending and later read and write then reports.
  void Fail(base::Error cause) {
    if (!failure_) failure_ = std::move(cause);
    error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
    // A flush or a hand-over on the way reports the failure when it ends.
    if (!handing_ && !ws_->next_layer().Flushing()) FailWrites(*failure_);
  }

  base::Error MapError(const error_code& ec, std::string_view op) {
    if (failure_) return *failure_;
    if (ec == ws::error::closed) {
      if (op == "write") return base::Error("websocket: close sent");
      const ws::close_reason& reason = ws_->reason();
      int code = reason.code == ws::close_code::none ? 1005 : static_cast<int>(reason.code);
      return MakeWebSocketCloseError(code, std::string(reason.reason.c_str(), reason.reason.size()));
    }
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      if (op == "read") return MakeWebSocketCloseError(1006, base::ErrUnexpectedEOF().Text());
    }
    if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow) {
      return base::Error("websocket: read limit exceeded");
    }
    if (ec.category() == ws::make_error_code(ws::error::closed).category()) {
      return base::Error("websocket: " + ec.message());
    }
    return NetErr(std::string(op) + " tcp " + local_addr + "->" + remote_addr + ": " + CodeText(ec));
  }

  base::Status MakeTLSContext() {
    tls_.emplace(ssl::context::tls_client);
    error_code ec;
    tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                      ssl::context::no_tlsv1_1, ec);
    tls_->set_default_verify_paths(ec);
    if (ec) return base::Unexpected("tls: loading the system trust store: " + CodeText(ec));
    if (!options_.extra_ca_pem.empty()) {
      tls_->add_certificate_authority(net::buffer(options_.extra_ca_pem), ec);
      if (ec) return base::Unexpected("tls: invalid extra certificate authority: " + CodeText(ec));
    }
    tls_->set_verify_mode(ssl::verify_peer);
    return base::Ok();
  }

  // A failure during the dial; an abort from outside takes precedence over
  // the error it caused.
  base::Error DialError(const error_code& ec, std::string text) {
    if (dial_abort_) return *dial_abort_;
    (void)ec;
    return NetErr(std::move(text));
  }

  // The opening, in websocket_client_dial.h: instantiated in a unit of its
  // own per stream type.
  net::awaitable<base::Status> Dial(Target target, std::optional<ProxyAddress> proxy);

  WebSocketDialOptions options_;
  IoThread io_;  // declared before what its handlers use
  DeferQueue read_queue_{io_.ioc()};
  std::optional<ssl::context> tls_;
  std::optional<ws::stream<BatchingLayer<NextLayer>>> ws_;
  net::steady_timer write_timer_;  // the handshake limit, then each write's limit
  tcp::resolver resolver_;
  beast::flat_buffer read_buf_;

  // I/O thread only.
  std::string dial_addr_;
  bool dial_finished_ = false;
  std::optional<base::Error> dial_abort_;
  std::optional<base::Error> failure_;
  bool read_active_ = false;  // a read is issued, or its input is being handled
  uint64_t messages_read_ = 0;
  bool handing_ = false;      // Beast is taking the first queued message
  std::chrono::steady_clock::time_point handing_deadline_;
  // Messages in the batch or on the way: written once the flush carrying
  // append number `upto` has ended.
  struct Sent {
    uint64_t upto = 0;
    std::chrono::steady_clock::time_point deadline;
    WebSocketWriteDone done;
  };
  std::deque<Sent> sent_;
  uint64_t timer_gen_ = 0;  // counts the settings of the write timer
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point timer_expiry_;

  // Messages read ahead of the reader; the reads pause at this many.
  static constexpr size_t kInboxLimit = 64;

  std::mutex read_mu_;  // one reader at a time
  std::mutex inbox_mu_;  // guards the inbox fields
  std::condition_variable inbox_cv_;
  std::deque<WebSocketMessage> inbox_;
  std::optional<base::Error> inbox_err_;  // after the queued messages
  bool reading_ = false;
  bool reader_waiting_ = false;  // a reader waits with the inbox empty
  bool read_paused_ = false;
  std::mutex outbox_mu_;  // guards the outbox fields
  std::deque<Outgoing> outbox_;
  bool handing_close_ = false;  // I/O thread: Beast is taking a close frame
  bool writing_ = false;  // a WriteNext is posted or in progress
  std::optional<base::Error> write_err_;
  std::mutex close_mu_;  // guards closed_
  bool closed_ = false;
};

// Open a connection of each kind: websocket_client_tcp.cpp and
// websocket_client_tls.cpp.
base::Result<std::shared_ptr<WebSocketConn::Impl>> OpenTCP(const base::Context& ctx, const Target& target,
                                                          const std::optional<ProxyAddress>& proxy,
                                                          const WebSocketDialOptions& options);
base::Result<std::shared_ptr<WebSocketConn::Impl>> OpenTLS(const base::Context& ctx, const Target& target,
                                                          const std::optional<ProxyAddress>& proxy,
                                                          const WebSocketDialOptions& options);

}  // namespace websocket_internal
}  // namespace kelvara::platform
