// The one member of a pinned release archive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvara::agentprograms {

inline constexpr std::size_t kReleaseMemberLimit = std::size_t{1} << 30;

// The content of the archive's only entry, a regular file named exactly
// `name` of at most 1 GiB, from gzip-compressed tar bytes. Every error wraps
// ErrReleaseMembers().
base::Result<std::string> ReleaseMember(std::string_view archive, std::string_view name);

}  // namespace kelvara::agentprograms
