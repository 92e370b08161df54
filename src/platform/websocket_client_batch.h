// The layer under Beast's WebSocket stream that gathers writes: what Beast
// writes (data, pings, pongs, close frames) collects in a batch that goes
// to the network in one write when the owner flushes it, so answers to the
// messages of one read leave together. Reads pass through, after a short
// wait while the link is busy (read_coalescer.h). Only the
// websocket_client*.cpp files include this (through the internal header).
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/random.h"
#include "platform/read_coalescer.h"

namespace kelvara::platform::websocket_internal {

// Whether the stream holds input it has read from the network but not
// yet handed on: a TLS read may hand on less than it took in.
inline bool InputBuffered(boost::asio::ip::tcp::socket&) { return false; }
template <class Next>
bool InputBuffered(boost::beast::ssl_stream<Next>& s) {
  SSL* ssl = s.native_handle();
  return SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

// What the layer tells its owner, on the I/O thread.
class BatchOwner {
 public:
  virtual ~BatchOwner() = default;
  // Bytes joined the batch, or a read from the network is about to start:
  // a point at which the owner may flush.
  virtual void OnBatchChanged() = 0;
  // A flush ended; on success it delivered every append up to number
  // `upto` (see Appended).
  virtual void OnFlushed(const boost::system::error_code& ec, std::uint64_t upto) = 0;
  // How many whole messages have been read so far.
  virtual std::uint64_t MessagesRead() const = 0;
};

template <class Inner>
class BatchingLayer {
 public:
  using executor_type = typename Inner::executor_type;
  using next_layer_type = Inner;

  template <class... Args>
  explicit BatchingLayer(Args&&... args) : inner_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  Inner& next_layer() noexcept { return inner_; }
  const Inner& next_layer() const noexcept { return inner_; }

  // Set once, before the first read or write.
  void SetOwner(BatchOwner* owner) { owner_ = owner; }
  // How many appends there have been.
  std::uint64_t Appended() const { return appended_; }
  // Whether a read from the network is outstanding.
  bool ReadingNetwork() const { return net_reads_ > 0; }
  bool Flushing() const { return flushing_; }

  // Appends one whole, uncompressed data message as a single masked client
  // frame (what Beast would write for it), without a round through Beast.
  void AppendMessage(bool text, std::string_view payload) {
    unsigned char head[14];
    std::size_t n = 0;
    head[n++] = static_cast<unsigned char>(0x80 | (text ? 0x1 : 0x2));  // FIN, opcode
    const std::uint64_t len = payload.size();
    if (len < 126) {
      head[n++] = static_cast<unsigned char>(0x80 | len);
    } else if (len <= 0xffff) {
      head[n++] = 0x80 | 126;
      for (int shift = 8; shift >= 0; shift -= 8) head[n++] = static_cast<unsigned char>(len >> shift);
    } else {
      head[n++] = 0x80 | 127;
      for (int shift = 56; shift >= 0; shift -= 8) head[n++] = static_cast<unsigned char>(len >> shift);
    }
    const std::array<unsigned char, 4> key = NextMask();
    std::memcpy(head + n, key.data(), key.size());
    n += key.size();
    const std::size_t at = batch_.size();
    batch_.resize(at + n + payload.size());
    char* out = batch_.data() + at;
    std::memcpy(out, head, n);
    out += n;
    for (std::size_t i = 0; i < payload.size(); ++i) {
      out[i] = static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i & 3]);
    }
    ++appended_;
  }

  // Starts writing the batch unless it is empty or a flush is on the way.
  void Flush() {
    if (flushing_ || batch_.empty()) return;
    flushing_ = true;
    sending_.swap(batch_);
    const std::uint64_t upto = appended_;
    boost::asio::async_write(inner_, boost::asio::buffer(sending_),
                             [this, upto](const boost::system::error_code& ec, std::size_t) {
                               flushing_ = false;
                               sending_.clear();
                               owner_->OnFlushed(ec, upto);
                               if (after_flush_ && !flushing_) {
                                 // The owner flushed what gathered meanwhile, or
                                 // there was nothing: teardown goes on.
                                 if (batch_.empty()) {
                                   RunAfterFlush();
                                 } else {
                                   Flush();
                                 }
                               }
                             });
  }

  // Runs fn once everything appended so far is flushed (or failed).
  void AfterFlush(std::function<void()> fn) {
    after_flush_ = std::move(fn);
    if (!flushing_ && batch_.empty()) {
      RunAfterFlush();
      return;
    }
    Flush();
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          ++net_reads_;
          owner_->OnBatchChanged();
          const auto wait = coalescer_.BeforeRead(ReadCoalescer::Clock::now(), owner_->MessagesRead());
          // The batch has gone. The I/O thread is this connection's own, so
          // it sleeps: a timer would wake it for each message that arrives.
          if (wait.count() > 0) std::this_thread::sleep_for(wait);
          ReadNetwork(b, std::move(handler));
        },
        token, buffers);
  }

  // Takes the bytes into the batch and completes at once.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          const std::size_t n = boost::asio::buffer_size(b);
          const std::size_t at = batch_.size();
          batch_.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(batch_.data() + at, n), b);
          ++appended_;
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          boost::asio::post(ex, boost::beast::bind_front_handler(std::move(handler), boost::system::error_code(), n));
          owner_->OnBatchChanged();
        },
        token, buffers);
  }

 private:
  template <class MutableBuffers, class Handler>
  void ReadNetwork(const MutableBuffers& b, Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler, get_executor());
    const std::size_t room = boost::asio::buffer_size(b);
    inner_.async_read_some(
        b, boost::asio::bind_executor(ex, [this, room, h = std::move(handler)](const boost::system::error_code& ec,
                                                                                 std::size_t n) mutable {
          --net_reads_;
          coalescer_.AfterRead(n == room || InputBuffered(inner_));
          std::move(h)(ec, n);
        }));
  }

  // Masking keys from the system's random source, drawn many at a time.
  std::array<unsigned char, 4> NextMask() {
    if (mask_at_ == masks_.size()) {
      if (!FillRandom(masks_)) {
        std::random_device rd;
        for (unsigned char& b : masks_) b = static_cast<unsigned char>(rd());
      }
      mask_at_ = 0;
    }
    std::array<unsigned char, 4> key;
    std::memcpy(key.data(), masks_.data() + mask_at_, key.size());
    mask_at_ += key.size();
    return key;
  }

  void RunAfterFlush() {
    std::function<void()> fn = std::move(after_flush_);
    after_flush_ = nullptr;
    fn();
  }

  Inner inner_;
  BatchOwner* owner_ = nullptr;
  std::string batch_;    // appended, not yet on the way
  std::string sending_;  // the flush on the way
  bool flushing_ = false;
  std::uint64_t appended_ = 0;
  int net_reads_ = 0;
  std::array<unsigned char, 512> masks_{};
  std::size_t mask_at_ = masks_.size();
  std::function<void()> after_flush_;
  ReadCoalescer coalescer_;
};

// Beast ends a connection through the layer: what is batched (its close
// frame) goes out first.
template <class Inner, class Handler>
void async_teardown(boost::beast::role_type role, BatchingLayer<Inner>& layer, Handler&& handler) {
  // Held through a shared pointer: the handler moves only, the function
  // copies.
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  layer.AfterFlush([role, &layer, h] {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, layer.next_layer(), std::move(*h));
  });
}

template <class Inner>
void teardown(boost::beast::role_type role, BatchingLayer<Inner>& layer, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, layer.next_layer(), ec);
}

}  // namespace kelvara::platform::websocket_internal
