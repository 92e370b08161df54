// The low-level digest calls are marked deprecated in OpenSSL 3 in favour
// of EVP, which costs the set-up the header speaks of.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/sha256.h"

#include <openssl/sha.h>

namespace kelvara::base {

struct Sha256::State {
  SHA256_CTX ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) { SHA256_Update(&state_->ctx, bytes.data(), bytes.size()); }

std::array<std::uint8_t, 32> Sha256::Sum() {
  std::array<std::uint8_t, 32> out{};
  SHA256_Final(out.data(), &state_->ctx);
  return out;
}

std::string Sha256::HexSum() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : Sum()) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace kelvara::base
