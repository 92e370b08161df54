/*
 * Counts runtime work and engine callbacks in flight, and refuses new runtime work while a
 * preparation's block is set. Each piece of work enters through a Begin method and leaves through
 * the function it returns; both ends take mu_, so a caller holding Mu() sees counts and block
 * state that agree. An id that was blocked and then allowed is kept as released and cannot block
 * again.
 */
#include "runner/runtime_work_admission.h"

#include <atomic>
#include <utility>

#include "runner/method_table.h"

namespace kelvara::runner {
namespace {

// A release that runs `fn` on its first call only, whichever copy makes it.
ReleaseFunc Once(std::function<void()> fn) {
  // Copying a std::function copies its captures, so the flag sits behind a shared pointer;
  // exchange returns the old value, which is false for one caller alone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true)) fn();
  };
}

}  // namespace

const base::Error& ErrRuntimeNewWorkBlocked() {
  static const base::Error err("runtime_new_work_blocked");
  return err;
}

const base::Error& ErrRuntimePreparationStale() {
  static const base::Error err("runtime_preparation_stale");
  return err;
}

bool StartsRuntimeWork(std::string_view method) {
  const MethodRow* row = FindMethodRow(method);
  return row != nullptr && row->work == WorkClass::kRuntime;
}

base::Status RuntimeWorkAdmission::Bind(const runnerproto::RuntimeWorkScope& client_scope) {
  base::MutexLock lock(mu_);
  if (scope_ && *scope_ != client_scope) return base::Unexpected(ErrRuntimePreparationStale());
  scope_ = client_scope;
  return base::Ok();
}

base::Result<ReleaseFunc> RuntimeWorkAdmission::BeginRuntimeWork(std::string_view method) {
  if (!StartsRuntimeWork(method)) return ReleaseFunc([] {});
  std::string name(method);
  {
    base::MutexLock lock(mu_);
    // The check and the count share one hold of the lock, so no request can be counted after a
    // block has taken effect.
    if (!preparation_id_.empty()) return base::Unexpected(ErrRuntimeNewWorkBlocked());
    ++controls_[name];
  }
  return Once([this, name = std::move(name)] { ReleaseControl(name); });
}

void RuntimeWorkAdmission::ReleaseControl(const std::string& method) {
  base::MutexLock lock(mu_);
  auto it = controls_.find(method);
  if (it == controls_.end()) return;
  // A count of 2 drops to 1 and stays; 1 drops to 0 and its entry goes, so the map lists just the
  // methods in flight.
  if (--it->second <= 0) controls_.erase(it);
}

ReleaseFunc RuntimeWorkAdmission::BeginRuntimeCallback() {
  {
    base::MutexLock lock(mu_);
    ++callbacks_;
  }
  return Once([this] {
    base::MutexLock lock(mu_);
    --callbacks_;
  });
}

base::Status RuntimeWorkAdmission::BlockLocked(std::string_view preparation_id) {
  // A late repeat of a block that was already allowed is stale, while repeating the block in
  // effect succeeds and changes nothing.
  if (released_.contains(preparation_id) ||
      (!preparation_id_.empty() && preparation_id_ != preparation_id)) {
    return base::Unexpected(ErrRuntimePreparationStale());
  }
  preparation_id_ = std::string(preparation_id);
  return base::Ok();
}

base::Status RuntimeWorkAdmission::AllowLocked(std::string_view preparation_id) {
  if (!preparation_id_.empty() && preparation_id_ != preparation_id) {
    return base::Unexpected(ErrRuntimePreparationStale());
  }
  if (!preparation_id_.empty()) {
    // Recorded before the clear, because the argument may be a view into preparation_id_ itself.
    released_.emplace(preparation_id);
    preparation_id_.clear();
    return base::Ok();
  }
  if (!released_.contains(preparation_id)) return base::Unexpected(ErrRuntimePreparationStale());
  return base::Ok();
}

std::shared_ptr<RuntimeWorkAdmission> RuntimeAdmissionLocked(
    std::shared_ptr<RuntimeWorkAdmission>& slot) {
  if (slot == nullptr) slot = std::make_shared<RuntimeWorkAdmission>();
  return slot;
}

}  // namespace kelvara::runner
