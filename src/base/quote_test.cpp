#include "base/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvara::base {
namespace {

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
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

TEST(QuoteTest, QuoteListIsPercentQOfAStringSlice) {
  EXPECT_EQ(QuoteList({}), "[]");
  EXPECT_EQ(QuoteList({"a"}), R"(["a"])");
  EXPECT_EQ(QuoteList({"a", "b c", "", "x\ny"}), R"(["a" "b c" "" "x\ny"])");
}

}  // namespace
}  // namespace kelvara::base
