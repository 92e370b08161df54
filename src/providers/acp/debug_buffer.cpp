/*
 * Keeps a bounded history of debug messages and passes each new one to subscribers. A message is
 * stored and older ones evicted under the writer lock; subscribers run afterwards, outside it.
 * Count and byte total change together, so both limits hold without rescanning.
 */
#include "providers/acp/debug_buffer.h"

#include <fmt/format.h>

#include "platform/process.h"

namespace kelvara::acp {

// The clock part repeats daily, so the sequence number tells IDs apart: number 12 at 09:05:07
// local time gives "dbg-090507-12".
std::string GenerateDebugID(std::int64_t seq) {
  const base::Time now = base::Time::Now();
  const base::Time local = now.InOffset(platform::LocalOffsetSeconds(now.Unix()));
  return fmt::format("dbg-{:02}{:02}{:02}-{}", local.Hour(), local.Minute(), local.Second(), seq);
}

// A count of at least 1 ensures that Add evicts only from a non-empty queue. A byte limit of zero
// or less means none.
DebugBuffer::DebugBuffer(std::int64_t max_size, std::int64_t max_bytes)
    : max_size_(max_size < 1 ? 1 : max_size), max_bytes_(max_bytes) {}

void DebugBuffer::DropOldestLocked() {
  total_bytes_ -= static_cast<std::int64_t>(messages_.front().data.size());
  messages_.pop_front();
}

DebugMessage DebugBuffer::Add(std::string_view direction, std::string_view process_id,
                              std::string_view data) {
  std::vector<DebugSubscriber> callbacks;
  DebugMessage msg;
  {
    base::WriterLock lock(mu_);
    ++next_id_;
    msg = DebugMessage{GenerateDebugID(next_id_), base::Time::Now(), std::string(direction),
                       std::string(process_id), std::string(data)};
    if (static_cast<std::int64_t>(messages_.size()) >= max_size_) DropOldestLocked();
    messages_.push_back(msg);
    total_bytes_ += static_cast<std::int64_t>(msg.data.size());
    // The newest message survives even if it alone exceeds the limit.
    if (max_bytes_ > 0) {
      while (total_bytes_ > max_bytes_ && messages_.size() > 1) DropOldestLocked();
    }
    // Copied so that a callback can use the buffer without deadlocking; one just unsubscribed may
    // still be called once.
    callbacks.reserve(subscribers_.size());
    for (const auto& [id, cb] : subscribers_) callbacks.push_back(cb);
  }
  for (const DebugSubscriber& cb : callbacks) cb(msg);
  return msg;
}

std::vector<DebugMessage> DebugBuffer::GetAll() const {
  base::ReaderLock lock(mu_);
  return {messages_.begin(), messages_.end()};
}

void DebugBuffer::Clear() {
  base::WriterLock lock(mu_);
  messages_.clear();
  total_bytes_ = 0;
}

std::int64_t DebugBuffer::Len() const {
  base::ReaderLock lock(mu_);
  return static_cast<std::int64_t>(messages_.size());
}

std::int64_t DebugBuffer::TotalBytes() const {
  base::ReaderLock lock(mu_);
  return total_bytes_;
}

std::function<void()> DebugBuffer::Subscribe(DebugSubscriber cb) {
  if (!cb) return [] {};
  std::int64_t id;
  {
    base::WriterLock lock(mu_);
    id = ++next_subscriber_id_;
    subscribers_.emplace(id, std::move(cb));
  }
  // The weak reference lets the returned function outlive the buffer.
  return [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) {
      base::WriterLock lock(self->mu_);
      self->subscribers_.erase(id);
    }
  };
}

}  // namespace kelvara::acp
