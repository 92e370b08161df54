// The signed proof that a request to the service's device API comes from
// this machine, and the Authorization header that carries it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "device/private_key.h"

namespace kelvara::device {

inline constexpr std::string_view kProofVersion = "kelvara-device-request-v1";
inline constexpr std::string_view kAuthorizationScheme = "KelvaraDevice";

// The signed text: the version line, device id, method, request URI (the
// escaped path and "?query" exactly as on the request line), the time in
// seconds, the nonce and the hex SHA-256 of the body, joined by "\n" with no
// line feed at the end.
std::string RequestProof(std::string_view device_id, std::string_view method, std::string_view request_uri,
                         int64_t unix_seconds, std::string_view nonce, std::string_view body);

// "KelvaraDevice <device id>.<seconds>.<nonce>.<signature>", the signature
// being the ed25519 signature of RequestProof in unpadded base64url.
base::Result<std::string> Authorization(const PrivateKey& key, std::string_view device_id,
                                        std::string_view method, std::string_view request_uri,
                                        int64_t unix_seconds, std::string_view nonce, std::string_view body);

// 16 random bytes in unpadded base64url (22 characters); the random
// source's error unchanged when it fails.
base::Result<std::string> NewNonce();

}  // namespace kelvara::device
