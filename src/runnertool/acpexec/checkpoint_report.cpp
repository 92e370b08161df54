// Session checkpoints: after a prompt reached the agent, the engine learns
// which ACP session holds the chat's conversation.
#include <chrono>
#include <memory>
#include <string>

#include "base/task.h"
#include "base/unicode.h"
#include "base/wait_first.h"
#include "runnerproto/callbacks.h"
#include "runnertool/acpexec/checkpoint_report.h"
#include "runnertool/acpexec/turn_runner.h"
#include "runnertool/acpexec/turn_scope.h"

namespace kelvara::acpexec {

namespace {
// Limits the engine call, which runs on a context that the turn's cancellation no longer reaches.
constexpr std::chrono::seconds kCheckpointReportTimeout{10};
}  // namespace

base::Status ReportSessionCheckpoint(const base::Context& ctx, runner::CallbackPort* callback,
                                     std::string_view acp_session_id,
                                     const runnerproto::ExecutionScope& scope) {
  const std::string session_id(base::TrimSpace(acp_session_id));
  if (session_id.empty() || callback == nullptr) return base::Ok();
  // Both chat ids in the payload come from the scope, so they agree even where the dispatch names
  // another chat.
  runnerproto::SessionCheckpointPayload payload{scope, scope.chat_id, session_id};
  return callback->Call(ctx, runnerproto::kMethodSessionCheckpoint, std::move(payload), nullptr);
}

// Returns the number to hand to CompleteCheckpointReport, or 0 for a blank session id, which
// registers nothing. A newer report overwrites the chat's older number.
std::uint64_t Runner::BeginCheckpointReport(std::string_view chat_id, std::string_view session_id) {
  if (base::TrimSpace(session_id).empty()) return 0;
  base::MutexLock lock(work_census_mu_);
  const std::uint64_t seq = ++checkpoint_report_sequence_;
  checkpoint_reports_.insert_or_assign(std::string(chat_id), seq);
  return seq;
}

// Removes the chat only while `seq` is its newest number. With 1 and 2 begun for a chat,
// completing 1 changes nothing and completing 2 removes the entry.
void Runner::CompleteCheckpointReport(std::string_view chat_id, std::uint64_t seq) {
  base::MutexLock lock(work_census_mu_);
  auto it = checkpoint_reports_.find(chat_id);
  if (it != checkpoint_reports_.end() && it->second == seq) checkpoint_reports_.erase(it);
}

// Returns a copy taken under the lock; chats whose last report failed are still in it.
std::map<std::string, std::uint64_t, std::less<>> Runner::CheckpointReportsInFlight() const {
  base::MutexLock lock(work_census_mu_);
  return checkpoint_reports_;
}

// Registers the report before returning, so it is counted even before the pool task runs. The
// returned function blocks until that task is finished, whatever its outcome. `callback` is kept
// as a plain pointer and must outlive the task.
std::function<void()> Runner::ReportCheckpoint(const base::Context& ctx,
                                               runner::CallbackPort* callback,
                                               std::string_view acp_session_id,
                                               std::function<bool()> handed_off,
                                               const runnerproto::DispatchTurn& dispatch) {
  const std::string session_id(base::TrimSpace(acp_session_id));
  if (session_id.empty() || callback == nullptr) return [] {};
  const std::uint64_t seq = BeginCheckpointReport(dispatch.chat_id, session_id);
  auto done = std::make_shared<base::DoneSignal>();
  // A cancelled turn still reports: the values stay, the cancellation goes.
  base::Context detached = base::WithoutCancel(ctx);
  // Holds the runner alive and copies the dispatch, since the task can outlast the caller's
  // reference.
  base::RunOnPool([self = shared_from_this(), detached, callback, session_id, seq, done,
                   handed_off = std::move(handed_off), turn = dispatch] {
    // May block until the prompt's fate is known; a missing function counts as not reached.
    const bool reached_agent = handed_off ? handed_off() : false;
    if (!reached_agent) {
      self->CompleteCheckpointReport(turn.chat_id, seq);
    } else {
      auto [report_ctx, cancel] = base::WithTimeout(detached, kCheckpointReportTimeout);
      auto reported = ReportSessionCheckpoint(report_ctx, callback, session_id, CompletedTurnScope(turn));
      cancel();
      if (reported) {
        self->CompleteCheckpointReport(turn.chat_id, seq);
      } else {
        // The entry is kept on failure, so the chat stays counted until a later report for it
        // completes.
        self->logger_.Error("acpexec: session checkpoint report failed",
                            {{"turn_id", turn.turn_id},
                             {"chat_id", turn.chat_id},
                             {"session_id", session_id},
                             {"error", reported.error()}});
      }
    }
    // Reached after all three outcomes; the waiter has no time limit and would hang without it.
    done->Fire();
  });
  return [done] { done->Wait(base::Context::Background()); };
}

}  // namespace kelvara::acpexec
