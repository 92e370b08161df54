/*
 * Packs a 48-bit time and ten random bytes into one 128-bit number and writes that as 26 base-32
 * digits, which the checker tests by form alone.
 */
#include "base/ulid.h"

#include <chrono>
#include <cstdlib>

#include <openssl/rand.h>

namespace kelvara::base {
namespace {

// In ascending ASCII order, so texts sort as their numbers do. I, L, O and U are absent.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

__extension__ typedef unsigned __int128 Uint128;

}  // namespace

std::string ULIDFromParts(uint64_t time_ms,
                          const std::array<uint8_t, 10>& randomness) {
  Uint128 v = static_cast<Uint128>(time_ms & 0xFFFFFFFFFFFF)
                        << 80;
  // Byte 0 lands in bits 72-79, just below the time, and byte 9 in bits 0-7.
  for (std::size_t i = 0; i < randomness.size(); ++i) {
    v |= static_cast<Uint128>(randomness[i]) << (8 * (9 - i));
  }
  // 26 characters of 5 bits cover 130 bits; the top two are zero.
  std::string out(26, '0');
  // The lowest five bits come off first, so the text fills from its end.
  for (int i = 25; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kCrockford[static_cast<std::size_t>(v & 31)];
    v >>= 5;
  }
  return out;
}

std::string NewULID() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now);
  std::array<uint8_t, 10> randomness{};
  if (RAND_bytes(randomness.data(), static_cast<int>(randomness.size())) != 1) {
    std::abort();
  }
  return ULIDFromParts(static_cast<uint64_t>(ms.count()), randomness);
}

bool IsULID(std::string_view s) {
  if (s.size() != 26 || s[0] < '0' || s[0] > '7') return false;
  for (char c : s) {
    if (kCrockford.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace kelvara::base
