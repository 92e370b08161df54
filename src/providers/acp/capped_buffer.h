// The combined output of one terminal, keeping only its newest bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/sync.h"

namespace kelvara::acp {

// Keeps the last `max_bytes` bytes written, moved forward to the next
// UTF-8 character start so that the text never begins inside a character.
// Safe for concurrent use.
class CappedBuffer {
 public:
  explicit CappedBuffer(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Never fails: the command writing into it must not see a write error.
  void Write(std::string_view data);
  std::string String() const;
  // Some output was dropped (set once, never cleared).
  bool Overflow() const;

 private:
  const std::size_t max_bytes_;
  mutable base::Mutex mu_;
  // Holds up to twice the cap, so that dropping old bytes costs a copy only
  // once per cap's worth of output; String() reads the newest cap's worth.
  std::string buf_ KV_GUARDED_BY(mu_);
  bool overflow_ KV_GUARDED_BY(mu_) = false;
};

}  // namespace kelvara::acp
