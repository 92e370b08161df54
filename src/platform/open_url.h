// Opening an address in the user's browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvara::platform {

// Starts the desktop's handler for `url` (xdg-open, found on $PATH) with
// its standard streams on /dev/null, and returns without waiting; the
// handler is reaped when it ends. Only http and https addresses are opened
// ("open url: only http and https addresses can be opened"), so that an
// address from outside can neither start a local file nor pass an option to
// the opener. `env` is the opener's environment (nullopt: the program's).
base::Status OpenURL(std::string_view url,
                     const std::optional<std::vector<std::string>>& env = std::nullopt);

}  // namespace kelvara::platform
