// Removal of credentials from text the system records or shows.
#pragma once

#include <string>
#include <string_view>

namespace kelvara::secrets {

// The text put in place of every secret value.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Replaces the secret values in `text`, which may be one JSON value, plain
// text, or plain text with JSON embedded in it, and keeps everything else
// byte for byte. A JSON text in which something was replaced comes back in
// compact form with its object keys sorted; one with nothing secret comes
// back unchanged. Never fails; thread-safe.
std::string RedactOperational(std::string_view text);

}  // namespace kelvara::secrets
