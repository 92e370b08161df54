// The executor of the read path. Beast hands each message that is already
// buffered to its handler through a post, and every post costs a pass of
// the Asio scheduler with its epoll_wait. Bound to this executor, those
// posts join a queue that the I/O thread empties in one go, so a read that
// brought many messages is taken apart in one scheduler pass. Only the
// websocket_client*.cpp files include this (through the internal header).
#pragma once

#include <boost/asio.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <type_traits>
#include <utility>

namespace kelvara::platform::websocket_internal {

// A move-only callable run once (std::move_only_function is missing from
// the libc++ that the thread-safety analysis compiles with).
class Deferred {
 public:
  template <class F>
  explicit Deferred(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  void operator()() { impl_->Run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    void Run() override { std::move(f)(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// The queue behind DeferringExecutor. I/O thread only, apart from Defer
// from elsewhere, which goes through the io_context.
class DeferQueue {
 public:
  explicit DeferQueue(boost::asio::io_context& ioc) : ioc_(ioc) {}
  DeferQueue(const DeferQueue&) = delete;
  DeferQueue& operator=(const DeferQueue&) = delete;

  boost::asio::io_context& context() const noexcept { return ioc_; }
  bool InThisThread() const noexcept { return ioc_.get_executor().running_in_this_thread(); }

  // Runs `f` now; what it defers runs after it, before this returns.
  template <class F>
  void RunNow(F&& f) {
    if (draining_) {
      std::forward<F>(f)();
      return;
    }
    draining_ = true;
    std::forward<F>(f)();
    Drain();
  }

  void Defer(Deferred fn) {
    if (!InThisThread()) {
      boost::asio::post(ioc_, [this, fn = std::move(fn)]() mutable { Defer(std::move(fn)); });
      return;
    }
    queue_.push_back(std::move(fn));
    if (draining_ || scheduled_) return;
    Schedule();
  }

  // Drops what waits without running it; once the I/O thread has stopped.
  void Clear() { queue_.clear(); }

 private:
  // A bound on one pass, so that timers and writes of other threads get
  // their turn during a long burst of input.
  static constexpr std::size_t kPassLimit = 256;

  void Schedule() {
    scheduled_ = true;
    boost::asio::post(ioc_, [this] {
      scheduled_ = false;
      draining_ = true;
      Drain();
    });
  }

  // With draining_ set: runs the queue, then clears the flag.
  void Drain() {
    std::size_t ran = 0;
    while (!queue_.empty()) {
      if (++ran > kPassLimit) {
        draining_ = false;
        if (!scheduled_) Schedule();
        return;
      }
      Deferred fn = std::move(queue_.front());
      queue_.pop_front();
      fn();
    }
    draining_ = false;
  }

  boost::asio::io_context& ioc_;
  std::deque<Deferred> queue_;
  bool draining_ = false;
  bool scheduled_ = false;
};

// A never-blocking execution (a post) joins the queue; a possibly-blocking
// one (the completion of a socket read) runs at once on the I/O thread and
// takes the queue with it.
class DeferringExecutor {
 public:
  explicit DeferringExecutor(DeferQueue* queue, bool never = false) noexcept : queue_(queue), never_(never) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return queue_->context();
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                  : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  DeferringExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return DeferringExecutor(queue_, true);
  }
  DeferringExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return DeferringExecutor(queue_, false);
  }

  template <class F>
  void execute(F&& f) const {
    if (!never_ && queue_->InThisThread()) {
      queue_->RunNow(std::forward<F>(f));
      return;
    }
    queue_->Defer(Deferred(std::forward<F>(f)));
  }

  bool operator==(const DeferringExecutor& other) const noexcept {
    return queue_ == other.queue_ && never_ == other.never_;
  }
  bool operator!=(const DeferringExecutor& other) const noexcept { return !(*this == other); }

 private:
  DeferQueue* queue_;
  bool never_;
};

}  // namespace kelvara::platform::websocket_internal
