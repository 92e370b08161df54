/*
 * Checks quoting and unquoting against tables of inputs and expected texts, then joins the two in
 * a round trip. The tables concentrate on the borders between escape forms: control bytes, broken
 * UTF-8, unprintable runes and printable ones that stay as they are.
 */
#include "base/quote.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strconv.h"

namespace kelvara::base {
namespace {

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Raw string literals hold the expected escapes as visible text. The NUL case passes a length,
  // because construction from a plain C string would stop at the zero byte, and "abc\xff" "def" is
  // split so that the compiler does not read d, e and f as more hex digits.
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\"\\", R"("\"\\")"},
      {"'", R"("'")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x04\x1f\x7f", R"("\x04\x1f\x7f")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated
      {"\xc3\xa9\xe2\x98\xba", "\"\xc3\xa9\xe2\x98\xba\""},  // é☺ kept
      {"\xc2\x80", R"("\u0080")"},            // C1 control
      {"!\xc2\xa0!\xe2\x80\x80!\xe3\x80\x80!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\xe2\x80\x8b", R"("\u200b")"},        // zero width space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

// An empty item still shows as "", so it can be told from a missing one, and a line feed inside an
// item is escaped.
TEST(QuoteTest, QuoteListIsPercentQOfAStringSlice) {
  EXPECT_EQ(QuoteList({}), "[]");
  EXPECT_EQ(QuoteList({"a"}), R"(["a"])");
  EXPECT_EQ(QuoteList({"a", "b c", "", "x\ny"}), R"(["a" "b c" "" "x\ny"])");
}

TEST(QuoteTest, UnquoteReadsGoDoubleQuotedLiterals) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Two octal escapes can together form one rune: \303\251 gives the bytes C3 A9, which is é.
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("caf\303\251.txt")", "caf\xc3\xa9.txt"},  // git's octal bytes
      {R"("\001\377")", "\x01\xff"},
      {R"("a\tb\nc\"d\\e")", "a\tb\nc\"d\\e"},
      {R"("\a\b\f\r\v")", "\a\b\f\r\v"},
      {R"("\x41\xff")", "A\xff"},
      {R"("\u00e9\U0001F600")", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"\xc3\xa9\"", "\xc3\xa9"},
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const Case& c : cases) {
    auto got = Unquote(c.in);
    // Stops the test here on failure, so the dereference below never touches an error result.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The first five lack a proper pair of outer quotes; the rest have them but a bad body, such as
  // an unescaped quote, an octal value of 256 or too few digits.
  for (const std::string bad : {"", "\"", "abc", "\"abc", "abc\"", "\"a\"b\"", "\"a\\\"", "\"a\nb\"",
                                R"("\q")", R"("\400")", R"("\12")", R"("\x4")", R"("\ud800")",
                                R"("\'")", R"("\U00110000")"}) {
    auto got = Unquote(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(Is(got.error(), ErrSyntax())) << bad;
  }
  // Quote's output reads back as the same bytes.
  for (const std::string& s : std::vector<std::string>{"a\x01\x7f\xc3\xa9", std::string("\0\"\\", 3), "\xe2\x80\x8b"}) {
    EXPECT_EQ(Unquote(Quote(s)), s);
  }
}

}  // namespace
}  // namespace kelvara::base
