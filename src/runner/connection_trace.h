// The connection stage trace: one log record at the start and one at the
// end of every step of dialling, hello, clean-up and redial, all carrying
// the identity of one transport, so that its history can be followed in the
// logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvara::runner {

// Ends a stage: no error for "completed", an error for "failed".
using StageFinishFunc = std::function<void(const std::optional<base::Error>& err)>;

// connectionTrace: the identity of one transport as the trace prints it, a
// copy taken at one moment (its records keep their sequence even after a
// newer transport exists).
struct ConnectionTrace {
  std::string runner_id;
  std::string generation_id;
  std::string admission_id;
  std::string process_id;
  std::uint64_t sequence = 0;

  // Writes the "started" record of `stage` and returns the function that
  // writes its "completed" or "failed" record with the time since now.
  StageFinishFunc Start(std::string_view stage) const;
  // Writes one record; outcome "failed" is written at warn level with the
  // failure code of `err`, any other at info level.
  void Record(std::string_view stage, std::string_view outcome, std::chrono::nanoseconds duration,
              const std::optional<base::Error>& err) const;
};

// The failure code of a stage error: "cancelled" when it is or wraps a
// context cancellation, "timeout" when it is or wraps a context deadline or
// is a network error that reports a time-out, "operation_failed" otherwise.
std::string ConnectionFailureCode(const base::Error& err);

}  // namespace kelvara::runner
