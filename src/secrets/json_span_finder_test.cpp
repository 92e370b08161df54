#include "secrets/json_span_finder.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json_reader.h"

namespace kelvara::secrets {
namespace {

// What the full reader says about the value at `start`.
std::size_t ReaderEnd(std::string_view text, std::size_t start) {
  std::size_t end = 0;
  if (!base::JsonDocument::ParseFirst(text.substr(start), &end)) return JsonSpanFinder::kNone;
  return start + end;
}

// Asks the finder about every "{" and "[" from left to right (the order the
// redaction asks in, so answers come from memory too) and checks each answer
// against the reader.
void ExpectAgreement(std::string_view text) {
  JsonSpanFinder finder(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' && text[i] != '[') continue;
    EXPECT_EQ(finder.End(i), ReaderEnd(text, i)) << "at " << i << " of: " << text;
  }
}

TEST(JsonSpanFinderTest, AgreesWithTheReader) {
  const char* texts[] = {
      "[]",
      "{}",
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"( [ 1 , -0.5e+3 , "x\"y\\z\u00e9" ] tail)",
      R"([1,])",
      R"({"a" 1})",
      R"({"a":})",
      R"({1:2})",
      R"([01])",
      R"([1.])",
      R"([-])",
      R"([1e])",
      R"(["\x"])",
      R"(["\u12G4"])",
      "[\"a\x01\"]",
      "[\"\xff\xfe\"]",
      R"([tru])",
      R"([nul, null])",
      R"([ {"a":1} {"b":[2]} ])",
      R"({"a":[{"b":{}}, [[]]], "z": "}]"})",
      R"(["[", "{", "[1,2]", {"k": "[{]"}])",
      "[[[[[[",
      "[[[[]]]",
      "{\"a\":{\"b\":{\"c\":",
      R"(x [1] y {"a":2} z [3)",
  };
  for (const char* text : texts) ExpectAgreement(text);
}

TEST(JsonSpanFinderTest, DepthLimit) {
  for (std::size_t depth : {base::kJsonMaxDepth, base::kJsonMaxDepth + 1}) {
    std::string text = "[" + std::string(depth, '[') + std::string(depth, ']') + "]";
    JsonSpanFinder finder(text);
    // The outer array is one level deeper than the one inside it.
    EXPECT_EQ(finder.End(0), ReaderEnd(text, 0)) << depth;
    EXPECT_EQ(finder.End(1), ReaderEnd(text, 1)) << depth;
    EXPECT_EQ(finder.End(2), ReaderEnd(text, 2)) << depth;
  }
}

TEST(JsonSpanFinderTest, RemembersOutcomes) {
  // A long run of unclosed brackets: each question after the first is
  // answered from memory, so this finishes at once rather than in
  // quadratic time.
  std::string text(200000, '[');
  text += "1]";
  JsonSpanFinder finder(text);
  for (std::size_t i = 0; i + 1 < text.size() - 2; ++i) {
    ASSERT_EQ(finder.End(i), JsonSpanFinder::kNone) << i;
  }
  EXPECT_EQ(finder.End(text.size() - 3), text.size());
}

}  // namespace
}  // namespace kelvara::secrets
