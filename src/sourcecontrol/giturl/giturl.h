// Checks of repository addresses that need no git.
#pragma once

#include <string_view>

namespace kelvara::giturl {

// Whether `remote` looks like an address git could clone from: the short
// form user@host:path, or an ssh or https URL with a host and no user
// information. Looser than the clone rule itself, which may still refuse it.
bool IsCloneableRemote(std::string_view remote);

}  // namespace kelvara::giturl
