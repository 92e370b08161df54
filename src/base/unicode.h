// UTF-8 and Unicode character classes with the results of Go's unicode,
// unicode/utf8 and strings packages (Unicode 15.0.0, as Go uses).
//
// Invalid UTF-8 is never an error here: as in Go, each invalid byte decodes
// to U+FFFD with width 1. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvara::base {

inline constexpr char32_t kRuneError = 0xFFFD;  // utf8.RuneError
inline constexpr char32_t kMaxRune = 0x10FFFF;  // unicode.MaxRune
inline constexpr char32_t kRuneSelf = 0x80;     // below this a rune is one byte
inline constexpr std::size_t kUTFMax = 4;

// One rune read from UTF-8 text and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
  bool operator==(const DecodedRune&) const = default;
};

// The first rune of `s` (utf8.DecodeRuneInString): {U+FFFD, 0} for empty
// input, {U+FFFD, 1} for an invalid byte, a truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF.
DecodedRune DecodeRune(std::string_view s);

// The last rune of `s` (utf8.DecodeLastRuneInString), same conventions.
DecodedRune DecodeLastRune(std::string_view s);

// True for a value that can be encoded: not a surrogate, not above U+10FFFF.
bool ValidRune(char32_t r);

// Bytes needed to encode r, or -1 when r is not a valid rune (utf8.RuneLen).
int RuneLen(char32_t r);

// Appends the UTF-8 form of r; an invalid rune is written as U+FFFD
// (utf8.AppendRune).
void AppendRune(std::string& out, char32_t r);

// Width of the valid UTF-8 sequence at p (utf8.DecodeRune rules), 0 when the
// byte at p starts no valid sequence. For hot loops over raw bytes.
inline int ValidUTF8Width(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  if (c < 0xC2) return 0;
  std::ptrdiff_t avail = end - p;
  if (c < 0xE0) return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 ||
        (p[3] & 0xC0) != 0x80) {
      return 0;
    }
    return 4;
  }
  return 0;
}
std::string EncodeRune(char32_t r);

// True when `s` is entirely valid UTF-8 (utf8.ValidString).
bool ValidUTF8(std::string_view s);

// `s` with each run of invalid bytes replaced by `replacement`
// (strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// Unicode White_Space as unicode.IsSpace: '\t' '\n' '\v' '\f' '\r' ' ',
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool IsSpace(char32_t r);

// `s` without leading and trailing White_Space runes (strings.TrimSpace).
// Invalid bytes are not space and so stop the trimming.
std::string_view TrimSpace(std::string_view s);

// Go's unicode.IsPrint / strconv.IsPrint: letters, marks, numbers,
// punctuation, symbols and the ASCII space; every other space, control,
// format, private-use, surrogate and unassigned code point is not.
bool IsPrint(char32_t r);

// Go's unicode.SimpleFold: the smallest rune greater than r that is
// equivalent to it under Unicode simple case folding, else the smallest
// equivalent rune (r itself when it has no other). 'K' -> 'k' -> U+212A
// (Kelvin sign) -> 'K'. A value above U+10FFFF is returned unchanged.
char32_t SimpleFold(char32_t r);

// Go's strings.EqualFold: equal under simple Unicode case folding, rune by
// rune (so U+212A matches "k" and U+017F matches "s"; no full folding, "ß"
// does not match "ss"). Invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kelvara::base
