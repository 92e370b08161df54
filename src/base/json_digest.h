// Digests of canonical JSON: the lowercase hex SHA-256 of a value's compact
// Go-form encoding (declared field order, sorted generic keys, Go escapes).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kelvara::base {

// SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string Sha256Hex(std::string_view bytes);

// Sha256Hex(Encode(v)); fails only when the encoding fails.
template <typename T>
Result<std::string> DigestJSON(const T& v) {
  KV_ASSIGN_OR_RETURN(std::string text, Encode(v));
  return Sha256Hex(text);
}

}  // namespace kelvara::base
