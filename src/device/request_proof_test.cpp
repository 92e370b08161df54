/*
 * Pins the signed text byte for byte, takes a finished header apart to verify its signature, and
 * checks the form and freshness of nonces. The header test uses a newly made key, so it rebuilds
 * the signed text and verifies against that instead of comparing a fixed signature.
 */
#include "device/request_proof.h"

#include <gtest/gtest.h>

#include <set>

#include "base/base64.h"

namespace kelvara::device {
namespace {

constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(RequestProofTest, SevenLinesWithoutATrailingLineFeed) {
  EXPECT_EQ(RequestProof("dev-1", "GET", "/api/devices/dev-1/folders?x=%2Fa&y=b+c", 1700000000,
                         "AAAAAAAAAAAAAAAAAAAAAA", ""),
            "kelvara-device-request-v1\ndev-1\nGET\n/api/devices/dev-1/folders?x=%2Fa&y=b+c\n1700000000\n"
            "AAAAAAAAAAAAAAAAAAAAAA\n" + std::string(kEmptySha));
  // A negative time keeps its sign.
  EXPECT_EQ(RequestProof("d", "POST", "/p", -5, "n", "abc"),
            "kelvara-device-request-v1\nd\nPOST\n/p\n-5\nn\n"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RequestProofTest, AuthorizationCarriesAVerifiableSignature) {
  base::Result<PrivateKey> key = PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  base::Result<std::string> header =
      Authorization(*key, "dev.with.dots", "POST", "/x?y=1", 1700000123, "nonce-nonce-nonce-1234", "{}");
  ASSERT_TRUE(header.has_value());
  // Dots in the device id are not escaped, so the fields can only be told apart from the right:
  // here the last three dots are the separators.
  const std::string prefix = "KelvaraDevice dev.with.dots.1700000123.nonce-nonce-nonce-1234.";
  ASSERT_EQ(header->substr(0, prefix.size()), prefix);
  const std::string sig_text = header->substr(prefix.size());
  // 64 bytes are 21 groups of three (84 characters) and one byte more (2 characters).
  EXPECT_EQ(sig_text.size(), 86u);
  base::Result<std::string> sig = base::Base64RawURLDecode(sig_text);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(VerifySignature(
      key->PublicKey(), RequestProof("dev.with.dots", "POST", "/x?y=1", 1700000123, "nonce-nonce-nonce-1234", "{}"),
      *sig));
}

TEST(RequestProofTest, NoncesAreFreshAndShort) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    base::Result<std::string> n = NewNonce();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->size(), 22u);
    EXPECT_EQ(n->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(*n);
  }
  // The set drops duplicates, so a repeated nonce would make it smaller than 50.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace kelvara::device
