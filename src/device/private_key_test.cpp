/*
 * Checks ed25519 keys by their results: known seeds must give fixed public keys and signatures, a
 * key must survive the trip to PKCS#8 and back, and malformed input must give a failed result
 * instead of a key. Expected values are written in hex and turned into raw bytes by a helper,
 * because the key interface takes and returns raw bytes.
 */
#include "device/private_key.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvara::device {
namespace {

std::string Unhex(std::string_view hex) {
  std::string out;
  // Stopping at i + 1 drops an odd last digit and lets "" give no bytes, which the first vector's
  // empty message needs; "72" gives the one byte 0x72.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(PrivateKeyTest, MatchesTheRFCVectors) {
  struct Case {
    std::string seed, public_key, message, signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& tc : cases) {
    base::Result<PrivateKey> key = PrivateKey::FromSeed(Unhex(tc.seed));
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    EXPECT_EQ(key->Seed(), Unhex(tc.seed));
    EXPECT_EQ(key->PublicKey(), Unhex(tc.public_key));
    EXPECT_EQ(key->Bytes(), Unhex(tc.seed) + Unhex(tc.public_key));
    base::Result<std::string> sig = key->Sign(Unhex(tc.message));
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(*sig, Unhex(tc.signature));
    EXPECT_TRUE(VerifySignature(key->PublicKey(), Unhex(tc.message), *sig));
    // The same signature over another message must fail, so the check really depends on the
    // message.
    EXPECT_FALSE(VerifySignature(key->PublicKey(), "other", *sig));
  }
}

TEST(PrivateKeyTest, PKCS8IsGosFortyEightBytes) {
  const std::string seed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  base::Result<PrivateKey> key = PrivateKey::FromSeed(seed);
  ASSERT_TRUE(key.has_value());
  base::Result<std::string> der = key->MarshalPKCS8();
  ASSERT_TRUE(der.has_value());
  // A fixed 16-byte prefix and the 32-byte seed make the 48 bytes. The public key is not among
  // them, so parsing has to derive it again for the comparison of all 64 bytes below to hold.
  EXPECT_EQ(*der, Unhex("302e020100300506032b657004220420") + seed);
  base::Result<PrivateKey> back = PrivateKey::ParsePKCS8(*der);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *key);
}

TEST(PrivateKeyTest, GeneratedKeysDiffer) {
  base::Result<PrivateKey> a = PrivateKey::Generate();
  base::Result<PrivateKey> b = PrivateKey::Generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->Bytes().size(), 64u);
  EXPECT_NE(a->Bytes(), b->Bytes());
}

TEST(PrivateKeyTest, RefusesWhatIsNotAnEd25519Key) {
  EXPECT_FALSE(PrivateKey::FromSeed("short").has_value());
  EXPECT_FALSE(PrivateKey::ParsePKCS8("not der").has_value());
  PrivateKey none;
  EXPECT_TRUE(none.Empty());
  EXPECT_FALSE(none.Sign("x").has_value());
  // The signature has the proper 64 bytes; the public key has the wrong length, and that gives
  // false, as there is no error to return.
  EXPECT_FALSE(VerifySignature("short", "m", std::string(64, 'x')));
}

}  // namespace
}  // namespace kelvara::device
