// The agents' usage, rate-limit and compaction records as the wire types of
// a turn's messages. A value that fails its wire validation is never sent:
// it is dropped with one "runner_usage_unmapped" warning on the
// process-wide logger, which the runner forwards to the engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/acp/events.h"
#include "providers/acp/types.h"
#include "runnerproto/compaction.h"
#include "runnerproto/native_model_id.h"
#include "runnerproto/rate_limit.h"
#include "runnerproto/turn_lifecycle.h"
#include "runnerproto/usage.h"

namespace kelvara::acpexec {

// Logs "usage could not be fully mapped" for the turn.
void UsageUnmapped(std::string_view turn_id, std::string_view failure_code, std::string_view reason);

// The model when it is a valid native model id, else empty (with a warning
// under `failure_code`); an empty model stays empty silently.
runnerproto::NativeModelID WireModel(std::string_view turn_id, std::string_view failure_code,
                                     std::string_view model);
// All entries, or none when any entry is invalid (one warning).
std::optional<std::vector<runnerproto::ModelUsage>> WireModelUsage(
    std::string_view turn_id, const std::vector<acp::ModelUsage>& usages);
// The declared reasons present, once each, in the declared order.
std::vector<runnerproto::UsageIncompleteReason> WireIncompleteReasons(
    std::string_view turn_id, const std::vector<std::string>& reasons);
// Sets the lifecycle's token figures from the turn's usage, when there is one.
void ApplyTurnUsage(std::string_view turn_id, runnerproto::TurnLifecycle& lifecycle,
                    const std::optional<acp::TurnUsageEvent>& usage);
std::optional<runnerproto::RunningUsage> WireRunningUsage(std::string_view turn_id,
                                                          const std::optional<acp::RunningUsage>& usage);
std::optional<runnerproto::RateLimit> WireRateLimit(std::string_view turn_id,
                                                    const std::optional<acp::RateLimitReport>& report);
std::optional<runnerproto::Compaction> WireCompaction(std::string_view turn_id,
                                                      const std::optional<acp::CompactionEvent>& compaction);
std::optional<runnerproto::SubagentUsage> WireSubagentUsage(std::string_view turn_id,
                                                            const std::optional<acp::SubagentUsage>& usage);

}  // namespace kelvara::acpexec
