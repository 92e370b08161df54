// Failures of an agent home's native state: three plain base errors and
// NativeStateError, the refusal the user and the engine see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runnerservices/error_capabilities.h"

namespace kelvara::credentialprojection {

// "native_state_busy": another holder or writer owns the state.
const base::Error& ErrNativeStateBusy();
// "native_state_unavailable": the native state cannot be used here.
const base::Error& ErrNativeStateUnavailable();
// "native_state_scope_mismatch": the home's key is not valid.
const base::Error& ErrNativeStateScopeMismatch();

inline constexpr std::string_view kReasonOwnerUnconfirmed = "owner_unconfirmed";
inline constexpr std::string_view kReasonStateInvalid = "state_invalid";

// Saved native state that is preserved rather than taken over. Carried as
// the runner's NativeStateFailure capability, so the engine link and the
// turn runner find it through any wrapping.
class NativeStateError final : public runnerservices::NativeStateFailure {
 public:
  NativeStateError(std::string reason, std::optional<base::Error> cause,
                   std::int64_t owner_pid = 0, std::string owner_incarnation = {});

  // The fixed sentence for the reason.
  std::string Error() const;
  const std::optional<base::Error>& Unwrap() const { return cause_; }
  const std::string& NativeStateUnavailableReason() const { return reason_; }
  std::string NativeStateReason() const override { return reason_; }
  std::int64_t OwnerPID() const { return owner_pid_; }
  const std::string& OwnerIncarnation() const { return owner_incarnation_; }

 private:
  std::string reason_;
  std::optional<base::Error> cause_;
  std::int64_t owner_pid_;
  std::string owner_incarnation_;
};

// The error value of a NativeStateError: its sentence as text, wrapping
// `cause`.
base::Error MakeNativeStateError(std::string_view reason, std::optional<base::Error> cause);

// The NativeStateError in the chain of `err`, or nullptr.
const NativeStateError* FindNativeStateError(const base::Error& err);

// Normalises a native-state failure: a NativeStateError passes as it is; one
// that wraps "native_state_busy" becomes "owner_unconfirmed", one that wraps
// "native_state_unavailable" or "native_state_scope_mismatch"
// "state_invalid"; anything else passes unchanged.
base::Error NativeStateFailure(const base::Error& err);
base::Status NativeStateFailure(base::Status st);

}  // namespace kelvara::credentialprojection
