// SHA-256 over pieces of input. It runs OpenSSL's digest routine directly:
// going through EVP would set up OpenSSL's providers and configuration
// (about 2 MB of a small process) for a plain digest.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvara::base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given; call once.
  std::array<std::uint8_t, 32> Sum();
  // Sum as 64 lowercase hexadecimal characters.
  std::string HexSum();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvara::base
