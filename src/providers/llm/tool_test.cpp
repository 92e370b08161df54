/*
 * Checks that a Tool decoded strictly from JSON encodes back to identical text, with the optional
 * keys first absent and then set.
 */
#include "providers/llm/tool.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvara::llm {
namespace {

template <typename T>
void ExpectRoundTrip(const std::string& text) {
  auto decoded = base::Decode<T>(text, base::DecodeMode::kStrict);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  auto encoded = base::Encode(*decoded);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  EXPECT_EQ(*encoded, text);
}

TEST(ToolTest, RoundTrips) {
  // The null schema is kept as null, while title, output_schema and annotations must not appear.
  ExpectRoundTrip<Tool>(R"({"name":"read","description":"","input_schema":null})");
  ExpectRoundTrip<Tool>(
      R"({"name":"read","title":"Read","description":"reads","input_schema":{"type":"object"},)"
      R"("output_schema":{"type":"string"},"annotations":{"a":1,"b":[true]}})");
}

}  // namespace
}  // namespace kelvara::llm
