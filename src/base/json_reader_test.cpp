/*
 * Pins down JsonDocument before any binding to C++ types: which texts parse, the wording of syntax
 * errors, and what the nodes of a parsed document hand back. Tables of inputs go through Parse,
 * and the tests compare either error().Text() or the String() and Raw() of the root node.
 * ParseFirst is tested apart, since it stops after one value and reports an early end differently.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvara::base {
namespace {

TEST(JsonReaderTest, SyntaxErrorsAreGos) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Where the text stops decides the message. Inside a string, an array or an object the end is
  // reported as such, but inside a number, a literal or an escape it becomes an invalid ' ', so
  // "-" and "tru" name a space that is not in the input. A byte above 0x7F is named as the code
  // point of the same value: 0xEF prints as U+00EF, which is \xC3\xAF in UTF-8.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape"},
      {R"("\u12)", "invalid character ' ' in \\u hexadecimal character escape"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\f1", "invalid character '\\f' looking for beginning of value"},
      {"[1,\v2]", "invalid character '\\v' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    auto doc = JsonDocument::Parse(c.in);
    ASSERT_FALSE(doc.has_value()) << c.in;
    EXPECT_EQ(doc.error().Text(), c.error) << c.in;
  }
}

TEST(JsonReaderTest, AcceptsWhatGoAccepts) {
  // The reader checks grammar and not range, so 1e400 and 2^64 parse here and can fail only when
  // bound to a type. A raw 0x7F is allowed in a string, unlike the 0x01 refused above.
  const std::string cases[] = {
      " \t\r\n{ \"a\" : [ 1 , -0.5e+3 , true , false , null , \"\" ] } \n",
      "1e400",
      "18446744073709551616",
      "-0",
      R"("\"\\\/\b\f\n\r\t\u00e9")",
      "\"\x7f\"",
      "[]",
      "{}",
  };
  for (const std::string& c : cases) {
    EXPECT_TRUE(JsonDocument::Parse(c).has_value()) << c;
  }
}

TEST(JsonReaderTest, DecodesStringsWithReplacement) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {"\"a\xFFz\"", "a\xEF\xBF\xBDz"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"caf\xC3\xA9 \xE6\x97\xA5\"", "caf\xC3\xA9 \xE6\x97\xA5"},
      {R"("a\nb\u0000c")", std::string("a\nb\0c", 5)},
      {"\"\xFF\\n\"", "\xEF\xBF\xBD\n"},
  };
  for (const Case& c : cases) {
    auto doc = JsonDocument::Parse(c.in);
    ASSERT_TRUE(doc.has_value()) << c.in << ": " << doc.error().Text();
    EXPECT_EQ(doc->Root().String(), c.out) << c.in;
    EXPECT_EQ(doc->Root().Raw(), c.in);
  }
}

TEST(JsonReaderTest, KeepsSpansAndNumberText) {
  // The key "a" comes twice, and both members count towards Size() and are visited in source
  // order. Raw() drops the space around a value but keeps the space inside it, and 1.50 keeps its
  // last zero.
  const std::string text = R"( {"a" : [1.50, {"b":null}], "a":"x\u0041"} )";
  auto doc = JsonDocument::Parse(text);
  ASSERT_TRUE(doc.has_value());
  JsonNodeRef root = doc->Root();
  EXPECT_EQ(root.Kind(), JsonKind::kObject);
  EXPECT_EQ(root.Size(), 2u);
  std::vector<std::string> seen;
  for (const auto& m : root.Members()) seen.push_back(std::string(m.key) + "=" + std::string(m.value.Raw()));
  EXPECT_EQ(seen, (std::vector<std::string>{R"(a=[1.50, {"b":null}])", R"(a="x\u0041")"}));
  auto first = (*root.Members().begin()).value;
  std::vector<std::string> elems;
  for (JsonNodeRef e : first.Elements()) elems.push_back(std::string(e.Raw()));
  EXPECT_EQ(elems, (std::vector<std::string>{"1.50", R"({"b":null})"}));
}

TEST(JsonReaderTest, DepthLimit) {
  std::string ok = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(JsonDocument::Parse(ok).has_value());
  std::string deep = std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  auto doc = JsonDocument::Parse(deep);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Text(), "invalid character '[' exceeded max depth");
  std::string objects;
  // The <= opens one object more than the limit and closes none. The depth error still wins over
  // the missing end, because it is raised at the brace itself.
  for (std::size_t i = 0; i <= kJsonMaxDepth; ++i) objects += R"({"a":)";
  EXPECT_EQ(JsonDocument::Parse(objects).error().Text(),
            "invalid character '{' exceeded max depth");
}

TEST(JsonReaderTest, ParseFirstReadsOneValueLikeTheDecoder) {
  std::size_t end = 0;
  auto doc = JsonDocument::ParseFirst(R"( {"a":1} {"b":2})", &end);
  ASSERT_TRUE(doc.has_value());
  // Byte 0 is a space and {"a":1} fills bytes 1 to 7, so end is 8, just past the value.
  EXPECT_EQ(end, 8u);
  EXPECT_TRUE(JsonDocument::ParseFirst("123x", &end).has_value());
  EXPECT_EQ(end, 3u);
  auto cut = JsonDocument::ParseFirst(R"({"a":)", &end);
  ASSERT_FALSE(cut.has_value());
  // A value cut short is ErrUnexpectedEOF, even for "-", where Parse names a ' '. Text of white
  // space alone is ErrEOF, so a caller can tell "no more values" from "broken value".
  EXPECT_TRUE(Is(cut.error(), ErrUnexpectedEOF()));
  EXPECT_TRUE(Is(JsonDocument::ParseFirst("-", &end).error(), ErrUnexpectedEOF()));
  EXPECT_TRUE(Is(JsonDocument::ParseFirst(" \n", &end).error(), ErrEOF()));
  EXPECT_EQ(JsonDocument::ParseFirst("]", &end).error().Text(),
            "invalid character ']' looking for beginning of value");
}

TEST(JsonReaderTest, SyntaxErrorCarriesOffset) {
  auto doc = JsonDocument::Parse("[1,]");
  ASSERT_FALSE(doc.has_value());
  const auto* d = As<JsonSyntaxError>(doc.error());
  ASSERT_NE(d, nullptr);
  // The ']' sits at index 3; the offset counts the bytes up to and including it.
  EXPECT_EQ(d->offset, 4u);
}

}  // namespace
}  // namespace kelvara::base
