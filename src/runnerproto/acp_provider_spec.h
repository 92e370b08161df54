// How the runner launches a dispatched turn's ACP agent, and the provenance
// of the agent configuration the engine had cached.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/go_type_name.h"
#include "base/json.h"

namespace kelvara::runnerproto {

// The Claude account plan an agent reported.
struct ClaudePlan {
  std::vector<std::string> scopes;
  std::string subscription_type;
  std::string rate_limit_tier;

  bool operator==(const ClaudePlan&) const = default;

  static constexpr auto JsonFields() {
    using T = ClaudePlan;
    return base::JsonRecord(
        "runnerproto.ClaudePlan", base::JsonField("scopes", &T::scopes, base::kOmitEmpty),
        base::JsonField("subscription_type", &T::subscription_type, base::kOmitEmpty),
        base::JsonField("rate_limit_tier", &T::rate_limit_tier, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ClaudePlan);

// Launch one of the runner's own pinned agent programs.
struct ManagedACPProviderSpec {
  std::optional<ClaudePlan> claude_plan;

  bool operator==(const ManagedACPProviderSpec&) const = default;

  static constexpr auto JsonFields() {
    using T = ManagedACPProviderSpec;
    return base::JsonRecord("runnerproto.ManagedACPProviderSpec",
                            base::JsonField("claude_plan", &T::claude_plan, base::kNullable));
  }
};
KV_JSON_DECLARE(ManagedACPProviderSpec);

// How to launch an ACP agent: either a managed runtime or a command with
// its arguments, environment entries, channel and source, never both.
struct ACPProviderSpec {
  std::string name;
  std::string display_name;
  std::optional<ManagedACPProviderSpec> managed_runtime;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env_vars;
  std::string channel;
  std::string source;

  bool operator==(const ACPProviderSpec&) const = default;

  // Nothing when the provider record names a provider and carries exactly one launch
  // variant, else an error starting "managed_runtime_invalid: ".
  base::Status Validate() const;

  static constexpr auto JsonFields() {
    using T = ACPProviderSpec;
    return base::JsonRecord(
        "runnerproto.ACPProviderSpec", base::JsonField("name", &T::name),
        base::JsonField("display_name", &T::display_name, base::kOmitEmpty),
        base::JsonField("managed_runtime", &T::managed_runtime, base::kNullable),
        base::JsonField("command", &T::command, base::kOmitEmpty),
        base::JsonField("args", &T::args, base::kOmitEmpty),
        base::JsonField("env_vars", &T::env_vars, base::kOmitEmpty),
        base::JsonField("channel", &T::channel, base::kOmitEmpty),
        base::JsonField("source", &T::source, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ACPProviderSpec);

// Whose cached agent configuration the engine used for a dispatch.
struct ACPConfigCacheProvenance {
  std::string user_id;
  std::string environment_kind;
  std::string target_scope_id;
  std::string provisioning_fingerprint;
  std::optional<ClaudePlan> claude_plan;
  std::string observation_revision;

  bool operator==(const ACPConfigCacheProvenance&) const = default;

  static constexpr auto JsonFields() {
    using T = ACPConfigCacheProvenance;
    return base::JsonRecord(
        "runnerproto.ACPConfigCacheProvenance",
        base::JsonField("user_id", &T::user_id, base::kOmitEmpty),
        base::JsonField("environment_kind", &T::environment_kind, base::kOmitEmpty),
        base::JsonField("target_scope_id", &T::target_scope_id, base::kOmitEmpty),
        base::JsonField("provisioning_fingerprint", &T::provisioning_fingerprint,
                        base::kOmitEmpty),
        base::JsonField("claude_plan", &T::claude_plan, base::kNullable),
        base::JsonField("observation_revision", &T::observation_revision, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ACPConfigCacheProvenance);

}  // namespace kelvara::runnerproto
