/*
 * Turns arbitrary bytes into double-quoted literals and reads such literals back. Quoting decodes
 * one rune at a time and chooses between the rune itself, a short escape and a hex escape;
 * unquoting strips the outer quotes and consumes the body one character or escape at a time from a
 * shrinking view. The quoting side appends to a caller's string, so lists and longer messages are
 * built in one buffer. Bytes that are not valid UTF-8 are quoted as \xNN, which unquoting turns
 * back into the same single bytes.
 */
#include "base/quote.h"

#include "base/strconv.h"
#include "base/unicode.h"

namespace kelvara::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest nibble first, so leading zeros stay: 0x1F with 4 digits
// starts at shift 12 and gives 001f. Bits above that width are dropped.
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of a double-quoted literal at the front of `s` (Go's
// strconv.UnquoteChar with quote '"'), appended to `out`; false on a
// syntax error.
bool UnquoteChar(std::string_view& s, std::string& out) {
  const char c = s[0];
  // Unquote has already cut off the closing quote, so an unescaped quote met here lies inside the
  // literal.
  if (c == '"') return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    // A raw invalid byte goes through the decoder and comes out as U+FFFD, whereas the escape \xff
    // below yields the byte itself.
    const DecodedRune r = DecodeRune(s);
    AppendRune(out, r.rune);
    s.remove_prefix(r.width);
    return true;
  }
  if (c != '\\') {
    out.push_back(c);
    s.remove_prefix(1);
    return true;
  }
  if (s.size() < 2) return false;
  const char e = s[1];
  // Backslash and selector both go before the switch, so `s` now starts at the digits of a numeric
  // escape.
  s.remove_prefix(2);
  switch (e) {
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'v': out.push_back('\v'); return true;
    case '\\': out.push_back('\\'); return true;
    case '"': out.push_back('"'); return true;
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      char32_t v = 0;
      for (std::size_t j = 0; j < n; ++j) {
        const int x = HexValue(s[j]);
        if (x < 0) return false;
        // Eight digits fill the 32 bits of `v` exactly, so the shift loses nothing even for \U.
        v = (v << 4) | static_cast<char32_t>(x);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out.push_back(static_cast<char>(v));  // one byte, possibly not UTF-8
        return true;
      }
      if (!ValidRune(v)) return false;
      AppendRune(out, v);
      return true;
    }
    default:
      break;
  }
  // Octal takes exactly three digits, the first being `e` itself. For \303 the value runs 3, 24,
  // 195, which is the byte 0xC3.
  if (e < '0' || e > '7' || s.size() < 2) return false;
  unsigned v = static_cast<unsigned>(e - '0');
  for (std::size_t j = 0; j < 2; ++j) {
    if (s[j] < '0' || s[j] > '7') return false;
    v = (v << 3) | static_cast<unsigned>(s[j] - '0');
  }
  s.remove_prefix(2);
  // Three octal digits reach 511, so \400 (256) and above do not fit a byte.
  if (v > 255) return false;
  out.push_back(static_cast<char>(v));
  return true;
}

void AppendEscapedRune(std::string& out, char32_t r) {
  // Must come before the IsPrint test: both characters are printable and would otherwise be
  // written bare, ending or corrupting the literal.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // Width 1 tells an undecodable byte from a genuine U+FFFD in the input, which takes three
    // bytes and is kept as text.
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune);
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendQuote(out, items[i]);
  }
  out.push_back(']');
  return out;
}

Result<std::string> Unquote(std::string_view s) {
  // The size test is needed because a lone quote is both front and back, and the subtraction below
  // would wrap.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return Unexpected(ErrSyntax());
  std::string_view in = s.substr(1, s.size() - 2);
  std::string out;
  // Only a starting size: a raw invalid byte grows to the three bytes of U+FFFD.
  out.reserve(in.size());
  while (!in.empty()) {
    // In "a\" the last quote is cut off as the closing one, leaving a backslash with nothing after
    // it, which UnquoteChar refuses.
    if (in.front() == '\n' || !UnquoteChar(in, out)) return Unexpected(ErrSyntax());
  }
  return out;
}

}  // namespace kelvara::base
