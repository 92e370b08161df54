// `runner retire-process`: a request to retire another runner process,
// checked and answered as one JSON object. This build cannot signal and
// observe another runner process, so every request is refused.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "cmd/kelvara/services.h"
#include "logging/writer.h"

namespace kelvara::cmd {

inline constexpr int64_t kRetireBoundMinMs = 1;
inline constexpr int64_t kRetireBoundMaxMs = 300000;
inline constexpr size_t kProcessWitnessMaxBytes = 512;

// The answer: "retired" or "already_exited" (success), else "refused" with
// the reason "invalid_request" or "signal_unavailable".
struct RetireProcessResult {
  std::string outcome;
  std::string reason;
  bool escalated = false;

  static constexpr auto JsonFields() {
    using T = RetireProcessResult;
    return base::JsonRecord("main.retireProcessResult", base::JsonField("outcome", &T::outcome),
                            base::JsonField("reason", &T::reason, base::kOmitEmpty),
                            base::JsonField("escalated", &T::escalated));
  }
};

// True for 1 to 512 bytes equal to their trimmed form, without NUL, CR or LF.
bool ValidProcessWitness(std::string_view text);

// Parses the flags (errors printed nowhere), writes the result and a line
// feed to `out`. 0 only for "retired" or "already_exited": always 1 here.
int RetireProcessExit(const Words& words, logging::Writer* out);

}  // namespace kelvara::cmd
