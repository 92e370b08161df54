/*
 * Checks the UTF-8 coding, character classes, trimming and case functions against fixed tables of
 * bytes and code points. Inputs are mostly written as hex escapes so that malformed sequences can
 * be given exactly. The same troublesome inputs, such as stray bytes, surrogates, the Kelvin sign
 * and U+0130, return in several tests, because each function has its own rule for them. The tests
 * share no state.
 */
#include "base/unicode.h"
#include "base/unicode_case.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kelvara::base {
namespace {

TEST(UnicodeTest, DecodeRune) {
  struct Case {
    std::string in;
    DecodedRune want;
  };
  // A failed decode and a genuine U+FFFD give the same rune, so only the width, 1 against 3, tells
  // them apart. The malformed rows sit next to valid limits: ED 9F BF is the last rune before the
  // surrogates and ED A0 80 the first surrogate, while F4 8F BF BF is U+10FFFF and F4 90 80 80 is
  // one above it.
  const Case cases[] = {
      {"", {kRuneError, 0}},
      {"a", {'a', 1}},
      {"\xC3\xA9x", {0xE9, 2}},
      {"\xE2\x82\xAC", {0x20AC, 3}},
      {"\xF0\x9F\x98\x80", {0x1F600, 4}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF, 4}},
      {"\xEF\xBF\xBD", {kRuneError, 3}},  // a real U+FFFD
      {"\x80", {kRuneError, 1}},
      {"\xC0\x80", {kRuneError, 1}},          // overlong NUL
      {"\xC1\xBF", {kRuneError, 1}},          // overlong
      {"\xE0\x80\x80", {kRuneError, 1}},      // overlong
      {"\xF0\x8F\xBF\xBF", {kRuneError, 1}},  // overlong
      {"\xED\xA0\x80", {kRuneError, 1}},      // surrogate D800
      {"\xED\x9F\xBF", {0xD7FF, 3}},
      {"\xF4\x90\x80\x80", {kRuneError, 1}},  // above U+10FFFF
      {"\xF5\x80\x80\x80", {kRuneError, 1}},
      {"\xFF", {kRuneError, 1}},
      {"\xE2\x82", {kRuneError, 1}},  // truncated
      {"\xE2\x82x", {kRuneError, 1}},
      {"\xF0\x9F\x98", {kRuneError, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeRune(c.in), c.want) << c.in;
  }
}

TEST(UnicodeTest, DecodeLastRune) {
  struct Case {
    std::string in;
    DecodedRune want;
  };
  // Decoding from the end must still respect whole sequences. After a complete C3 A9, a lone C3 is
  // an error of width 1, and the valid pair before it does not matter. The surrogate bytes ED A0
  // 80 also give width 1, since only the final 80 is taken.
  const Case cases[] = {
      {"", {kRuneError, 0}},
      {"ab", {'b', 1}},
      {"a\xC3\xA9", {0xE9, 2}},
      {"\xF0\x9F\x98\x80", {0x1F600, 4}},
      {"\xA9", {kRuneError, 1}},
      {"\xC3", {kRuneError, 1}},
      {"\xC3\xA9\xC3", {kRuneError, 1}},
      {"\x80\x80\x80\x80\x80", {kRuneError, 1}},
      {"\xED\xA0\x80", {kRuneError, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeLastRune(c.in), c.want) << c.in;
  }
}

TEST(UnicodeTest, EncodeRune) {
  struct Case {
    char32_t in;
    std::string want;
    int len;
  };
  // For an invalid rune the two functions disagree on purpose: EncodeRune writes the three bytes
  // of U+FFFD, but RuneLen returns -1. RuneLen therefore cannot be used to size the output unless
  // the rune is known to be valid.
  const Case cases[] = {
      {'a', "a", 1},
      {0xE9, "\xC3\xA9", 2},
      {0x20AC, "\xE2\x82\xAC", 3},
      {0x10FFFF, "\xF4\x8F\xBF\xBF", 4},
      {0xD800, "\xEF\xBF\xBD", -1},
      {0xDFFF, "\xEF\xBF\xBD", -1},
      {0x110000, "\xEF\xBF\xBD", -1},
  };
  for (const Case& c : cases) {
    // The cast makes the message show the code point as a number; C++20 streams do not accept a
    // char32_t.
    EXPECT_EQ(EncodeRune(c.in), c.want) << static_cast<int>(c.in);
    EXPECT_EQ(RuneLen(c.in), c.len) << static_cast<int>(c.in);
  }
}

TEST(UnicodeTest, ValidAndToValid) {
  struct Case {
    std::string in;
    bool valid;
    std::string fixed;
  };
  // Adjacent bad bytes count as one run, even when they look like a broken sequence: E2 82 becomes
  // a single "?". Some literals are split in two because b is a hex digit and would otherwise be
  // read as part of the escape before it.
  const Case cases[] = {
      {"", true, ""},
      {"h\xC3\xA9llo", true, "h\xC3\xA9llo"},
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},
      {"a\xFF\xFE" "b", false, "a?b"},  // one run, one replacement
      {"a\xFF" "b\xFE", false, "a?b?"},
      {"\xE2\x82", false, "?"},
      {"\xED\xA0\x80x", false, "?x"},
      {"\xC3\xA9\x80", false, "\xC3\xA9?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(ToValidUTF8(c.in, "?"), c.fixed) << c.in;
  }
}

TEST(UnicodeTest, IsSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085',
                     U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028',
                     U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<int>(r);
  }
  // Near misses: U+200B, U+180E and U+FEFF are invisible or space-like but lack the White_Space
  // property, and U+001C is a control character outside the accepted set.
  for (char32_t r : {U'a', U'\0', U'\u001C', U'\u200B', U'\u180E', U'\uFEFF',
                     U'\u200B', kRuneError}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<int>(r);
  }
}

TEST(UnicodeTest, TrimSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Trimming works on runes, not bytes: C2 85 is U+0085 and goes, while a bare 85 is invalid and
  // stays. In the last row the space after FF is removed, but FF itself ends the trimming.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {" \t hello world \n", "hello world"},
      {"\xC2\xA0x\xC2\x85", "x"},                   // U+00A0, U+0085
      {"\xE3\x80\x80x\xE2\x80\xA8", "x"},           // U+3000, U+2028
      {"\xE2\x80\x8B x", "\xE2\x80\x8B x"},         // U+200B is not space
      {"\x85x", "\x85x"},                           // a bare byte, not U+0085
      {" x\xFF ", "x\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

TEST(UnicodeTest, IsPrint) {
  struct Case {
    char32_t r;
    bool want;
  };
  // Of the spaces only U+0020 prints; U+00A0 and U+3000 do not. The combining mark U+0301 does
  // print, though it has no width of its own. U+1FAE8 was added in Unicode 15.0, so that row fails
  // with older tables, and the unassigned U+0378 could change with newer ones.
  const Case cases[] = {
      {' ', true},       {'a', true},       {'~', true},
      {'\t', false},     {'\0', false},     {0x7F, false},
      {0x9F, false},     {0xA0, false},     {0xA1, true},
      {0xAD, false},     {0x301, true},     {0x378, false},
      {0x2028, false},   {0x3000, false},   {0x20AC, true},
      {0xFEFF, false},   {0xD800, false},   {0xE000, false},
      {0xFFFD, true},    {0xFFFF, false},   {0x1F600, true},
      {0x1FAE8, true},   {0xE0001, false},  {0x10FFFF, false},
      {0x110000, false}, {0x4E00, true},    {0x9FFF, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << static_cast<int>(c.r);
  }
}

TEST(UnicodeTest, SimpleFoldOrbits) {
  // Each orbit lists runes in the order SimpleFold visits them.
  const std::u32string orbits[] = {
      U"Aa",
      U"\u03B4\u0394",
      U"Kk\u212A",
      U"Ss\u017F",
      U"\u03C1\u03F1\u03A1",
      U"\u0345\u0399\u03B9\u1FBE",
      U"\u0130",  // has a lower case but no fold
      U"\u0131",
      U"\u13B0\uAB80",  // upper before lower (Cherokee)
      U"1",
  };
  for (const std::u32string& orbit : orbits) {
    for (std::size_t i = 0; i < orbit.size(); ++i) {
      // The modulo closes the cycle: K leads to k, k to U+212A, and U+212A back to K. A rune alone
      // in its orbit must map to itself.
      EXPECT_EQ(static_cast<int>(SimpleFold(orbit[i])),
                static_cast<int>(orbit[(i + 1) % orbit.size()]));
    }
  }
  EXPECT_EQ(SimpleFold(0x110000), char32_t{0x110000});
}

TEST(UnicodeTest, EqualFold) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  // Equal strings may differ in byte length, since k takes one byte and the Kelvin sign three, so
  // comparing sizes first would be wrong. "@" and "`" are 0x40 and 0x60, the same distance apart
  // as "A" and "a", which catches folding by flipping one bit without checking for a letter.
  // U+0130 does not match "i" although ToLower maps it there, so lowering both sides is no
  // substitute for folding.
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"ABcd", "ABcd", true},
      {"123abc", "123ABC", true},
      {"\xCE\xB1\xCE\xB2\xCE\xB4", "\xCE\x91\xCE\x92\xCE\x94", true},  // αβδ
      {"abc", "xyz", false},
      {"abc", "XYZ", false},
      {"abcdefghijk", "abcdefghijX", false},
      {"abcdefghijk", "abcdefghij\xE2\x84\xAA", true},  // Kelvin sign
      {"abcdefghijK", "abcdefghij\xE2\x84\xAA", true},
      {"abcdefghijkz", "abcdefghij\xE2\x84\xAAy", false},
      {"s", "\xC5\xBF", true},  // long s
      {"S", "\xC5\xBF", true},
      {"1", "2", false},
      {"utf-8", "US-ASCII", false},
      {"a", "", false},
      {"", "a", false},
      {"@", "`", false},  // not letters, 0x20 apart
      {"[", "{", false},
      {"stra\xC3\x9F" "e", "STRASSE", false},  // no full folding
      {"\xFF", "\xFE", true},                  // both decode to U+FFFD
      {"\xFF", "\xEF\xBF\xBD", true},
      {"\xC4\xB0", "i", false},  // U+0130
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(UnicodeTest, ToLowerTakesTheSimpleMapping) {
  // Several rows mark the edges of a range: U+1E921 is mapped, while U+1E922 is already lower case
  // and stays. In the alternating pairs only the even one moves, by one, whereas U+0178 jumps down
  // to U+00FF.
  const std::vector<std::pair<char32_t, char32_t>> runes = {
      {U'A', U'a'},          {U'z', U'z'},          {U'[', U'['},
      {0x00C0, 0x00E0},      {0x00D7, 0x00D7},      // multiplication sign: no case
      {0x0100, 0x0101},      {0x0101, 0x0101},      // alternating pairs
      {0x0130, U'i'},        {0x0178, 0x00FF},      {0x03A3, 0x03C3},
      {0x03C2, 0x03C2},      {0x212A, U'k'},        {0x13A0, 0xAB70},
      {0x1C90, 0x10D0},      {0x10400, 0x10428},    {0x1E921, 0x1E943},
      {0x1E922, 0x1E922},    {0x10FFFF, 0x10FFFF},
  };
  for (const auto& [in, want] : runes) {
    EXPECT_EQ(static_cast<uint32_t>(ToLower(in)), static_cast<uint32_t>(want)) << std::hex << static_cast<uint32_t>(in);
  }
  EXPECT_EQ(ToLower("Src/App.TS"), "src/app.ts");
  // Each rune is mapped without regard to its neighbours, so a capital sigma at the end of the
  // text becomes U+03C3, not the final form U+03C2.
  EXPECT_EQ(ToLower("\xC3\x84rger/\xCE\xA3"), "\xC3\xA4rger/\xCF\x83");
  // The result can be longer than the input: the one invalid byte turns into the three bytes of
  // U+FFFD.
  EXPECT_EQ(ToLower("A\xFF" "B"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace kelvara::base
