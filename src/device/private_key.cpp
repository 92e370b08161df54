#include "device/private_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <utility>

namespace kelvara::device {

struct PrivateKey::Handle {
  EVP_PKEY* pkey = nullptr;
  ~Handle() { EVP_PKEY_free(pkey); }
};

namespace {

// OpenSSL's queue of errors as one text, emptied.
std::string OpenSSLError(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

namespace {

base::Result<std::pair<std::shared_ptr<const PrivateKey::Handle>, std::string>> Adopt(EVP_PKEY* pkey) {
  auto handle = std::make_shared<PrivateKey::Handle>();
  handle->pkey = pkey;
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) {
    return base::Unexpected(base::Error("x509: PKCS#8 key is not an ed25519 private key"));
  }
  unsigned char seed[32];
  unsigned char pub[32];
  size_t seed_len = sizeof seed;
  size_t pub_len = sizeof pub;
  if (EVP_PKEY_get_raw_private_key(pkey, seed, &seed_len) != 1 || seed_len != 32 ||
      EVP_PKEY_get_raw_public_key(pkey, pub, &pub_len) != 1 || pub_len != 32) {
    return base::Unexpected(base::Error(OpenSSLError("ed25519: cannot read the key")));
  }
  std::string bytes(reinterpret_cast<const char*>(seed), 32);
  bytes.append(reinterpret_cast<const char*>(pub), 32);
  return std::pair{std::shared_ptr<const PrivateKey::Handle>(std::move(handle)), std::move(bytes)};
}

}  // namespace

base::Result<PrivateKey> PrivateKey::Generate() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) return base::Unexpected(base::Error(OpenSSLError("ed25519: key generation failed")));
  KV_ASSIGN_OR_RETURN(auto adopted, Adopt(pkey));
  return PrivateKey(std::move(adopted.first), std::move(adopted.second));
}

base::Result<PrivateKey> PrivateKey::FromSeed(std::string_view seed) {
  if (seed.size() != 32) return base::Unexpected(base::Error("ed25519: bad seed length: " + std::to_string(seed.size())));
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (pkey == nullptr) return base::Unexpected(base::Error(OpenSSLError("ed25519: bad seed")));
  KV_ASSIGN_OR_RETURN(auto adopted, Adopt(pkey));
  return PrivateKey(std::move(adopted.first), std::move(adopted.second));
}

base::Result<PrivateKey> PrivateKey::ParsePKCS8(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return base::Unexpected(base::Error(OpenSSLError("x509: failed to parse private key")));
  EVP_PKEY* pkey = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (pkey == nullptr) return base::Unexpected(base::Error(OpenSSLError("x509: failed to parse private key")));
  KV_ASSIGN_OR_RETURN(auto adopted, Adopt(pkey));
  return PrivateKey(std::move(adopted.first), std::move(adopted.second));
}

base::Result<std::string> PrivateKey::MarshalPKCS8() const {
  if (Empty()) return base::Unexpected(base::Error("ed25519: no key"));
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(handle_->pkey);
  if (info == nullptr) return base::Unexpected(base::Error(OpenSSLError("x509: cannot encode the key")));
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return base::Unexpected(base::Error(OpenSSLError("x509: cannot encode the key")));
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

base::Result<std::string> PrivateKey::Sign(std::string_view message) const {
  if (Empty()) return base::Unexpected(base::Error("ed25519: no key"));
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, handle_->pkey) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return base::Unexpected(base::Error(OpenSSLError("ed25519: signing failed")));
  }
  return std::string(reinterpret_cast<const char*>(sig), sig_len);
}

bool VerifySignature(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (pkey == nullptr) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), 64,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  return ok;
}

}  // namespace kelvara::device
