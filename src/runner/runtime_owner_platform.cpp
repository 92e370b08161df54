#include "runner/runtime_owner_platform.h"

namespace kelvara::runner {
namespace {

// Runtime ownership needs evidence (boot identity, process start time, a
// lock that survives only with its process) that this build does not
// collect, so every step refuses rather than vouch for a predecessor.
class UnconfirmedRuntimeOwnerPlatform final : public RuntimeOwnerPlatform {
 public:
  base::Status PrepareOwnerFolder(std::string_view) override { return Refuse(); }
  base::Result<std::unique_ptr<RuntimeOwnerLock>> LockOwner(std::string_view) override {
    return Refuse();
  }
  base::Result<RuntimeIncarnation> MeasureIncarnation() override { return Refuse(); }
  base::Status PrepareLaunchesFolder(std::string_view) override { return Refuse(); }
  base::Result<std::string> ReadEvidence(std::string_view) override { return Refuse(); }
  base::Status WriteBinding(std::string_view, std::string_view) override { return Refuse(); }
  RetirementSyncFunc RetirementSync() override { return nullptr; }

 private:
  static std::unexpected<base::Error> Refuse() {
    return base::Unexpected(ErrRuntimeOwnerUnconfirmed());
  }
};

const base::Error& Fixed(const char* text) {
  // Leaked on purpose: sentinels live as long as the process.
  return *new base::Error(text);
}

}  // namespace

const base::Error& ErrRuntimeOwnerInvalid() {
  static const base::Error& kErr =
      Fixed("runtime_owner_invalid: runtime ownership evidence is invalid");
  return kErr;
}

const base::Error& ErrRuntimeOwnerUnconfirmed() {
  static const base::Error& kErr =
      Fixed("runtime_owner_unconfirmed: predecessor ownership cannot be established");
  return kErr;
}

const base::Error& ErrRuntimeOwnerConflict() {
  static const base::Error& kErr =
      Fixed("runtime_owner_conflict: another runtime owns this generation");
  return kErr;
}

const base::Error& ErrRuntimeLaunchReused() {
  static const base::Error& kErr = Fixed(
      "runtime_launch_reused: this launch identity already belongs to a runtime lifetime");
  return kErr;
}

const base::Error& ErrRuntimeOwnerClosed() {
  static const base::Error& kErr = Fixed("runtime_owner_closed");
  return kErr;
}

std::shared_ptr<RuntimeOwnerPlatform> DefaultRuntimeOwnerPlatform() {
  static const std::shared_ptr<RuntimeOwnerPlatform> kPlatform =
      std::make_shared<UnconfirmedRuntimeOwnerPlatform>();
  return kPlatform;
}

KV_JSON_DEFINE(RuntimeIncarnation);

}  // namespace kelvara::runner
