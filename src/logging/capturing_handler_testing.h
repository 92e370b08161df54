// A handler for tests that keeps every record it is given.
#pragma once

#include <memory>
#include <string>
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
    return base::Ok();
  }
  HandlerPtr WithAttrs(std::vector<Attr>) const override { return nullptr; }
  HandlerPtr WithGroup(std::string) const override { return nullptr; }

  std::vector<Record> Records() const {
    base::MutexLock lock(mu_);
    return records_;
  }
  std::vector<std::string> Messages() const {
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }

 private:
  mutable base::Mutex mu_;
  mutable std::vector<Record> records_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::logging::logtest
