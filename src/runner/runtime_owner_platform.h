// The operating-system steps a runtime owner depends on, and the errors
// they share with the owner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kelvara::runner {

// The fixed errors of runtime ownership; compare with base::Is (they stay
// reachable when wrapped or joined).
// "runtime_owner_invalid: runtime ownership evidence is invalid"
const base::Error& ErrRuntimeOwnerInvalid();
// "runtime_owner_unconfirmed: predecessor ownership cannot be established"
const base::Error& ErrRuntimeOwnerUnconfirmed();
// "runtime_owner_conflict: another runtime owns this generation"
const base::Error& ErrRuntimeOwnerConflict();
// "runtime_launch_reused: this launch identity already belongs to a runtime
// lifetime"
const base::Error& ErrRuntimeLaunchReused();
// "runtime_owner_closed"
const base::Error& ErrRuntimeOwnerClosed();

// What identifies one process run: the machine boot it ran in, its process
// id, its start time and the SHA-256 of its executable. Also its JSON form
// inside a launch binding (every key always written).
struct RuntimeIncarnation {
  std::string boot_id;
  std::int64_t pid = 0;
  std::string started;
  std::string executable_sha256;  // 64 hexadecimal digits

  bool operator==(const RuntimeIncarnation&) const = default;

  static constexpr auto JsonFields() {
    using T = RuntimeIncarnation;
    return base::JsonRecord("runner.runtimeIncarnation", base::JsonField("boot_id", &T::boot_id),
                            base::JsonField("pid", &T::pid),
                            base::JsonField("started", &T::started),
                            base::JsonField("executable_sha256", &T::executable_sha256));
  }
};
KV_JSON_DECLARE(RuntimeIncarnation);

// The ownership lock held on an owner folder's "owner.lock".
class RuntimeOwnerLock {
 public:
  virtual ~RuntimeOwnerLock() = default;
  // Releases the lock; the platform's error on failure. Called at most once.
  virtual base::Status Close() = 0;
};

// Makes a written retirement seal durable; the platform's error on failure.
using RetirementSyncFunc = std::function<base::Status(std::string_view seal_path)>;

// The platform steps of runtime ownership. Abstract because they exist only
// where the runner's place supports runtime ownership, and so that tests
// can stand in for them; DefaultRuntimeOwnerPlatform() is this build's.
// Implementations must be safe for concurrent use.
class RuntimeOwnerPlatform {
 public:
  virtual ~RuntimeOwnerPlatform() = default;

  // Creates (or checks) the owner folder.
  virtual base::Status PrepareOwnerFolder(std::string_view folder) = 0;
  // Takes the ownership lock on `lock_path` without waiting. Fails with
  // ErrRuntimeOwnerConflict() when another runtime holds it.
  virtual base::Result<std::unique_ptr<RuntimeOwnerLock>> LockOwner(std::string_view lock_path) = 0;
  // Measures this process's incarnation.
  virtual base::Result<RuntimeIncarnation> MeasureIncarnation() = 0;
  // Creates (or checks) the owner folder's "launches" folder.
  virtual base::Status PrepareLaunchesFolder(std::string_view folder) = 0;
  // Reads a launch binding or retirement seal whole. A missing file fails
  // with an error that matches base::ErrNotExist().
  virtual base::Result<std::string> ReadEvidence(std::string_view path) = 0;
  // Writes a new launch binding file.
  virtual base::Status WriteBinding(std::string_view path, std::string_view bytes) = 0;
  // The step that makes a retirement seal durable; empty where the
  // platform has none.
  virtual RetirementSyncFunc RetirementSync() = 0;
};

// This build's platform, shared by the process. It cannot establish
// runtime ownership: every step fails with ErrRuntimeOwnerUnconfirmed() and
// it has no retirement sync. Nothing is created on disk.
std::shared_ptr<RuntimeOwnerPlatform> DefaultRuntimeOwnerPlatform();

}  // namespace kelvara::runner
