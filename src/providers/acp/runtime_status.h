// Whether a chat's agent is idle, starting, ready or failed, as status
// queries report it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "providers/acp/classified_error.h"
#include "providers/acp/types.h"

namespace kelvara::acp {

class Process;

inline constexpr std::string_view kPhaseIdle = "idle";  // never stored
inline constexpr std::string_view kPhaseStarting = "starting";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseFailed = "failed";

// One chat's record; a chat without one is idle.
struct ChatRuntimeRecord {
  std::string provider_name;
  std::string phase;
  base::Time started_at;  // zero when the failure came before a process existed
  std::optional<ClassifiedError> classified;
  std::shared_ptr<Process> startup;  // the process being started
};

struct ChatRuntimeStatus {
  std::string phase;
  std::string provider_name;
  std::optional<base::Time> started_at;
  std::string error;
  std::optional<NormalizedError> acp_error;
  std::optional<RecoveryHint> recovery;
  std::vector<AuthMethod> auth_methods;

  static constexpr auto JsonFields() {
    using T = ChatRuntimeStatus;
    return base::JsonRecord(
        "acp.ChatRuntimeStatus", base::JsonField("phase", &T::phase),
        base::JsonField("provider_name", &T::provider_name, base::kOmitEmpty),
        base::JsonField("started_at", &T::started_at, base::kOmitEmpty),
        base::JsonField("error", &T::error, base::kOmitEmpty),
        base::JsonField("acp_error", &T::acp_error, base::kOmitEmpty),
        base::JsonField("recovery", &T::recovery, base::kOmitEmpty),
        base::JsonField("auth_methods", &T::auth_methods, base::kOmitEmpty));
  }
};

// The status a process or a failure gives.
ChatRuntimeStatus RuntimeStatusFromProcess(const Process* process);
ChatRuntimeStatus RuntimeStatusFromClassifiedError(std::string_view provider,
                                                   const std::optional<ClassifiedError>& classified,
                                                   base::Time started_at);

}  // namespace kelvara::acp
