// An ed25519 private key: this machine's installation key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvara::device {

// The key in Go's form: the 32-byte seed followed by the 32-byte public key.
// A cheap, immutable value; copies share the key; thread-safe.
class PrivateKey {
 public:
  // No key: Sign and MarshalPKCS8 fail.
  PrivateKey() = default;

  // A new key from the cryptographic random source.
  static base::Result<PrivateKey> Generate();
  // The key made from a 32-byte seed (RFC 8032).
  static base::Result<PrivateKey> FromSeed(std::string_view seed);
  // A key from PKCS#8 DER. Fails unless it holds an ed25519 private key.
  static base::Result<PrivateKey> ParsePKCS8(std::string_view der);

  // Go's x509.MarshalPKCS8PrivateKey: 48 bytes of DER.
  base::Result<std::string> MarshalPKCS8() const;
  // 32 + 32 bytes, as Go's ed25519.PrivateKey holds them.
  const std::string& Bytes() const { return bytes_; }
  std::string_view Seed() const { return std::string_view(bytes_).substr(0, 32); }
  std::string_view PublicKey() const { return std::string_view(bytes_).substr(32); }
  // The 64-byte ed25519 signature of `message`.
  base::Result<std::string> Sign(std::string_view message) const;

  bool Empty() const { return handle_ == nullptr; }
  bool operator==(const PrivateKey& other) const { return bytes_ == other.bytes_; }

  struct Handle;

 private:
  PrivateKey(std::shared_ptr<const Handle> handle, std::string bytes)
      : handle_(std::move(handle)), bytes_(std::move(bytes)) {}
  std::shared_ptr<const Handle> handle_;
  std::string bytes_;
};

// Checks an ed25519 signature against a 32-byte public key.
bool VerifySignature(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace kelvara::device
