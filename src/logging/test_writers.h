// Writers for tests: one that collects what it is given, and one that can
// block and fail on cue.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "base/task.h"
#include "logging/writer.h"

namespace kelvara::logging::logtest {

// Collects each Write as one entry. Thread-safe.
class RecordingWriter : public Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    base::MutexLock lock(mu_);
    writes_.emplace_back(data);
    cv_.SignalAll();
    return data.size();
  }
  std::vector<std::string> Writes() {
    base::MutexLock lock(mu_);
    return writes_;
  }
  std::string Text() {
    base::MutexLock lock(mu_);
    std::string out;
    for (const std::string& w : writes_) out += w;
    return out;
  }
  // Waits (up to a generous safety limit) until `n` writes arrived.
  bool WaitForWrites(size_t n) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, std::chrono::seconds(30),
                       [&]() KV_REQUIRES(mu_) { return writes_.size() >= n; });
  }

 protected:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> writes_ KV_GUARDED_BY(mu_);
};

// A sink whose first write blocks until Release(), and whose calls listed
// in `failing_calls` (1-based) fail with "sink failed". Only the writes that
// succeed are recorded.
class ScriptedSink : public Writer {
 public:
  explicit ScriptedSink(bool block_first, std::set<int> failing_calls = {})
      : block_first_(block_first), failing_(std::move(failing_calls)) {}

  base::Result<size_t> Write(std::string_view data) override {
    int call;
    {
      base::MutexLock lock(mu_);
      call = ++calls_;
    }
    if (call == 1) {
      entered_.Fire();
      if (block_first_) release_.Wait();
    }
    base::MutexLock lock(mu_);
    if (failing_.contains(call)) return base::Unexpected("sink failed");
    writes_.emplace_back(data);
    cv_.SignalAll();
    return data.size();
  }

  // Fired when the first write has started.
  base::Signal& entered() { return entered_; }
  void Release() { release_.Fire(); }

  std::vector<std::string> Writes() {
    base::MutexLock lock(mu_);
    return writes_;
  }
  bool WaitForWrites(size_t n) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, std::chrono::seconds(30),
                       [&]() KV_REQUIRES(mu_) { return writes_.size() >= n; });
  }

 private:
  const bool block_first_;
  const std::set<int> failing_;
  base::Signal entered_;
  base::Signal release_;
  base::Mutex mu_;
  base::CondVar cv_;
  int calls_ KV_GUARDED_BY(mu_) = 0;
  std::vector<std::string> writes_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::logging::logtest
