// Creating the two turn journals of a Client on first use.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"
#include "runner/turn_dispatch_journal.h"
#include "runner/turn_selection_journal.h"

namespace kelvara::runner {

// Makes sure both journals exist. When both are there it does nothing.
// Otherwise, on a non-blank `state_root` it opens the file receipt journal
// and installs it, then opens the file selection apply journal and installs
// it; an opening error is returned unchanged (a receipt journal already
// installed stays, and the next call opens both again). On a blank root it
// installs an empty memory journal of each kind. The caller holds the
// Client's turn lock, which guards both slots.
base::Status InitializeTurnDispatchJournal(
    std::string_view state_root, std::shared_ptr<TurnDispatchReceiptJournal>& turn_dispatch_journal,
    std::shared_ptr<TurnSelectionApplyJournal>& turn_selection_journal,
    platform::FileSystem& fs = platform::DefaultFileSystem());

}  // namespace kelvara::runner
