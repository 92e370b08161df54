// Base64 in the four forms of Go's encoding/base64: the standard and the
// URL-safe alphabet (RFC 4648), each padded or raw (unpadded).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvara::base {

// Detail of a decoding error (Go's base64.CorruptInputError): the offset of
// the offending input byte.
struct Base64CorruptInput {
  int64_t offset;
};

// Encoders never fail. Decoders follow Go's rules exactly: "\r" and "\n"
// anywhere are ignored; the padded forms require the padding, the raw forms
// refuse it; bits left over in the last character need not be zero (Go's
// non-strict default). They fail with "illegal base64 data at input byte N"
// (N as Go counts it) carrying a Base64CorruptInput detail.
std::string Base64StdEncode(std::string_view data);
Result<std::string> Base64StdDecode(std::string_view text);

std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

std::string Base64RawStdEncode(std::string_view data);
Result<std::string> Base64RawStdDecode(std::string_view text);

std::string Base64RawURLEncode(std::string_view data);
Result<std::string> Base64RawURLDecode(std::string_view text);

}  // namespace kelvara::base
