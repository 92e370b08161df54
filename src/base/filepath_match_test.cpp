/*
 * Runs Match over a table of patterns and names and compares both the verdict and the syntax error
 * with what each row expects. The rows cover stars and separators, classes with ranges and
 * negation, escapes, multi-byte characters and malformed patterns.
 */
#include "base/filepath_match.h"

#include <gtest/gtest.h>

namespace kelvara::base::filepath {
namespace {

// Go's own table for filepath.Match (on a "/" system).
TEST(MatchTest, GoTable) {
  struct Case {
    const char* pattern;
    // The three-byte character and the "b" after it are separate literals, because a hex escape
    // would otherwise take the "b" as another digit.
    const char* name;
    // Not looked at when `bad` is set.
    bool match;
    // Expected even where the name differs early: "a/b[" against "x" fails on its first byte, yet
    // the open class must still be reported.
    bool bad;
  } cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a\xe2\x98\xba" "b", true, false},
      {"a[^a]b", "a\xe2\x98\xba" "b", true, false},
      {"a???b", "a\xe2\x98\xba" "b", false, false},
      {"a[^a][^a][^a]b", "a\xe2\x98\xba" "b", false, false},
      {"[a-\xce\xb6]*", "\xce\xb1", true, false},
      {"*[a-\xce\xb6]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "x", true, false},
      {"[x\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "x", true, false},
      {"[\\-x]", "-", true, false},
      {"[\\-x]", "a", false, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[x-]", "-", false, true},
      {"[x-]", "z", false, true},
      {"[-x]", "x", false, true},
      {"[-x]", "-", false, true},
      {"[-x]", "a", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
  };
  for (const Case& c : cases) {
    auto got = Match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(got) << c.pattern << " " << c.name;
      // Identity is checked, so a new error with the same text would not pass.
      EXPECT_TRUE(got.error().SameAs(ErrBadPattern()));
    } else {
      // Tests only that a value is present; a Result holding false still passes here, and the next
      // line checks the verdict.
      ASSERT_TRUE(got) << c.pattern << " " << c.name;
      EXPECT_EQ(*got, c.match) << c.pattern << " " << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvara::base::filepath
