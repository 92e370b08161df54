/*
 * Decides whether a retirement answer is consistent and carries enough proof. Validate tests the
 * instance id first, then whether state and evidence fit together, then the boot ids and last the
 * basis, and reports the first rule that fails. It reads only the response's own fields.
 */
#include "runnerproto/runtime_retirement.h"

#include "base/unicode.h"
#include "runnerproto/runner_process_identity.h"

namespace kelvara::runnerproto {

namespace {

// Non-empty and free of surrounding white space.
bool IsCanonicalBootID(std::string_view id) { return !id.empty() && base::TrimSpace(id) == id; }

}  // namespace

base::Status RuntimeRetirementStatusResponse::Validate() const {
  if (!IsRunnerProcessInstanceID(runner_process_instance_id)) {
    return base::Unexpected("runtime retirement requires a canonical runner process identity");
  }
  if (state == RuntimeRetirementState::kUnconfirmed && !evidence.has_value()) return base::Ok();
  if (state == RuntimeRetirementState::kRetired && evidence.has_value()) {
    if (!IsCanonicalBootID(evidence->predecessor_boot_id) ||
        !IsCanonicalBootID(evidence->observer_boot_id)) {
      return base::Unexpected("runtime retirement requires canonical boot identities");
    }
    switch (evidence->basis) {
      // Equal boot ids are fine here, since a process can shut down without the machine rebooting.
      case RuntimeRetirementBasis::kGracefulShutdown:
        return base::Ok();
      case RuntimeRetirementBasis::kColdBoot:
        // A new boot shows the old process is gone only if the boot changed.
        if (evidence->predecessor_boot_id != evidence->observer_boot_id) return base::Ok();
        break;
      case RuntimeRetirementBasis::kUnset:
        break;
    }
    return base::Unexpected("runtime retirement evidence does not prove release");
  }
  // Reached by an unset state, by retired without evidence and by unconfirmed with evidence.
  return base::Unexpected("runtime retirement state and evidence disagree");
}

KV_JSON_DEFINE(RuntimeRetirementStatusRequest);
KV_JSON_DEFINE(RuntimeRetirementEvidence);
KV_JSON_DEFINE(RuntimeRetirementStatusResponse);

}  // namespace kelvara::runnerproto
