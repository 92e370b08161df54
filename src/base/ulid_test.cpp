#include "base/ulid.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kelvara::base {
namespace {

TEST(ULIDTest, EncodesTimeAndRandomness) {
  // The canonical example ULID: 01ARZ3NDEKTSV4RRFFQ69G5FAV.
  // Its time is 1469922850259 ms; its 80 random bits follow.
  const std::array<uint8_t, 10> rnd = {0xD6, 0x76, 0x4C, 0x61, 0xEF,
                                       0xB9, 0x93, 0x02, 0xBD, 0x5B};
  EXPECT_EQ(ULIDFromParts(1469922850259, rnd), "01ARZ3NDEKTSV4RRFFQ69G5FAV");

  const std::array<uint8_t, 10> zeros{};
  std::array<uint8_t, 10> ones;
  ones.fill(0xFF);
  EXPECT_EQ(ULIDFromParts(0, zeros), "00000000000000000000000000");
  EXPECT_EQ(ULIDFromParts(0xFFFFFFFFFFFF, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // Only the low 48 bits of the time count.
  EXPECT_EQ(ULIDFromParts(0x1000000000000, zeros), "00000000000000000000000000");
}

TEST(ULIDTest, NewULIDsAreCanonicalAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewULID();
    EXPECT_TRUE(IsULID(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ULIDTest, IsULID) {
  EXPECT_TRUE(IsULID("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_TRUE(IsULID("7ZZZZZZZZZZZZZZZZZZZZZZZZZ"));
  EXPECT_FALSE(IsULID("8ZZZZZZZZZZZZZZZZZZZZZZZZZ"));  // above 128 bits
  EXPECT_FALSE(IsULID("01arz3ndektsv4rrffq69g5fav"));  // not canonical
  EXPECT_FALSE(IsULID("01ARZ3NDEKTSV4RRFFQ69G5FAI"));  // I is not Crockford
  EXPECT_FALSE(IsULID("01ARZ3NDEKTSV4RRFFQ69G5FA"));
  EXPECT_FALSE(IsULID(""));
}

}  // namespace
}  // namespace kelvara::base
