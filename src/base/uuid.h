// Random (version 4) UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kelvara::base {

// A new version 4 UUID in its 36-character lower-case text form
// ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"), 122 bits from OpenSSL's
// RAND_bytes. Thread-safe. Should the random source fail, the process
// aborts, as NewULID does.
std::string NewUUID();

// The text form of 16 random bytes with the version and variant bits set.
std::string UUIDFromRandom(std::array<uint8_t, 16> bytes);

}  // namespace kelvara::base
