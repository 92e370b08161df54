// The raw ACP traffic of one agent process, redacted, kept in a bounded
// buffer in arrival order and handed to subscribers as it arrives.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "providers/acp/client.h"

namespace kelvara::acp {

struct DebugMessage {
  std::string id;
  base::Time timestamp;
  std::string direction;  // "stdin" or "stdout"
  std::string process_id;
  std::string data;

  static constexpr auto JsonFields() {
    using T = DebugMessage;
    return base::JsonRecord("acp.DebugMessage", base::JsonField("id", &T::id),
                            base::JsonField("timestamp", &T::timestamp),
                            base::JsonField("direction", &T::direction),
                            base::JsonField("process_id", &T::process_id),
                            base::JsonField("data", &T::data));
  }
};

using DebugSubscriber = std::function<void(const DebugMessage&)>;

// "dbg-HHMMSS-N": the local time of day now and the sequence number.
std::string GenerateDebugID(std::int64_t seq);

// Thread-safe. Subscribers run on the adding task without mu_ held. Held
// through a shared_ptr (an unsubscribe function may outlive the buffer).
class DebugBuffer : public std::enable_shared_from_this<DebugBuffer> {
 public:
  // max_size below 1 becomes 1; max_bytes of 0 or less: no byte limit.
  // Reserves nothing up front: an idle process costs no room.
  DebugBuffer(std::int64_t max_size, std::int64_t max_bytes);
  DebugBuffer(const DebugBuffer&) = delete;
  DebugBuffer& operator=(const DebugBuffer&) = delete;

  // Keeps the message, dropping the oldest past the count limit and past
  // the byte limit (never the newest), then calls the subscribers.
  DebugMessage Add(std::string_view direction, std::string_view process_id, std::string_view data);
  std::vector<DebugMessage> GetAll() const;
  // Drops the kept messages; the sequence and the subscribers stay.
  void Clear();
  std::int64_t Len() const;
  std::int64_t TotalBytes() const;
  // An absent callback registers nothing. The returned function removes
  // exactly this subscriber; calling it again does nothing.
  std::function<void()> Subscribe(DebugSubscriber cb);

 private:
  void DropOldestLocked() KV_REQUIRES(mu_);

  mutable base::SharedMutex mu_;
  std::deque<DebugMessage> messages_ KV_GUARDED_BY(mu_);  // oldest first
  const std::int64_t max_size_;
  const std::int64_t max_bytes_;
  std::int64_t total_bytes_ KV_GUARDED_BY(mu_) = 0;
  std::int64_t next_id_ KV_GUARDED_BY(mu_) = 0;
  std::int64_t next_subscriber_id_ KV_GUARDED_BY(mu_) = 0;
  std::map<std::int64_t, DebugSubscriber> subscribers_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::acp
