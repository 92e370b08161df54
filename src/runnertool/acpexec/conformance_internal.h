// Pieces of the conformance run that its tests reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvara::acpexec::conformance_internal {

// Host and port of "<IPv4>:<port>" or "[<IPv6>]:<port>"; none for a host
// name or a malformed address.
std::optional<std::pair<std::string, std::string>> IPLiteralHostPort(std::string_view address);

// Go's fmt.Errorf with one %w: `text` is already formatted.
inline base::Error Errorf(std::string text, const base::Error& cause) {
  return base::Error::Wrapped(std::move(text), {cause});
}

// The script the direct-egress probe gives Node.js.
extern const char* const kEgressProbeScript;

}  // namespace kelvara::acpexec::conformance_internal
