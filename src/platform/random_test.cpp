/*
 * Checks FillRandom on a large buffer, an empty one and two small ones that must differ.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace kelvara::platform {
namespace {

TEST(FillRandomTest, FillsLargeAndEmptyBuffers) {
  std::vector<unsigned char> big(1 << 20, 0);
  ASSERT_TRUE(FillRandom(big).has_value());
  std::size_t zeros = 0;
  for (unsigned char b : big) zeros += b == 0;
  // Of 1048576 bytes about 4096 are zero by chance; the limit is 8192, so a larger unfilled tail
  // fails.
  EXPECT_LT(zeros, big.size() / 128);  // about 1/256 expected
  std::array<unsigned char, 0> none{};
  EXPECT_TRUE(FillRandom(none).has_value());
  std::array<unsigned char, 16> a{}, b{};
  ASSERT_TRUE(FillRandom(a).has_value());
  ASSERT_TRUE(FillRandom(b).has_value());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kelvara::platform
