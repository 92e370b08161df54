// The one-shot commands a sandbox service runs (the trust-store update of
// the gateway certificate).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvara::runner {

// Runs argv (its first word looked up in PATH) with `stdin_text` as its
// standard input and its standard output discarded, and waits for it. On
// failure, with standard error captured: "<run error>: <trimmed standard
// error>" when that is not empty, else the run error alone.
base::Status RunSandboxCommand(std::string_view stdin_text, const std::vector<std::string>& argv);

}  // namespace kelvara::runner
