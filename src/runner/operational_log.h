// Which runner messages and failures are also reported to the engine as
// "runner/log" records, and how their failure codes are made safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "runner/runner_message.h"
#include "runnerproto/operational_log.h"

namespace kelvara::runner {

// The trimmed code when it is 1 to 64 bytes, starts with "a"-"z" and goes
// on with "a"-"z", "0"-"9" or "_" only (checked by bytes); else `fallback`.
std::string SafeOperationalFailureCode(std::string_view code, std::string_view fallback);

// The record a message adds to the engine's operational log: only a
// TurnLifecycle whose trimmed status is "failed" has one (level "error",
// event "runner_turn_failed", its turn id, the safe form of its normalized
// issue kind, else "runner_failed"), stamped with `now` in UTC.
std::optional<runnerproto::RunnerOperationalLog> RunnerOperationalLogForMessage(
    const Message& message, base::Time now);

// The record of a failed project materialisation: level "error", event
// "runner_project_materialization_failed", no turn id, the safe form of
// `failure_code`, else "project_materialization_failed"; `now` in UTC.
runnerproto::RunnerOperationalLog ProjectMaterializationOperationalLog(
    std::string_view failure_code, base::Time now);

// Whether a usage record's turn id may be forwarded into a turn's stream:
// ^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$.
bool IsForwardableTurnID(std::string_view turn_id);

}  // namespace kelvara::runner
