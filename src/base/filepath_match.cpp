/*
 * Matches a name against a pattern by cutting the pattern at its stars. ScanChunk takes off the
 * next piece with a flag for a star before it, MatchChunk tests that piece at the start of the
 * name and hands back what is left, and Match moves both forward until the pattern runs out.
 * Syntax errors travel as ErrBadPattern through the Result values, apart from a plain mismatch.
 */
#include "base/filepath_match.h"

#include "base/unicode.h"

namespace kelvara::base::filepath {
namespace {

constexpr char kSeparator = '/';

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off leading stars, any number counting as one, and the text up to the next star:
// "a*b?c*x" yields "a", then "b?c" and "x" with star set.
Chunk ScanChunk(std::string_view pattern) {
  Chunk out;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    out.star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // An escaped star or bracket is skipped here. A backslash at the very end stays in the
      // chunk, where MatchChunk rejects it.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  out.chunk = pattern.substr(0, i);
  out.rest = pattern.substr(i);
  return out;
}

// One (possibly escaped) character of a class; advances `chunk`.
Result<char32_t> GetEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') {
    return Unexpected(ErrBadPattern());
  }
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Unexpected(ErrBadPattern());
  }
  DecodedRune r = DecodeRune(chunk);
  // The width test rejects undecodable bytes while still accepting kRuneError itself when it is
  // properly encoded.
  if (r.rune == kRuneError && r.width == 1) return Unexpected(ErrBadPattern());
  chunk.remove_prefix(r.width);
  // A class still needs its "]", so ending here is malformed. This also lets MatchChunk read
  // chunk.front() right after a successful call.
  if (chunk.empty()) return Unexpected(ErrBadPattern());
  return r.rune;
}

struct ChunkMatch {
  bool ok = false;
  std::string_view rest;
};

// Matches `chunk` at the start of `s`; the chunk is checked to its end even
// after the match failed, so a malformed one is always reported.
Result<ChunkMatch> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Keeps the branches below from reading an empty `s`; once failed is set they leave it alone.
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          DecodedRune d = DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.width);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          // A "]" closes the class only after at least one member; in "[]a]" the first one goes to
          // GetEsc and is rejected.
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          KV_ASSIGN_OR_RETURN(char32_t lo, GetEsc(chunk));
          char32_t hi = lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            KV_ASSIGN_OR_RETURN(hi, GetEsc(chunk));
          }
          if (lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == kSeparator) failed = true;
          s.remove_prefix(DecodeRune(s).width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Unexpected(ErrBadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          // Literals are compared byte by byte, so a multi-byte character takes several rounds.
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{true, s};
}

}  // namespace

const Error& ErrBadPattern() {
  // Kept in one object that is never deleted, so callers can compare by identity at any time.
  static const Error* err = new Error("syntax error in pattern");
  return *err;
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return name.find(kSeparator) == std::string_view::npos;
    auto m = MatchChunk(c.chunk, name);
    // The last chunk must use up the name; an earlier one may leave text for the chunks after it.
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return Unexpected(m.error());
    bool advanced = false;
    if (c.star) {
      // The star as an empty run was tried above, so this starts with one byte skipped and stops
      // at a separator. For "*x" and "xxx" it skips one, then two bytes, before nothing is left
      // over.
      for (std::size_t i = 0; i < name.size() && name[i] != kSeparator; ++i) {
        auto skip = MatchChunk(c.chunk, name.substr(i + 1));
        if (skip && skip->ok) {
          if (pattern.empty() && !skip->rest.empty()) continue;
          name = skip->rest;
          advanced = true;
          break;
        }
        if (!skip) return Unexpected(skip.error());
      }
    }
    if (advanced) continue;
    // No match: still report a malformed rest of the pattern.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      // An empty name makes the match fail at once, leaving only the syntax check.
      KV_RETURN_IF_ERROR(MatchChunk(rest.chunk, ""));
    }
    return false;
  }
  return name.empty();
}

}  // namespace kelvara::base::filepath
