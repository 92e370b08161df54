// "runner/clock": the engine's probe of the runner's clock and of its
// recent event send timing.
#pragma once

#include <string_view>
#include <vector>

#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/wire_numbers.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodRunnerClock = "runner/clock";

// The probe has no keys; it is read strictly, so any key is refused.
struct RunnerClockRequest {
  static constexpr auto JsonFields() { return base::JsonRecord("runnerproto.RunnerClockRequest"); }
};
KV_JSON_DECLARE(RunnerClockRequest);

// When the runner took the probe and when it answered (Unix
// milliseconds), and the event send durations, dropped samples and failed
// sends gathered since the previous probe.
struct RunnerClockResult {
  WireInt64 received_at_unix_ms;
  WireInt64 sent_at_unix_ms;
  std::vector<double> send_samples_ms;
  WireInt64 send_samples_dropped;
  WireInt64 send_failures;

  static constexpr auto JsonFields() {
    using T = RunnerClockResult;
    return base::JsonRecord(
        "runnerproto.RunnerClockResult",
        base::JsonField("received_at_unix_ms", &T::received_at_unix_ms),
        base::JsonField("sent_at_unix_ms", &T::sent_at_unix_ms),
        base::JsonField("send_samples_ms", &T::send_samples_ms, base::kOmitEmpty),
        base::JsonField("send_samples_dropped", &T::send_samples_dropped),
        base::JsonField("send_failures", &T::send_failures));
  }
};
KV_JSON_DECLARE(RunnerClockResult);

}  // namespace kelvara::runnerproto
