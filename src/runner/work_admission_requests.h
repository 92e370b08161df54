// The engine's "runtime/block_new_work" and "runtime/allow_new_work": the
// checks of the request, the state steps on the process's work admission
// and the census of work still in flight that a block answers with.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "runner/client_services.h"
#include "runner/runtime_work_admission.h"
#include "runner/turn_dispatch_journal.h"
#include "runner/turn_selection_journal.h"
#include "runnerproto/runtime_work_admission.h"
#include "runnerproto/runtime_work_scope.h"

namespace kelvara::runner {

class Client;

// validateWorkAdmission: the request's own Validate (its
// "runtime_work_admission_request_invalid" unchanged), then its scope must
// equal `client_scope` in all four strings, else
// ErrRuntimePreparationStale().
base::Status ValidateWorkAdmission(const runnerproto::RuntimeWorkAdmissionRequest& req,
                                   const runnerproto::RuntimeWorkScope& client_scope);

// What a census counts besides the admission's own counts. The journals
// must exist; the runner and the terminal service may be null.
struct WorkCensusSources {
  std::int64_t admitted_turns = 0;        // entries of the Client's turn table
  std::int64_t chat_executions_held = 0;  // chat executions that hold a turn
  TurnDispatchReceiptJournal* receipts = nullptr;
  TurnSelectionApplyJournal* selections = nullptr;
  ACPTurnRunner* acp_runner = nullptr;
  TerminalService* terminals = nullptr;
};

// workCensusLocked: "turns" is the largest of the admitted turns, the held
// chat executions, the receipts in flight and the observers' turns; the
// other counts are sums ("commands" from "command/run" requests in flight,
// "other_operations" from every other counted method, "uncertain_operations"
// from unfinished selection records). Fails with the first failure met:
// a journal's or an observer's own error, or
// ErrRuntimeWorkCensusUnavailable() for a configured runner or terminal
// service that is no RuntimeWorkObserver or whose report does not decode or
// has a negative count. The caller holds the admission's lock and the
// Client's turn lock.
base::Result<runnerproto::RuntimeWorkCensus> WorkCensusLocked(RuntimeWorkAdmission& admission,
                                                              const WorkCensusSources& sources)
    KV_REQUIRES(admission.Mu());

// Counts the work in flight; called with the admission's lock held.
using WorkCensusFunc = std::function<base::Result<runnerproto::RuntimeWorkCensus>()>;

// blockNewWork: validates, then under the admission's lock refuses a
// released or foreign preparation (ErrRuntimePreparationStale(), nothing
// changed), puts the block in effect and answers it with the census. When
// the census fails the block stays and the answer is
// ErrRuntimeWorkCensusUnavailable().
base::Result<runnerproto::RuntimeWorkAdmissionResult> BlockNewWork(
    RuntimeWorkAdmission& admission, const runnerproto::RuntimeWorkScope& client_scope,
    const runnerproto::RuntimeWorkAdmissionRequest& req, const WorkCensusFunc& census);
// allowNewWork: validates, then lifts this preparation's block (again
// successfully once it was lifted); refuses another preparation's block and
// an id that never blocked with ErrRuntimePreparationStale(). The answer
// has no census.
base::Result<runnerproto::RuntimeWorkAdmissionResult> AllowNewWork(
    RuntimeWorkAdmission& admission, const runnerproto::RuntimeWorkScope& client_scope,
    const runnerproto::RuntimeWorkAdmissionRequest& req);

// The rows (runner/method_table.h) run the two over the Client's admission,
// scope, journals and observers.

}  // namespace kelvara::runner
