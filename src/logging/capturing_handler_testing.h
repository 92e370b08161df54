// A handler for tests that keeps every record it is given.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "logging/logger.h"

namespace kelvara::logging::logtest {

// Keeps every record, at every level; install it as the process-wide
// logger for a test. Thread-safe.
class CapturingHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return true; }
  base::Status Handle(const Record& r) const override {
    base::MutexLock lock(mu_);
    records_.push_back(r);
    cv_.SignalAll();
    return base::Ok();
  }
  HandlerPtr WithAttrs(std::vector<Attr>) const override { return nullptr; }
  HandlerPtr WithGroup(std::string) const override { return nullptr; }

  std::vector<Record> Records() const {
    base::MutexLock lock(mu_);
    return records_;
  }
  // Waits for a record with `message` (written by another thread).
  Record AwaitMessage(std::string_view message) const {
    base::MutexLock lock(mu_);
    auto match = [&](const Record& r) { return r.message == message; };
    cv_.Wait(mu_, [&]() KV_REQUIRES(mu_) { return std::ranges::any_of(records_, match); });
    return *std::ranges::find_if(records_, match);
  }
  std::vector<std::string> Messages() const {
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  mutable std::vector<Record> records_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::logging::logtest
