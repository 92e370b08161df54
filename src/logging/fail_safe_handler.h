// A handler that keeps a failing output from disturbing the code that logs.
#pragma once

#include <functional>

#include "logging/handler.h"

namespace kelvara::logging {

// Wraps `handler` (may be null: then nothing is enabled). Handle always
// succeeds; a failure of the wrapped handler goes to `report` (optional) and
// nowhere else. Derived handlers wrap the wrapped handler's derivation with
// the same report.
HandlerPtr NewFailSafeHandler(HandlerPtr handler,
                              std::function<void(const base::Error&)> report);

}  // namespace kelvara::logging
