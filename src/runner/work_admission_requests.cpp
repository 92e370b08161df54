/*
 * Carries out the engine's requests to stop and resume new work, and passes on its question about
 * retirement. A table row decodes the parameters and calls a small request function, which
 * collects the Client's state and hands it to BlockNewWork or AllowNewWork. Those validate first,
 * then take the admission's lock, change the block and build the answer. The census runs inside
 * that lock and takes the turn lock within it, so code that needs both must lock the admission
 * first.
 */
#include "runner/work_admission_requests.h"

#include <algorithm>
#include <memory>
#include <string>

#include "base/json.h"
#include "runner/client.h"
#include "runner/method_table.h"
#include "runner/runtime_owner.h"
#include "runnerproto/runtime_retirement.h"
#include "runner/turn_journal_file.h"

namespace kelvara::runner {
namespace {

// Echoes the scope and the preparation id, so the answer names what it belongs to. The census is
// left unset here; BlockNewWork fills it in.
runnerproto::RuntimeWorkAdmissionResult Answer(const runnerproto::RuntimeWorkAdmissionRequest& req,
                                               bool blocked) {
  runnerproto::RuntimeWorkAdmissionResult result;
  result.scope = req.scope;
  result.preparation_id = req.preparation_id;
  result.new_work_blocked = blocked;
  return result;
}

// The observer's report added in: its turns as a candidate maximum, the
// other five counts summed.
base::Status AddObserver(runnerproto::RuntimeWorkCensus& census, void* configured, RuntimeWorkObserver* observer) {
  // The plain pointer and the cast one together tell two cases apart: nothing configured adds
  // nothing and succeeds, while a service that is configured but cannot report makes the census
  // fail.
  if (configured == nullptr) return base::Ok();
  if (observer == nullptr) return base::Unexpected(ErrRuntimeWorkCensusUnavailable());
  KV_ASSIGN_OR_RETURN(base::RawJSON raw, observer->RuntimeWorkCensus());
  auto report = base::Decode<runnerproto::RuntimeWorkCensus>(raw.text);
  if (!report) return base::Unexpected(ErrRuntimeWorkCensusUnavailable());
  const runnerproto::RuntimeWorkCensus& r = *report;
  // All six counts are checked before the census is touched. A negative one would otherwise lower
  // a sum and hide work that is still running.
  if (r.turns < 0 || r.callbacks < 0 || r.commands < 0 || r.terminals < 0 || r.other_operations < 0 ||
      r.uncertain_operations < 0) {
    return base::Unexpected(ErrRuntimeWorkCensusUnavailable());
  }
  // Turns are not added, since several sources may know the same turn: 5 counted so far and 9
  // reported give 9, not 14.
  census.turns = std::max(census.turns, r.turns);
  census.callbacks += r.callbacks;
  census.commands += r.commands;
  census.terminals += r.terminals;
  census.other_operations += r.other_operations;
  census.uncertain_operations += r.uncertain_operations;
  return base::Ok();
}

}  // namespace

base::Status ValidateWorkAdmission(const runnerproto::RuntimeWorkAdmissionRequest& req,
                                   const runnerproto::RuntimeWorkScope& client_scope) {
  KV_RETURN_IF_ERROR(req.Validate());
  // Compared only after the request has passed its own check, so a malformed request is reported
  // as invalid and not as stale, even when its scope differs too.
  if (req.scope != client_scope) return base::Unexpected(ErrRuntimePreparationStale());
  return base::Ok();
}

base::Result<runnerproto::RuntimeWorkCensus> WorkCensusLocked(RuntimeWorkAdmission& admission,
                                                              const WorkCensusSources& sources) {
  runnerproto::RuntimeWorkCensus census;
  census.turns = sources.admitted_turns;
  census.callbacks = admission.CallbacksLocked();
  census.turns = std::max(census.turns, sources.chat_executions_held);
  // Both journals are read below. Without them the work in flight is unknown, which has to be an
  // error and not a count of zero.
  if (sources.receipts == nullptr || sources.selections == nullptr) {
    return base::Unexpected(ErrRuntimeWorkCensusUnavailable());
  }
  KV_ASSIGN_OR_RETURN(std::int64_t receipts, sources.receipts->WorkInFlight());
  census.turns = std::max(census.turns, receipts);
  // This assigns rather than adds, so it has to stay ahead of the observers, whose uncertain
  // operations are added on top.
  KV_ASSIGN_OR_RETURN(census.uncertain_operations, sources.selections->WorkInFlight());
  for (const auto& [method, count] : admission.ControlsLocked()) {
    // With two "command/run", one "fs/read" and one "terminal/open" in flight, this gives 2
    // commands and 2 other operations. The terminals count comes from the observers alone.
    if (method == "command/run") {
      census.commands += count;
    } else {
      census.other_operations += count;
    }
  }
  // The cast gives null for a null service as well as for one that is no observer, so the service
  // pointer is passed along to tell them apart.
  KV_RETURN_IF_ERROR(AddObserver(census, sources.acp_runner, dynamic_cast<RuntimeWorkObserver*>(sources.acp_runner)));
  KV_RETURN_IF_ERROR(AddObserver(census, sources.terminals, dynamic_cast<RuntimeWorkObserver*>(sources.terminals)));
  return census;
}

base::Result<runnerproto::RuntimeWorkAdmissionResult> BlockNewWork(
    RuntimeWorkAdmission& admission, const runnerproto::RuntimeWorkScope& client_scope,
    const runnerproto::RuntimeWorkAdmissionRequest& req, const WorkCensusFunc& census) {
  KV_RETURN_IF_ERROR(ValidateWorkAdmission(req, client_scope));
  base::MutexLock lock(admission.Mu());
  // A refused preparation returns here, before the census is run.
  KV_RETURN_IF_ERROR(admission.BlockLocked(req.preparation_id));
  // From here on new work is blocked, whatever the census says.
  auto work = census ? census() : base::Result<runnerproto::RuntimeWorkCensus>(
                                      base::Unexpected(ErrRuntimeWorkCensusUnavailable()));
  // The census's own error is replaced by the one fixed error. Returning does not undo the block:
  // the engine can repeat the request for a fresh census or lift the block with the same
  // preparation id.
  if (!work) return base::Unexpected(ErrRuntimeWorkCensusUnavailable());
  runnerproto::RuntimeWorkAdmissionResult result = Answer(req, true);
  result.work = *work;
  return result;
}

base::Result<runnerproto::RuntimeWorkAdmissionResult> AllowNewWork(
    RuntimeWorkAdmission& admission, const runnerproto::RuntimeWorkScope& client_scope,
    const runnerproto::RuntimeWorkAdmissionRequest& req) {
  KV_RETURN_IF_ERROR(ValidateWorkAdmission(req, client_scope));
  base::MutexLock lock(admission.Mu());
  KV_RETURN_IF_ERROR(admission.AllowLocked(req.preparation_id));
  return Answer(req, false);
}

namespace {

base::Result<runnerproto::RuntimeWorkAdmissionResult> BlockNewWorkRequest(
    const MethodCall& call, const runnerproto::RuntimeWorkAdmissionRequest& req) {
  Client& client = call.client;
  std::shared_ptr<RuntimeWorkAdmission> admission = client.WorkAdmission();
  // The plain pointer lets the lambda's annotation name the lock it needs. The shared pointer
  // above keeps the admission alive for the whole call.
  RuntimeWorkAdmission* a = admission.get();
  return BlockNewWork(*admission, client.WorkScope(), req,
                      // Called by BlockNewWork under the admission's lock.
                      [&client, a]() KV_REQUIRES(a->Mu()) -> base::Result<runnerproto::RuntimeWorkCensus> {
                        TurnDispatcher& turns = client.Turns();
                        // Held until the census is done, so the turn table, the held chats and the
                        // journals are read without turns changing in between.
                        base::MutexLock turn_lock(turns.Mu());
                        // Has to run before the journal pointers are taken below, because
                        // WorkCensusLocked refuses null journals.
                        KV_RETURN_IF_ERROR(turns.InitializeJournalsLocked());
                        WorkCensusSources sources;
                        sources.admitted_turns = turns.AdmittedTurnsLocked();
                        sources.chat_executions_held = turns.HeldChatsLocked();
                        sources.receipts = turns.ReceiptJournalLocked().get();
                        sources.selections = turns.SelectionJournalLocked().get();
                        sources.acp_runner = client.acp_runner().get();
                        sources.terminals = client.terminal_service().get();
                        return WorkCensusLocked(*a, sources);
                      });
}

base::Result<runnerproto::RuntimeWorkAdmissionResult> AllowNewWorkRequest(
    const MethodCall& call, const runnerproto::RuntimeWorkAdmissionRequest& req) {
  std::shared_ptr<RuntimeWorkAdmission> admission = call.client.WorkAdmission();
  return AllowNewWork(*admission, call.client.WorkScope(), req);
}

base::Result<runnerproto::RuntimeRetirementStatusResponse> RetirementStatus(
    const MethodCall& call, const runnerproto::RuntimeRetirementStatusRequest& req) {
  // Passes on just the instance id and the owner; unlike the two functions above, it makes no
  // scope check here.
  return RetirementStatusResponse(call.client.runtime_owner().get(), req.runner_process_instance_id);
}

constexpr MethodForm kReqOnly = MethodForm::kRequestOnly;
constexpr ParamsDecoding kStrict = ParamsDecoding::kStrict;

// Request type and function are template arguments, so a row whose function takes another request
// type does not compile.
constexpr MethodRow kRows[] = {
    {"runtime/block_new_work", kReqOnly, kStrict, WorkClass::kControl,
     &Decoded<runnerproto::RuntimeWorkAdmissionRequest, &BlockNewWorkRequest>},
    {"runtime/allow_new_work", kReqOnly, kStrict, WorkClass::kControl,
     &Decoded<runnerproto::RuntimeWorkAdmissionRequest, &AllowNewWorkRequest>},
    {"runtime/retirement/status", kReqOnly, kStrict, WorkClass::kControl,
     &Decoded<runnerproto::RuntimeRetirementStatusRequest, &RetirementStatus>},
};

}  // namespace

// The array has static storage, so the span stays valid for the whole run of the program.
std::span<const MethodRow> WorkAdmissionRows() { return kRows; }

}  // namespace kelvara::runner
