/*
 * Pins the JSON form of the conversation types, whose keys and key order both ends of the link
 * share. Fixtures are decoded and encoded again byte for byte, and separate tests cover unset
 * against empty values, raw tool arguments and unknown keys.
 */
#include "providers/llm/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara::llm {
namespace {

// Decodes strictly, then encodes again: the bytes must be the input's.
template <typename T>
void ExpectRoundTrip(const std::string& text) {
  // Strict mode makes a misspelt key in a fixture fail here instead of vanishing from the output.
  auto decoded = base::Decode<T>(text, base::DecodeMode::kStrict);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  auto encoded = base::Encode(*decoded);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  EXPECT_EQ(*encoded, text);
}

TEST(MessageTest, RoundTripsEachShape) {
  const std::vector<std::string> fixtures = {
      R"({"role":"","content":""})",
      R"({"role":"user","content":"look at this","attachments":[{"name":"a.png","mime_type":"image/png","data":"iVBORw=="},{"name":"empty","mime_type":"text/plain","data":""},{"name":"none","mime_type":"","data":null}]})",
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"read","arguments":{"path":"a\u003cb"}},{"id":"c2","name":"list","arguments":null}]})",
      R"({"role":"tool","content":"","tool_call_id":"c1","name":"read","tool_result":{"tool_call_id":"c1","result":"text"}})",
      R"({"role":"tool","content":"","tool_result":{"tool_call_id":"c2","result":"","error":"no such file"}})",
  };
  for (const std::string& text : fixtures) {
    SCOPED_TRACE(text);
    ExpectRoundTrip<Message>(text);
  }
}

TEST(MessageTest, DecodedFieldsKeepGoDistinctions) {
  // The third attachment has no `data` key at all, which must decode to unset, while "" decodes to
  // a present but empty vector.
  auto m = base::Decode<Message>(
      R"({"role":"user","content":"x","attachments":[{"name":"n","mime_type":"m","data":"aGk="},{"name":"e","mime_type":"m","data":""},{"name":"u","mime_type":"m"}],"tool_result":null})");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  ASSERT_EQ(m->attachments.size(), 3u);
  EXPECT_EQ(m->attachments[0].data, (std::vector<std::uint8_t>{'h', 'i'}));
  ASSERT_TRUE(m->attachments[1].data.has_value());
  EXPECT_TRUE(m->attachments[1].data->empty());
  EXPECT_FALSE(m->attachments[2].data.has_value());
  EXPECT_FALSE(m->tool_result.has_value());
}

TEST(MessageTest, ToolCallArgumentsAreCompactedAndValidated) {
  ToolCall call{"c", "n", base::RawJSON(R"( { "a" : [1, 2] } )")};
  EXPECT_EQ(base::Encode(call).value(), R"({"id":"c","name":"n","arguments":{"a":[1,2]}})");
  // Raw arguments are parsed when encoded, so bad JSON fails the whole call.
  call.arguments = base::RawJSON("{not json");
  EXPECT_FALSE(base::Encode(call).has_value());
}

TEST(MessageTest, StrictDecodeRefusesUnknownKeys) {
  auto m = base::Decode<Message>(R"({"role":"user","content":"","extra":1})",
                                 base::DecodeMode::kStrict);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), R"(json: unknown field "extra")");
}

}  // namespace
}  // namespace kelvara::llm
