// Telling a provider's refusal of tool definitions apart from other
// failures, so that a direct-model turn can ask again without tools.
#pragma once

#include "base/error.h"

namespace kelvara::toolretry {

// Whether the error's text says the provider does not accept tool
// definitions; compared lower-cased and without quote characters.
bool IsToolsUnsupportedError(const base::Error& err);

}  // namespace kelvara::toolretry
