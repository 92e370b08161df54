// When to wait before the next read from the network. While a peer keeps
// messages coming (an engine with many requests in flight), a short wait
// before each read lets several arrive, so that one wake-up, one read and
// one write serve them all instead of one each. Two waits in a row that
// gathered fewer than two messages each show a peer that sends one at a
// time and waits for the answer; waits then stop for a while, so such
// exchanges keep their pace. A quiet link never waits, nor a read that
// follows one that left more waiting: it counts with the read before.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelvara::platform {

class ReadCoalescer {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest wait before a read.
  static constexpr std::chrono::microseconds kWindow{100};
  // Reads that start closer together than this mean a busy link.
  static constexpr std::chrono::microseconds kBusyGap{500};
  // How long waits stay off after two in a row gathered too little.
  static constexpr std::chrono::milliseconds kBackoff{10};

  // A read from the network is about to start at `now`; `messages` counts
  // the messages completed so far. Returns how long to wait before it.
  std::chrono::microseconds BeforeRead(Clock::time_point now, std::uint64_t messages) {
    // A read of what is already waiting belongs to the read before it.
    if (filled_) return std::chrono::microseconds(0);
    const std::uint64_t gathered = messages - messages_;
    messages_ = messages;
    if (waited_) {
      poor_waits_ = gathered < 2 ? poor_waits_ + 1 : 0;
      if (poor_waits_ == 2) {
        poor_waits_ = 0;
        off_until_ = now + kBackoff;
      }
    }
    const bool busy = started_ && now - last_start_ < kBusyGap;
    started_ = true;
    last_start_ = now;
    waited_ = busy && now >= off_until_;
    return waited_ ? kWindow : std::chrono::microseconds(0);
  }

  // The read ended; `filled` when it filled the buffer it was given, or
  // left input behind in the layer below.
  void AfterRead(bool filled) { filled_ = filled; }

 private:
  std::uint64_t messages_ = 0;
  bool started_ = false;
  Clock::time_point last_start_;
  bool filled_ = false;
  bool waited_ = false;
  int poor_waits_ = 0;
  Clock::time_point off_until_;
};

}  // namespace kelvara::platform
