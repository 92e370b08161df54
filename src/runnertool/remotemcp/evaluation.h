// The product tool "evaluate", run inside the runner: the evaluation
// settings attached to a chat's catalogue once the engine's definitions
// and settings agree, and the engine's authority over every evaluation.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "runnerproto/turn_dispatch.h"
#include "runnertool/remotemcp/catalogue.h"
#include "runnertool/sorvel/evaluator.h"

namespace kelvara::remotemcp {

// A copy of `catalogue` (which may be none) with the evaluation settings
// and an evaluator for the service at `service_url`; with no settings, a
// plain copy. Fails, leaving `catalogue` untouched, when the product
// tools hold a runner-executed definition other than "evaluate" with
// "evaluate.v1" ("unsupported Runner tool capability"), when that
// definition and the settings do not come together ("decision definition
// and execution capability differ"), when settings are incomplete or for
// another provider ("decision capability is incomplete"), when settings
// come without a catalogue ("decision capability has no catalogue"), or
// with the decoding error of a definition's metadata.
base::Result<CataloguePtr> WithEvaluation(
    const CataloguePtr& catalogue, const std::optional<runnerproto::SorvelEvaluation>& settings,
    std::string_view service_url = sorvel::kDefaultServiceURL);

}  // namespace kelvara::remotemcp
