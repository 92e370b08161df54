// The operational record the runner sends as "runner/log": a failed turn,
// a failed project materialisation or a usage-mapping problem.
#pragma once

#include <string>
#include <string_view>

#include "base/go_type_name.h"
#include "base/json.h"
#include "base/time.h"

namespace kelvara::runnerproto {

// Levels of an operational log record.
using RunnerOperationalLogLevel = std::string;
inline constexpr std::string_view kOperationalLogInfo = "info";
inline constexpr std::string_view kOperationalLogWarn = "warn";
inline constexpr std::string_view kOperationalLogError = "error";

// Events in use, and the failure codes sent when no safe code is given.
inline constexpr std::string_view kEventRunnerTurnFailed = "runner_turn_failed";
inline constexpr std::string_view kEventRunnerProjectMaterializationFailed =
    "runner_project_materialization_failed";
inline constexpr std::string_view kEventRunnerUsageUnmapped = "runner_usage_unmapped";
inline constexpr std::string_view kDefaultTurnFailureCode = "runner_failed";
inline constexpr std::string_view kDefaultMaterializationFailureCode =
    "project_materialization_failed";

// One operational event with a safe snake_case failure code; never carries
// free text.
struct RunnerOperationalLog {
  static constexpr std::string_view kMessageType = "runnerproto.RunnerOperationalLog";

  base::Time occurred_at;  // wall clock
  RunnerOperationalLogLevel level;
  std::string event;
  std::string turn_id;
  std::string failure_code;

  bool operator==(const RunnerOperationalLog&) const = default;

  static constexpr auto JsonFields() {
    using T = RunnerOperationalLog;
    return base::JsonRecord("runnerproto.RunnerOperationalLog",
                            base::JsonField("occurred_at", &T::occurred_at),
                            base::JsonField("level", &T::level),
                            base::JsonField("event", &T::event),
                            base::JsonField("turn_id", &T::turn_id, base::kOmitEmpty),
                            base::JsonField("failure_code", &T::failure_code, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(RunnerOperationalLog);

}  // namespace kelvara::runnerproto
