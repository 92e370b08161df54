// Bytes from the kernel's cryptographic random source. Cheaper to start
// than OpenSSL's generator, which a plain connection otherwise never needs.
#pragma once

#include <span>

#include "base/error.h"

namespace kelvara::platform {

// Fills `out` completely, or fails with "crypto/rand: the random source
// failed: " and the system's error.
base::Status FillRandom(std::span<unsigned char> out);

}  // namespace kelvara::platform
