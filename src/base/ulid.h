// ULIDs: 128-bit sortable identifiers (48-bit millisecond time, 80 random
// bits) in their canonical 26-character Crockford base-32 text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvara::base {

// A new ULID for the current time with 80 bits from OpenSSL's RAND_bytes.
// Thread-safe. Should the random source fail, the process aborts: an id
// that might repeat is never handed out.
std::string NewULID();

// The ULID of the given parts: the low 48 bits of time_ms, then the random
// bytes, as upper-case Crockford base 32 ("0123456789ABCDEFGHJKMNPQRSTVWXYZ").
std::string ULIDFromParts(uint64_t time_ms,
                          const std::array<uint8_t, 10>& randomness);

// True for a canonical ULID: 26 upper-case Crockford characters whose first
// is 0-7 (so the value fits 128 bits).
bool IsULID(std::string_view s);

}  // namespace kelvara::base
