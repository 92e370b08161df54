/*
 * Turns strings, numbers and ready-made JSON into output bytes for JsonWriter. Strings are cut
 * into pieces and escaped straight into the output buffer, sixteen bytes at a time where SSE2 is
 * available. Raw JSON is validated first and then copied in runs, with white space dropped and a
 * few characters escaped. The number methods format into a small buffer or check their value
 * before the separator is written, so a refused value leaves the output as it was.
 */
#include "base/json_writer.h"
#include "base/unicode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/float_format.h"
#include "base/json_reader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvara::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 written as they are.
struct SafeTable {
  // Indexed by byte value, so a caller must first check that the byte is below 0x80.
  bool safe[128];
  constexpr SafeTable() : safe() {
    // Control bytes below 0x20 keep the false they were initialised with; 0x7F is marked as plain.
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[static_cast<int>('"')] = false;
    safe[static_cast<int>('\\')] = false;
    safe[static_cast<int>('<')] = false;
    safe[static_cast<int>('>')] = false;
    safe[static_cast<int>('&')] = false;
  }
};
constexpr SafeTable kSafe;


// Escapes `s` straight into the string's buffer: at most six bytes out per
// byte in.
void AppendEscaped(std::string& out, std::string_view s) {
  const std::size_t old = out.size();
  // The callback returns the final length, so the unused part of the sixfold reservation is cut
  // off and the text before `old` stays in place.
  out.resize_and_overwrite(old + s.size() * 6, [&](char* buf, std::size_t) {
    char* o = buf + old;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    for (;;) {
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i lt = _mm_set1_epi8('<');
      const __m128i gt = _mm_set1_epi8('>');
      const __m128i amp = _mm_set1_epi8('&');
      const __m128i ctl = _mm_set1_epi8(0x1F);
      const __m128i zero = _mm_setzero_si128();
      while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, lt));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, gt));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
        // The saturating subtraction of 0x1F gives zero for exactly the bytes 0x00 to 0x1F: 0x0A
        // becomes 0, while 0x20 becomes 1. A plain signed compare would also catch bytes from 0x80
        // up.
        m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_subs_epu8(v, ctl), zero));
        // The second mask takes the top bit of each byte, so non-ASCII bytes also stop the fast
        // path.
        int mask = _mm_movemask_epi8(m) | _mm_movemask_epi8(v);
        // Stored before the mask is tested: bytes after the first special one are overwritten
        // later. At least 16 input bytes remain, so at least 96 output bytes are free.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        if (mask != 0) {
          // The lowest set bit is the first byte needing care: for "abc<" at the start of a block
          // it is bit 3, so three bytes are kept.
          int n = __builtin_ctz(static_cast<unsigned>(mask));
          p += n;
          o += n;
          break;
        }
        p += 16;
        o += 16;
      }
#endif
      while (p < end && *p < 0x80 && kSafe.safe[*p]) *o++ = static_cast<char>(*p++);
      if (p >= end) break;
      unsigned char c = *p;
      if (c < 0x80) {
        *o++ = '\\';
        switch (c) {
          case '"': *o++ = '"'; break;
          case '\\': *o++ = '\\'; break;
          case '\b': *o++ = 'b'; break;
          case '\f': *o++ = 'f'; break;
          case '\n': *o++ = 'n'; break;
          case '\r': *o++ = 'r'; break;
          case '\t': *o++ = 't'; break;
          default:
            *o++ = 'u';
            *o++ = '0';
            *o++ = '0';
            *o++ = kHex[c >> 4];
            *o++ = kHex[c & 0xF];
        }
        ++p;
        continue;
      }
      // A width of 0 means no valid sequence starts here. Only one byte is consumed then, so a
      // truncated E2 82 gives two replacements.
      int w = ValidUTF8Width(p, end);
      if (w == 0) {
        std::memcpy(o, "\\ufffd", 6);
        o += 6;
        ++p;
        continue;
      }
      if (w == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        std::memcpy(o, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        o += 6;
        p += 3;
        continue;
      }
      for (int i = 0; i < w; ++i) *o++ = static_cast<char>(p[i]);
      p += w;
    }
    // Counted from the start of the buffer, so it includes the earlier text.
    return static_cast<std::size_t>(o - buf);
  });
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  // Long texts go in bounded pieces (so the buffer never grows to six times
  // a large input), cut before a byte that starts a character so that no
  // valid sequence is split.
  constexpr std::size_t kPiece = 4096;
  auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t cut = std::min(s.size(), pos + kPiece);
    if (cut < s.size()) {
      // Steps back to the start of the character at the cut. If a three-byte character starts at
      // 4095, the cut moves from 4096 to 4095. After 16 continuation bytes the cut stays, since no
      // valid sequence is that long and each such byte is replaced separately anyway.
      std::size_t back = cut;
      while (back > pos && cut - back < 16 && continuation(back)) --back;
      if (back > pos && !continuation(back)) cut = back;
    }
    AppendEscaped(out, s.substr(pos, cut - pos));
    pos = cut;
  }
  out.push_back('"');
}

Status AppendCompactJSON(std::string& out, std::string_view json) {
  // Must come first: the loop below relies on well-formed input and appends as it goes.
  KV_RETURN_IF_ERROR(ValidateJSON(json));
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const auto* end = p + json.size();
  // Bytes that stay as they are are copied in runs.
  const auto* run = p;
  auto copy_run = [&out, &run](const unsigned char* upto) {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
  };
  bool in_string = false;
  while (p < end) {
    unsigned char c = *p;
    if (c == '<' || c == '>' || c == '&') {
      copy_run(p);
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
      run = ++p;
      continue;
    }
    // Clearing the lowest bit lets one test match both A8 and A9.
    if (c == 0xE2 && end - p >= 3 && p[1] == 0x80 && (p[2] & ~1) == 0xA8) {
      copy_run(p);
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
      run = p;
      continue;
    }
    if (in_string) {
      // The escaped byte is ASCII in valid JSON.
      if (c == '\\') {
        // Skipping both bytes keeps an escaped quote from ending the string.
        p += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++p;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      copy_run(p);
      run = ++p;
      continue;
    }
    if (c == '"') in_string = true;
    ++p;
  }
  copy_run(end);
  return Ok();
}

void JsonWriter::Int(std::int64_t v) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Value(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void JsonWriter::Uint(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Value(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Status JsonWriter::Float(double v) {
  if (!std::isfinite(v)) {
    return Unexpected("json: unsupported value: " + FormatFloatG(v));
  }
  Sep();
  AppendJsonFloat(out_, v);
  need_comma_ = true;
  return Ok();
}

Status JsonWriter::Raw(std::string_view json) {
  if (json.empty()) {
    Null();
    return Ok();
  }
  // Taken before the separator, so a refused text also takes back its comma.
  std::size_t mark = out_.size();
  Sep();
  auto st = AppendCompactJSON(out_, json);
  if (!st) {
    out_.resize(mark);
    return st;
  }
  need_comma_ = true;
  return Ok();
}

}  // namespace kelvara::base
