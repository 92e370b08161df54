// What is known about a child process: its id, how it ended and an excerpt
// of its standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/child_process.h"
#include "runnerproto/wire_error.h"
#include "secrets/diagnostic_excerpt.h"

namespace kelvara::processrun {

// The observation travels as the wire record.
using ProcessObservation = runnerproto::WireProcessObservation;

// Why an observation, an exit or an excerpt is missing.
inline constexpr std::string_view kAbsenceNotExposed = "not_exposed";
inline constexpr std::string_view kAbsenceNotObserved = "not_observed";
inline constexpr std::string_view kAbsenceCaptureFailed = "capture_failed";
inline constexpr std::string_view kAbsenceWithheldSensitive = "withheld_sensitive";

// True for "" and the four reasons above.
bool IsKnownAbsenceReason(std::string_view reason);

// The observation of a child: "pid" when `pid` > 0; "exit_code" when the
// child exited; for a child ended by a signal, "signal" with the signal's
// name (SIGKILL); with no final state, "exit_absence_reason"
// "not_observed". The excerpt is taken as given. Never fails.
ProcessObservation ObserveProcess(std::int64_t pid,
                                  const std::optional<platform::ExitStatus>& state,
                                  const secrets::DiagnosticExcerpt& stderr_excerpt);

// The wire form of an excerpt.
runnerproto::WireDiagnosticExcerpt ToWireExcerpt(const secrets::DiagnosticExcerpt& excerpt);

}  // namespace kelvara::processrun
