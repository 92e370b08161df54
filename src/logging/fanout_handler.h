// A handler that sends each record to several outputs.
#pragma once

#include <vector>

#include "logging/handler.h"

namespace kelvara::logging {

// Enabled when any of `handlers` is. Handle passes the record to each
// handler enabled for its level, in order, and returns their errors joined
// in order. Derived handlers derive each handler, in the same order.
HandlerPtr NewFanoutHandler(std::vector<HandlerPtr> handlers);

}  // namespace kelvara::logging
