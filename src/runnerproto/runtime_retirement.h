// "runtime/retirement/status": whether an earlier runner process has
// provably released the runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodRuntimeRetirementStatus = "runtime/retirement/status";

// Whether the earlier process is known to be gone.
enum class RuntimeRetirementState { kUnset, kRetired, kUnconfirmed };

// What shows that the earlier process is gone: it shut down gracefully, or
// the machine has booted since.
enum class RuntimeRetirementBasis { kUnset, kGracefulShutdown, kColdBoot };

}  // namespace kelvara::runnerproto

namespace kelvara::base {

template <>
struct JsonCodec<runnerproto::RuntimeRetirementState>
    : JsonEnumCodec<JsonCodec<runnerproto::RuntimeRetirementState>,
                    runnerproto::RuntimeRetirementState> {
  static constexpr std::string_view kGoName = "runnerproto.RuntimeRetirementState";
  static constexpr std::string_view kInvalid = "invalid runtime retirement enum value";
  static constexpr std::pair<runnerproto::RuntimeRetirementState, std::string_view> kWords[] = {
      {runnerproto::RuntimeRetirementState::kUnset, ""},
      {runnerproto::RuntimeRetirementState::kRetired, "retired"},
      {runnerproto::RuntimeRetirementState::kUnconfirmed, "unconfirmed"}};
};

template <>
struct JsonCodec<runnerproto::RuntimeRetirementBasis>
    : JsonEnumCodec<JsonCodec<runnerproto::RuntimeRetirementBasis>,
                    runnerproto::RuntimeRetirementBasis> {
  static constexpr std::string_view kGoName = "runnerproto.RuntimeRetirementBasis";
  static constexpr std::string_view kInvalid = "invalid runtime retirement enum value";
  static constexpr std::pair<runnerproto::RuntimeRetirementBasis, std::string_view> kWords[] = {
      {runnerproto::RuntimeRetirementBasis::kUnset, ""},
      {runnerproto::RuntimeRetirementBasis::kGracefulShutdown, "graceful_shutdown"},
      {runnerproto::RuntimeRetirementBasis::kColdBoot, "cold_boot"}};
};

}  // namespace kelvara::base

namespace kelvara::runnerproto {

// The engine asks about the earlier runner process with this instance id.
struct RuntimeRetirementStatusRequest {
  std::string runner_process_instance_id;

  static constexpr auto JsonFields() {
    using T = RuntimeRetirementStatusRequest;
    return base::JsonRecord(
        "runnerproto.RuntimeRetirementStatusRequest",
        base::JsonField("runner_process_instance_id", &T::runner_process_instance_id));
  }
};
KV_JSON_DECLARE(RuntimeRetirementStatusRequest);

// The proof of a retirement: its basis and the machine boot identities
// seen by the earlier process and by the observing one.
struct RuntimeRetirementEvidence {
  RuntimeRetirementBasis basis = RuntimeRetirementBasis::kUnset;
  std::string predecessor_boot_id;
  std::string observer_boot_id;

  static constexpr auto JsonFields() {
    using T = RuntimeRetirementEvidence;
    return base::JsonRecord("runnerproto.RuntimeRetirementEvidence",
                            base::JsonField("basis", &T::basis),
                            base::JsonField("predecessor_boot_id", &T::predecessor_boot_id),
                            base::JsonField("observer_boot_id", &T::observer_boot_id));
  }
};
KV_JSON_DECLARE(RuntimeRetirementEvidence);

// The answer: the earlier process is retired (with evidence) or
// unconfirmed (without).
struct RuntimeRetirementStatusResponse {
  std::string runner_process_instance_id;
  RuntimeRetirementState state = RuntimeRetirementState::kUnset;
  std::optional<RuntimeRetirementEvidence> evidence;

  // Nothing when the instance id is canonical and state and evidence agree
  // and prove the release; else one of "runtime retirement requires a
  // canonical runner process identity", "runtime retirement requires
  // canonical boot identities", "runtime retirement evidence does not prove
  // release" or "runtime retirement state and evidence disagree".
  base::Status Validate() const;

  static constexpr auto JsonFields() {
    using T = RuntimeRetirementStatusResponse;
    return base::JsonRecord(
        "runnerproto.RuntimeRetirementStatusResponse",
        base::JsonField("runner_process_instance_id", &T::runner_process_instance_id),
        base::JsonField("state", &T::state),
        base::JsonField("evidence", &T::evidence, base::kNullable));
  }
};
KV_JSON_DECLARE(RuntimeRetirementStatusResponse);

}  // namespace kelvara::runnerproto
