// The engine's time-limited grant of capabilities for one operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "runnerproto/execution_scope.h"

namespace kelvara::runnerproto {

// Capability words in use.
inline constexpr std::string_view kCapabilityFSWrite = "fs.write";
inline constexpr std::string_view kCapabilityGitWrite = "git.write";
inline constexpr std::string_view kCapabilityCommandRun = "command.run";
inline constexpr std::string_view kCapabilityProjectMaterialize = "project.materialize";
inline constexpr std::string_view kCapabilityTerminalOpen = "terminal.open";
inline constexpr std::string_view kCapabilitySkillWrite = "skill.write";

// A grant: its id, the capability words, the scope it is bound to (if any),
// when it was issued and when it expires, why, and under which policy.
struct CapabilityLease {
  std::string lease_id;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<ExecutionScope> scope;
  base::Time issued_at;
  base::Time expires_at;
  std::string reason;
  std::string policy_version;

  static constexpr auto JsonFields() {
    using T = CapabilityLease;
    return base::JsonRecord(
        "runnerproto.CapabilityLease", base::JsonField("lease_id", &T::lease_id),
        base::JsonField("capabilities", &T::capabilities),
        base::JsonField("scope", &T::scope, base::kNullable),
        base::JsonField("issued_at", &T::issued_at, base::kOmitEmpty),
        base::JsonField("expires_at", &T::expires_at),
        base::JsonField("reason", &T::reason, base::kOmitEmpty),
        base::JsonField("policy_version", &T::policy_version, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(CapabilityLease);

}  // namespace kelvara::runnerproto
