/*
 * Defines the three plain native-state errors and the conversion that wraps them in a
 * NativeStateError with a reason and a fixed sentence. NativeStateFailure picks the reason from
 * the cause chain, MakeNativeStateError builds the value, and FindNativeStateError gets the detail
 * back out of it.
 */
#include "providers/credentialprojection/native_state_error.h"

#include <memory>
#include <utility>

namespace kelvara::credentialprojection {

const base::Error& ErrNativeStateBusy() {
  static const base::Error err("native_state_busy");
  return err;
}

const base::Error& ErrNativeStateUnavailable() {
  static const base::Error err("native_state_unavailable");
  return err;
}

const base::Error& ErrNativeStateScopeMismatch() {
  static const base::Error err("native_state_scope_mismatch");
  return err;
}

NativeStateError::NativeStateError(std::string reason, std::optional<base::Error> cause,
                                   std::int64_t owner_pid, std::string owner_incarnation)
    : reason_(std::move(reason)),
      cause_(std::move(cause)),
      owner_pid_(owner_pid),
      owner_incarnation_(std::move(owner_incarnation)) {}

std::string NativeStateError::Error() const {
  if (reason_ == kReasonOwnerUnconfirmed) {
    return "Native agent ownership could not be confirmed; saved state was preserved.";
  }
  // Any reason other than "owner_unconfirmed" gets this sentence, including one not declared in
  // the header.
  return "Retained native agent state could not be validated; saved state was preserved.";
}

base::Error MakeNativeStateError(std::string_view reason, std::optional<base::Error> cause) {
  auto detail = std::make_shared<const NativeStateError>(std::string(reason), cause);
  std::vector<base::Error> causes;
  if (cause) causes.push_back(*cause);
  // The text has to be read before `detail` is moved into the error below.
  std::string text = detail->Error();
  return base::Error::WithDetail(
      std::move(text), std::shared_ptr<const runnerservices::NativeStateFailure>(std::move(detail)),
      std::move(causes));
}

// The lookup goes by the interface under which the detail was stored; the cast then gives nullptr
// for no match and for another implementation of it.
const NativeStateError* FindNativeStateError(const base::Error& err) {
  return dynamic_cast<const NativeStateError*>(
      runnerservices::FindCapability<runnerservices::NativeStateFailure>(err));
}

base::Error NativeStateFailure(const base::Error& err) {
  // This check comes first so that a failure keeps its first reason and is not wrapped twice.
  if (FindNativeStateError(err) != nullptr) return err;
  // An error that wraps both busy and unavailable counts as busy, because this test precedes the
  // next.
  if (base::Is(err, ErrNativeStateBusy())) {
    return MakeNativeStateError(kReasonOwnerUnconfirmed, err);
  }
  if (base::Is(err, ErrNativeStateUnavailable()) || base::Is(err, ErrNativeStateScopeMismatch())) {
    return MakeNativeStateError(kReasonStateInvalid, err);
  }
  return err;
}

base::Status NativeStateFailure(base::Status st) {
  if (st) return st;
  return base::Unexpected(NativeStateFailure(st.error()));
}

}  // namespace kelvara::credentialprojection
