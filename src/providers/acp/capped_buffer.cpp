/*
 * Bounds a command's output: Write lets the buffer reach twice the cap before trimming it, and
 * String cuts out the newest part and repairs a split character.
 */
#include "providers/acp/capped_buffer.h"

namespace kelvara::acp {

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void CappedBuffer::Write(std::string_view data) {
  base::MutexLock lock(mu_);
  if (data.size() >= max_bytes_) {
    if (data.size() > max_bytes_ || !buf_.empty()) overflow_ = true;
    buf_.assign(data.substr(data.size() - max_bytes_));
    return;
  }
  // With a cap of 10, 15 bytes held and 8 arriving, 23 exceeds 20, so keep is 2 and the buffer
  // ends at 10 bytes. A buffer above the cap has already set overflow_.
  if (buf_.size() + data.size() > 2 * max_bytes_) {
    std::size_t keep = max_bytes_ - data.size();
    buf_.erase(0, buf_.size() - keep);
  }
  buf_.append(data);
  if (buf_.size() > max_bytes_) overflow_ = true;
}

std::string CappedBuffer::String() const {
  base::MutexLock lock(mu_);
  // After a drop, even a buffer of exactly the cap may begin inside a character, so it must go
  // through the trimming below.
  if (buf_.size() <= max_bytes_ && !overflow_) return buf_;
  std::size_t start = buf_.size() > max_bytes_ ? buf_.size() - max_bytes_ : 0;
  // A cut inside a character drops its remaining bytes (at most three).
  for (int i = 0; i < 3 && start < buf_.size() && IsContinuation(buf_[start]); ++i) ++start;
  return buf_.substr(start);
}

bool CappedBuffer::Overflow() const {
  base::MutexLock lock(mu_);
  return overflow_;
}

}  // namespace kelvara::acp
