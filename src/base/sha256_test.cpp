/*
 * Compares hex digests with published SHA-256 vectors for input given whole, in pieces and not at
 * all.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvara::base {
namespace {

TEST(Sha256Test, KnownDigestsWholeAndInPieces) {
  Sha256 whole;
  whole.Update("abc");
  EXPECT_EQ(whole.HexSum(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The two-block test vector, given a byte at a time.
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 pieces;
  // The text is 56 bytes, so padding and length no longer fit the first 64-byte block and a second
  // one is processed.
  for (char c : text) pieces.Update(std::string_view(&c, 1));
  EXPECT_EQ(pieces.HexSum(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  Sha256 empty;
  EXPECT_EQ(empty.HexSum(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kelvara::base
