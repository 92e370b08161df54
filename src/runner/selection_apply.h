// Applying the session selection a turn asks for ("turn/apply") before the
// turn runs: durably, so that an apply cut short by a lost request or a
// restart resumes at the first operation not confirmed.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "runnerproto/turn_selection.h"

namespace kelvara::runner {

class Client;

// "runner client: ACP turn selection apply is unavailable".
const base::Error& ErrTurnSelectionApplyUnavailable();

// The number of selection operations: one per selected value, one more for
// a mode.
std::int64_t TurnSelectionOperationCount(const runnerproto::TurnSelectionApplyRequest& req);

// Applies a validated request: the chat's set-up under the request's
// identity (held until the apply ends), the journal's admission of the
// operation count, the applier's work with the journal's progress, then
// the journal's completion. Every error comes back as it is; the journal
// record stays as the barriers left it.
base::Result<runnerproto::TurnSelectionApplyResult> ApplyTurnSelectionRequest(
    Client& client, const base::Context& ctx, const runnerproto::TurnSelectionApplyRequest& req);

}  // namespace kelvara::runner
