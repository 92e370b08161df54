// The process's admission of runtime work: whether the engine has blocked
// new work for one of its preparations, and how many runtime-work requests
// and engine callbacks are in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "runnerproto/runtime_work_scope.h"

namespace kelvara::runner {

// "runtime_new_work_blocked": a request that starts runtime work arrived
// while a block is in effect (also a new turn dispatch).
const base::Error& ErrRuntimeNewWorkBlocked();
// "runtime_preparation_stale": a block or allow for another scope or
// preparation, or a Client whose scope differs from the one bound.
const base::Error& ErrRuntimePreparationStale();

// Ends one counted piece of work. Calling it again does nothing; copies
// share the once. The admission must outlive it (it lives as long as the
// process).
using ReleaseFunc = std::function<void()>;

// Whether an engine method starts runtime work: its row in the method table
// has the runtime work class (the 38 methods of files, git, commands,
// projects, skills, watching, terminals, turns, sessions and runtime that
// are counted and refused while blocked). By exact name; a name outside
// the table does not.
bool StartsRuntimeWork(std::string_view method);

// One per runner process (`runtimeWorkAdmission`), shared by every Client
// of the process. Thread-safe. Lock order: mu_ before the Client's turn
// lock, before a journal's lock, before the runtime owner's lock; it is
// held only for the counting, except by a block or an allow and by turn
// admission, which hold it throughout (through Mu()).
class RuntimeWorkAdmission {
 public:
  RuntimeWorkAdmission() = default;
  RuntimeWorkAdmission(const RuntimeWorkAdmission&) = delete;
  RuntimeWorkAdmission& operator=(const RuntimeWorkAdmission&) = delete;

  // bindWorkAdmission: binds the Client's scope (runner id, admission id,
  // generation id, process instance id); binding an equal scope again
  // succeeds. Fails with ErrRuntimePreparationStale(), binding nothing,
  // when another scope is bound.
  base::Status Bind(const runnerproto::RuntimeWorkScope& client_scope);

  // beginRuntimeWork: for a method that starts runtime work, fails with
  // ErrRuntimeNewWorkBlocked() while blocked, else counts the method in
  // flight until the returned function runs. Other methods are neither
  // refused nor counted (their release does nothing).
  base::Result<ReleaseFunc> BeginRuntimeWork(std::string_view method);

  // beginRuntimeCallback: counts one engine callback in flight until the
  // returned function runs; never refused.
  ReleaseFunc BeginRuntimeCallback();

  // The lock of the admission, for turn admission, block, allow and the
  // census, which hold it across their steps.
  base::Mutex& Mu() KV_THREAD_ANNOTATION_(lock_returned(mu_)) { return mu_; }

  // The state steps of a block and an allow (validation and the census are
  // the Client's). BlockLocked: stale (ErrRuntimePreparationStale(),
  // nothing changed) when `preparation_id` was released or another block
  // is in effect; else the block is in effect from now on. AllowLocked:
  // stale when another block is in effect, or when none is and the id was
  // never released; lifts this id's block and remembers it as released.
  base::Status BlockLocked(std::string_view preparation_id) KV_REQUIRES(mu_);
  base::Status AllowLocked(std::string_view preparation_id) KV_REQUIRES(mu_);

  // The preparation whose block is in effect; empty when work is allowed.
  const std::string& PreparationIDLocked() const KV_REQUIRES(mu_) { return preparation_id_; }
  // Requests in flight by method, and callbacks in flight.
  const std::map<std::string, std::int64_t, std::less<>>& ControlsLocked() const KV_REQUIRES(mu_) {
    return controls_;
  }
  std::int64_t CallbacksLocked() const KV_REQUIRES(mu_) { return callbacks_; }
  // The scope bound first; nullopt until then.
  const std::optional<runnerproto::RuntimeWorkScope>& ScopeLocked() const KV_REQUIRES(mu_) {
    return scope_;
  }

 private:
  void ReleaseControl(const std::string& method);

  base::Mutex mu_;
  std::optional<runnerproto::RuntimeWorkScope> scope_ KV_GUARDED_BY(mu_);
  std::string preparation_id_ KV_GUARDED_BY(mu_);
  // Every preparation allowed again after its block; never shrinks.
  std::set<std::string, std::less<>> released_ KV_GUARDED_BY(mu_);
  std::map<std::string, std::int64_t, std::less<>> controls_ KV_GUARDED_BY(mu_);
  std::int64_t callbacks_ KV_GUARDED_BY(mu_) = 0;

};

// runtimeAdmission: the Client's admission in `slot`, made empty on first
// use. The caller holds the Client's turn lock, which guards `slot`, and
// not the admission's lock.
std::shared_ptr<RuntimeWorkAdmission> RuntimeAdmissionLocked(
    std::shared_ptr<RuntimeWorkAdmission>& slot);

}  // namespace kelvara::runner
