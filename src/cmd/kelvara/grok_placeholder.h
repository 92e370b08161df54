// The Grok Build placeholder sign-in answer: shaped like the vendor's
// credential, holding nothing real.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kelvara::cmd {

// The Grok vendor's sign-in issuer, which its program expects.
inline constexpr std::string_view kGrokIssuer = "https://auth.x.ai";

// An unsigned token of the vendor's shape: the unpadded base64url of
// {"alg":"none","typ":"at+jwt"}, of {"exp":<expiry in Unix seconds>}, and
// `signature`, joined by ".".
base::Result<std::string> GrokPlaceholderToken(std::string_view signature,
                                               const base::Time& expiry);

// {"access_token":...,"expires_in":...,"issuer":...} and a line feed: a
// token signed by 32 fresh random bytes that expires ten calendar years
// after `now`, and its lifetime in whole seconds. Fails when the random
// source or the encoding fails.
base::Result<std::string> GrokAuthProviderOutput(const base::Time& now);

}  // namespace kelvara::cmd
