/*
 * Fills a client's two journal slots, with files under a state root or in memory without one, and
 * leaves them alone once both are set.
 */
#include "runner/turn_dispatch_journals.h"

#include "base/unicode.h"

namespace kelvara::runner {

base::Status InitializeTurnDispatchJournal(
    std::string_view state_root, std::shared_ptr<TurnDispatchReceiptJournal>& turn_dispatch_journal,
    std::shared_ptr<TurnSelectionApplyJournal>& turn_selection_journal,
    platform::FileSystem& fs) {
  // One filled slot is not enough: after a half-failed call the next one goes on and replaces the
  // journal already there.
  if (turn_dispatch_journal && turn_selection_journal) return base::Ok();
  if (!base::TrimSpace(state_root).empty()) {
    KV_ASSIGN_OR_RETURN(turn_dispatch_journal, NewFileTurnDispatchReceiptJournal(state_root, fs));
    KV_ASSIGN_OR_RETURN(turn_selection_journal, NewFileTurnSelectionApplyJournal(state_root, fs));
    return base::Ok();
  }
  turn_dispatch_journal = std::make_shared<MemoryTurnDispatchReceiptJournal>();
  turn_selection_journal = std::make_shared<MemoryTurnSelectionApplyJournal>();
  return base::Ok();
}

}  // namespace kelvara::runner
