#include "base/uuid.h"

#include <gtest/gtest.h>

namespace kelvara::base {
namespace {

TEST(UUIDTest, SetsVersionAndVariantBits) {
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(UUIDFromRandom(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(UUIDFromRandom({}), "00000000-0000-4000-8000-000000000000");
  const std::string a = NewUUID(), b = NewUUID();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kelvara::base
