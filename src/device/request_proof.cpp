/*
 * Builds the text that a device signs for one request, signs it, and packs the signature into a
 * header value with the device id, time and nonce. The method, URI and body are not in the header,
 * so a verifier must take them from the request to rebuild the text.
 */
#include "device/request_proof.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/base64.h"
#include "base/json_digest.h"

namespace kelvara::device {

std::string RequestProof(std::string_view device_id, std::string_view method, std::string_view request_uri,
                         int64_t unix_seconds, std::string_view nonce, std::string_view body) {
  std::string out(kProofVersion);
  for (std::string_view part : {device_id, method, request_uri}) {
    out += '\n';
    out += part;
  }
  out += '\n';
  out += std::to_string(unix_seconds);
  out += '\n';
  out += nonce;
  out += '\n';
  // A digest has a fixed length and no line feeds, so the body's content cannot add lines to the
  // text.
  out += base::Sha256Hex(body);
  return out;
}

base::Result<std::string> Authorization(const PrivateKey& key, std::string_view device_id,
                                        std::string_view method, std::string_view request_uri,
                                        int64_t unix_seconds, std::string_view nonce, std::string_view body) {
  KV_ASSIGN_OR_RETURN(std::string signature,
                      key.Sign(RequestProof(device_id, method, request_uri, unix_seconds, nonce, body)));
  std::string out(kAuthorizationScheme);
  out += ' ';
  out += device_id;
  out += '.';
  out += std::to_string(unix_seconds);
  out += '.';
  out += nonce;
  out += '.';
  out += base::Base64RawURLEncode(signature);
  return out;
}

base::Result<std::string> NewNonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    unsigned long code = ERR_get_error();
    // This text remains when OpenSSL has queued no error code.
    char buf[256] = "crypto/rand: random source failed";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    // OpenSSL keeps its errors in a per-thread queue; leftovers could be taken for a later call's
    // error.
    ERR_clear_error();
    return base::Unexpected(base::Error(buf));
  }
  return base::Base64RawURLEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace kelvara::device
