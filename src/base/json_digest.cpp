/*
 * Hashes bytes in one SHA-256 pass and returns the hex text.
 */
#include "base/json_digest.h"

#include "base/sha256.h"

namespace kelvara::base {

std::string Sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.Update(bytes);
  return digest.HexSum();
}

}  // namespace kelvara::base
