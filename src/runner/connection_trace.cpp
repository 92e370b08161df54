/*
 * Turns the stages of a connection into structured log records that share one transport identity.
 * Start writes the opening record and hands back a closure that measures the elapsed time and
 * writes the closing one. Both go through Record, which asks ConnectionFailureCode for a code when
 * a stage fails.
 */
#include "runner/connection_trace.h"

#include <vector>

#include "logging/logger.h"
#include "platform/websocket_client.h"

namespace kelvara::runner {

std::string ConnectionFailureCode(const base::Error& err) {
  if (base::Is(err, base::ErrContextCanceled())) return "cancelled";
  if (base::Is(err, base::ErrContextDeadlineExceeded())) return "timeout";
  if (const auto* net = base::As<platform::NetError>(err); net != nullptr && net->timeout) {
    return "timeout";
  }
  return "operation_failed";
}

void ConnectionTrace::Record(std::string_view stage, std::string_view outcome,
                             std::chrono::nanoseconds duration,
                             const std::optional<base::Error>& err) const {
  bool failed = outcome == "failed";
  // The milliseconds are cut, not rounded, so 1.9 ms is logged as 1.
  std::vector<logging::Attr> attrs = {
      logging::String("runner_id", runner_id),
      logging::String("generation_id", generation_id),
      logging::String("admission_id", admission_id),
      logging::String("process_instance_id", process_id),
      logging::Uint64("transport_seq", sequence),
      logging::String("event", "runner_connection_stage"),
      logging::String("stage", std::string(stage)),
      logging::String("outcome", std::string(outcome)),
      logging::Int64("duration_ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()),
  };
  // Appended last, so the nine attributes above keep their positions; a failure recorded without
  // an error still gets operation_failed.
  if (failed) {
    // The error's text is left out: it may carry addresses or tokens.
    attrs.push_back(logging::String(
        "failure_code", err ? ConnectionFailureCode(*err) : std::string("operation_failed")));
  }
  logging::Default().LogAttrs(failed ? logging::Level::kWarn : logging::Level::kInfo,
                              "runner connection stage", std::move(attrs));
}

StageFinishFunc ConnectionTrace::Start(std::string_view stage) const {
  Record(stage, "started", std::chrono::nanoseconds::zero(), std::nullopt);
  // Read after the started record is written, so that writing it is not counted in the duration.
  auto started = std::chrono::steady_clock::now();
  // Holds its own copies, since the closure may outlive both this object and the characters behind
  // the stage view.
  return [trace = *this, stage = std::string(stage), started](const std::optional<base::Error>& err) {
    auto elapsed = std::chrono::steady_clock::now() - started;
    trace.Record(stage, err ? "failed" : "completed", elapsed, err);
  };
}

}  // namespace kelvara::runner
