/*
 * Checks the writer's exact output bytes: string escapes, comma placement, refused floats and raw
 * JSON. Short inputs are compared with literal strings, while long ones are compared with a
 * reference that quotes one character at a time. Error cases also check that the output buffer is
 * left unchanged.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvara::base {
namespace {

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\""},
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"0123456789abcdef<0123456789abcdef", R"("0123456789abcdef\u003c0123456789abcdef")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.out;
  }
}

// Go's appendString, byte by byte, as the reference for long inputs.
std::string ReferenceQuote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      std::string one;
      AppendJsonString(one, s.substr(i, 1));
      // Drops the quotes that AppendJsonString puts around the single character.
      out += one.substr(1, one.size() - 2);
      ++i;
      continue;
    }
    std::size_t w = 0;
    // Finds the character's width by trial: the shortest slice of 2 to 4 bytes that quotes without
    // a replacement. For E6 97 A5 the slice of 2 fails and the slice of 3 passes.
    for (std::size_t n = 2; n <= 4 && i + n <= s.size() && w == 0; ++n) {
      std::string one;
      AppendJsonString(one, s.substr(i, n));
      if (one.find("\\ufffd") == std::string::npos) w = n;
    }
    if (w == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      std::string one;
      AppendJsonString(one, s.substr(i, w));
      out += one.substr(1, one.size() - 2);
      i += w;
    }
  }
  return out + "\"";
}

TEST(JsonWriterTest, LongTextsAreNotSplitInsideCharacters) {
  std::string text;
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "<", "\xFF",
                                "\x80\x80\x80\x80\x80", "\n"};
  // The index formula mixes the order of the pieces: the first four picks are 0, 7, 6 and 6. At
  // 20000 bytes the text crosses the 4096-byte cut several times.
  for (int i = 0; text.size() < 20000; ++i) text += pieces[(i * 7 + i / 3) % 8];
  // Each shift moves the characters by one byte against the cuts, so these fall at different
  // places within a character.
  for (std::size_t shift = 0; shift < 5; ++shift) {
    std::string s = std::string(shift, 'x') + text;
    std::string out;
    AppendJsonString(out, s);
    EXPECT_EQ(out, ReferenceQuote(s)) << shift;
  }
}

TEST(JsonWriterTest, PlacesCommas) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(2);
  w.BeginObject();
  w.EndObject();
  w.Null();
  w.EndArray();
  w.Key("b");
  w.Bool(true);
  // The writer keeps only the comma state and does not ask for a key, so this bare value just gets
  // its comma.
  ASSERT_TRUE(w.Float(0.5).has_value());
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[-1,2,{},null],"b":true,0.5})");
}

TEST(JsonWriterTest, FloatErrors) {
  std::string out;
  JsonWriter w(out);
  EXPECT_EQ(w.Float(std::nan("")).error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(w.Float(-INFINITY).error().Text(), "json: unsupported value: -Inf");
  EXPECT_EQ(out, "");
}

TEST(JsonWriterTest, RawIsCompactedAndEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Raw keeps number spelling and invalid UTF-8 bytes inside strings as given, unlike Float and
  // String.
  const Case cases[] = {
      {"", "null"},
      {" { \"a\" : [ 1 , 2 ] ,\n\"b\":\"x y\" } ", R"({"a":[1,2],"b":"x y"})"},
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
      {"\"\xE2\x80\xA8\"", R"("\u2028")"},
      {R"("\" \\ ")", R"("\" \\ ")"},
      {"1.50", "1.50"},
      {"\"\xFF\"", "\"\xFF\""},
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter w(out);
    ASSERT_TRUE(w.Raw(c.in).has_value()) << c.in;
    EXPECT_EQ(out, c.out);
  }
  // The buffer starts with text so that the failed call can be seen to cut back to the earlier
  // length, not to empty.
  std::string out = "[";
  JsonWriter w(out);
  auto st = w.Raw("{\"a\":}");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "invalid character '}' looking for beginning of value");
  EXPECT_EQ(out, "[");
}

}  // namespace
}  // namespace kelvara::base
