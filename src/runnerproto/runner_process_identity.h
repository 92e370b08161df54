// The identity of one runner process: 32 random bytes in unpadded
// base64url.
#pragma once

#include <string_view>

namespace kelvara::runnerproto {

// True exactly when `text` is the canonical unpadded base64url form of 32
// bytes: 43 characters, no "=", and re-encoding the decoded bytes gives the
// same text (so a last character with stray low bits is refused).
bool IsRunnerProcessInstanceID(std::string_view text);

}  // namespace kelvara::runnerproto
