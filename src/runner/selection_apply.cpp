// The "turn/apply" handling: set-up, journal admission, the applier and completion.
#include "runner/selection_apply.h"

#include <memory>
#include <string>
#include <utility>

#include "runner/client.h"
#include "runner/session_control.h"
#include "runner/turn_selection_journal.h"

namespace kelvara::runner {

namespace rp = runnerproto;

// Built on first use and kept for the rest of the program, so the returned reference stays valid.
const base::Error& ErrTurnSelectionApplyUnavailable() {
  static const base::Error e("runner client: ACP turn selection apply is unavailable");
  return e;
}

std::int64_t TurnSelectionOperationCount(const rp::TurnSelectionApplyRequest& req) {
  // A mode "plan" with two values gives 2 + 1 = 3; without a mode the same values give 2.
  return static_cast<std::int64_t>(req.selected_config_values.size()) + (req.selected_mode_id.empty() ? 0 : 1);
}

base::Result<rp::TurnSelectionApplyResult> ApplyTurnSelectionRequest(Client& client, const base::Context& ctx,
                                                                     const rp::TurnSelectionApplyRequest& req) {
  // Looked up afresh for every request, before anything is written.
  auto* applier = dynamic_cast<ACPTurnSelectionApplier*>(client.acp_runner().get());
  // Returning here leaves no trace: the chat is not reserved yet and the journal has no record.
  if (applier == nullptr) return base::Unexpected(ErrTurnSelectionApplyUnavailable());
  KV_ASSIGN_OR_RETURN(ChatSetup taken, client.Turns().BeginChatSetup(ctx, req.chat_id, req.turn_id, req.dispatch_digest));
  HeldChatSetup setup(std::move(taken));
  std::shared_ptr<TurnSelectionApplyJournal> journal;
  TurnSelectionApplyRecord record;
  {
    // The lock covers only opening the journals and the admission. It is released before the
    // applier runs, and the shared pointer keeps the journal alive from then on.
    base::MutexLock lock(client.TurnMu());
    KV_RETURN_IF_ERROR(client.EnsureTurnJournalsLocked());
    journal = client.SelectionJournalLocked();
    KV_ASSIGN_OR_RETURN(record,
                        journal->Admit(req.turn_id, req.dispatch_digest, req.chat_id, TurnSelectionOperationCount(req)));
  }
  JournalTurnSelectionApplyProgress progress(journal, std::move(record));
  KV_ASSIGN_OR_RETURN(rp::ACPSessionStateSnapshot snapshot, applier->ApplyTurnSelection(setup.ctx(), req, progress));
  // Reached only after the applier succeeded. If this write fails, the caller gets the error and
  // not the snapshot.
  KV_RETURN_IF_ERROR(journal->Complete(req.turn_id, req.dispatch_digest));
  return rp::TurnSelectionApplyResult{req.turn_id, req.dispatch_digest, std::move(snapshot)};
}

}  // namespace kelvara::runner
