/*
 * Checks that a provider record has a name and one launch variant, and defines the JSON support of
 * the header's records.
 */
#include "runnerproto/acp_provider_spec.h"

#include "base/unicode.h"

namespace kelvara::runnerproto {

base::Status ACPProviderSpec::Validate() const {
  if (base::TrimSpace(name).empty()) {
    return base::Unexpected("managed_runtime_invalid: ACP provider name is required");
  }
  const bool has_command = !base::TrimSpace(command).empty();
  // Equal flags mean both variants or neither: a blank command without managed_runtime gives false
  // == false and fails.
  if (has_command == managed_runtime.has_value()) {
    return base::Unexpected(
        "managed_runtime_invalid: ACP provider must carry exactly one launch variant");
  }
  // Channel and source are trimmed, so " " passes, while args and env_vars fail on any entry.
  if (managed_runtime.has_value() &&
      (!args.empty() || !env_vars.empty() || !base::TrimSpace(channel).empty() ||
       !base::TrimSpace(source).empty())) {
    return base::Unexpected(
        "managed_runtime_invalid: managed ACP provider carries command fields");
  }
  return base::Ok();
}

KV_JSON_DEFINE(ClaudePlan);
KV_JSON_DEFINE(ManagedACPProviderSpec);
KV_JSON_DEFINE(ACPProviderSpec);
KV_JSON_DEFINE(ACPConfigCacheProvenance);

}  // namespace kelvara::runnerproto
