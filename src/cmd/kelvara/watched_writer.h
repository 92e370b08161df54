// Test support: an output stream whose text a test can wait for, for
// commands that tell events from several tasks.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "logging/writer.h"

namespace kelvara::cmd::cmdtest {

class WatchedWriter final : public logging::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    base::MutexLock lock(mu_);
    text_ += data;
    cv_.SignalAll();
    return data.size();
  }
  // True once `part` has been written `times` times (within 30 s).
  bool WaitFor(std::string_view part, int times = 1) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, std::chrono::seconds(30),
                       [&]() KV_NO_THREAD_SAFETY_ANALYSIS { return Count(part) >= times; });
  }
  std::string Text() {
    base::MutexLock lock(mu_);
    return text_;
  }
  int Occurrences(std::string_view part) {
    base::MutexLock lock(mu_);
    return Count(part);
  }

 private:
  int Count(std::string_view part) const KV_REQUIRES(mu_) {
    int n = 0;
    for (std::size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + 1)) ++n;
    return n;
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::string text_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::cmd::cmdtest
