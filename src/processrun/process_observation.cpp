/*
 * Turns a child's pid, optional final state and stderr excerpt into the wire record, and checks
 * absence reasons against the known set; it keeps no state between calls.
 */
#include "processrun/process_observation.h"

#include <string>

namespace kelvara::processrun {

bool IsKnownAbsenceReason(std::string_view reason) {
  return reason.empty() || reason == kAbsenceNotExposed || reason == kAbsenceNotObserved ||
         reason == kAbsenceCaptureFailed || reason == kAbsenceWithheldSensitive;
}

runnerproto::WireDiagnosticExcerpt ToWireExcerpt(const secrets::DiagnosticExcerpt& excerpt) {
  return {excerpt.text, excerpt.truncated, excerpt.absence_reason};
}

ProcessObservation ObserveProcess(std::int64_t pid,
                                  const std::optional<platform::ExitStatus>& state,
                                  const secrets::DiagnosticExcerpt& stderr_excerpt) {
  ProcessObservation out;
  out.stderr_excerpt = ToWireExcerpt(stderr_excerpt);
  if (pid > 0) out.pid = pid;
  // A code of 0 counts as an exit. A negative code fails this test and, because `exited` is true,
  // the next one as well, so it ends up as "not_observed".
  if (state && state->exited && state->code >= 0) {
    out.exit_code = state->code;
  } else if (state && !state->exited && state->signal > 0) {
    // Unlike an exit code, a signal says how the child ended on this
    // platform; readers accept the name.
    out.signal = platform::SignalName(state->signal);
  } else {
    out.exit_absence_reason = std::string(kAbsenceNotObserved);
  }
  return out;
}

}  // namespace kelvara::processrun
