/*
 * Converts between integers and text and builds the errors for text that does not parse. Signed
 * parsing strips the sign, lets the unsigned parser read the magnitude, then applies the signed
 * limits; the public functions are thin wrappers that fix the name shown in errors. Formatting
 * also goes through the unsigned routine, with a minus sign put in front. Each error carries the
 * whole original input, sign and prefix included, even where a shorter view was parsed.
 */
#include "base/strconv.h"

#include "base/quote.h"

namespace kelvara::base {
namespace {

// Sets the ASCII lower-case bit. It alters non-letters too, but only real letters land in
// 'a'..'z', so callers compare the result with letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Builds the message and the NumError detail together. Syntax and range errors also list their
// shared error as a cause, which is what lets Is() match them; base and bit size errors have no
// cause and print `arg` instead.
Error MakeNumError(std::string_view func, std::string_view num,
                   NumErrorKind kind, int arg = 0) {
  std::string text = "strconv.";
  text += func;
  text += ": parsing ";
  AppendQuote(text, num);
  text += ": ";
  std::vector<Error> causes;
  switch (kind) {
    case NumErrorKind::kSyntax:
      text += ErrSyntax().Text();
      causes.push_back(ErrSyntax());
      break;
    case NumErrorKind::kRange:
      text += ErrRange().Text();
      causes.push_back(ErrRange());
      break;
    case NumErrorKind::kBase:
      text += "invalid base " + std::to_string(arg);
      break;
    case NumErrorKind::kBitSize:
      text += "invalid bit size " + std::to_string(arg);
      break;
  }
  return Error::WithDetail(
      std::move(text), NumError{std::string(func), std::string(num), kind},
      std::move(causes));
}

// Underscores must sit between digits, or between a base prefix and a
// digit (Go's underscoreOK).
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so 0x_1f passes while _1000 fails.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses a leading underscore and the second of two in a row, as in 1__000.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseUint's work; errors name `func` and `num`. On a range error *clamped
// holds the largest value of the size, as Go returns it.
Result<uint64_t> ParseUintAs(std::string_view s, int base, int bits,
                             std::string_view func, std::string_view num,
                             uint64_t* clamped) {
  if (s.empty()) return Unexpected(MakeNumError(func, num, NumErrorKind::kSyntax));
  // Remembered because `base` is overwritten below, and underscores are allowed only when the
  // caller passed 0.
  const bool base0 = base == 0;
  // Keeps the prefix that `s` is about to lose; UnderscoreOK needs to see it.
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // At least one character must follow the prefix. A bare "0x" therefore falls to the octal
      // branch, where x counts as digit 33 and is a syntax error.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // For "0" this leaves no digits at all; the loop is skipped and the result is 0.
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Unexpected(MakeNumError(func, num, NumErrorKind::kBase, base));
  }
  if (bits == 0) {
    bits = 64;
  } else if (bits < 0 || bits > 64) {
    return Unexpected(MakeNumError(func, num, NumErrorKind::kBitSize, bits));
  }
  // The smallest n for which n * base overflows 64 bits; for base 10 it is 1844674407370955162.
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  // 64 is handled apart because shifting a 64-bit value by 64 is undefined. For 8 bits the limit
  // is 255.
  const uint64_t max_val = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Unexpected(MakeNumError(func, num, NumErrorKind::kSyntax));
    }
    if (d >= static_cast<unsigned>(base)) {
      return Unexpected(MakeNumError(func, num, NumErrorKind::kSyntax));
    }
    // Must precede the multiplication. It also ends the parse at once, so a bad character further
    // along goes unreported and the error is a range error.
    if (n >= cutoff) {
      if (clamped != nullptr) *clamped = max_val;
      return Unexpected(MakeNumError(func, num, NumErrorKind::kRange));
    }
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + d;
    // The first test catches a wrapped addition: for 18446744073709551616, adding 6 to
    // 18446744073709551610 gives 0. The second applies the limit of smaller sizes.
    if (n1 < n || n1 > max_val) {
      if (clamped != nullptr) *clamped = max_val;
      return Unexpected(MakeNumError(func, num, NumErrorKind::kRange));
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) {
    return Unexpected(MakeNumError(func, num, NumErrorKind::kSyntax));
  }
  return n;
}

Result<int64_t> ParseIntAs(std::string_view s, int base, int bits,
                           std::string_view func) {
  if (s.empty()) return Unexpected(MakeNumError(func, s, NumErrorKind::kSyntax));
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  // Parses the magnitude at the full unsigned width but passes `s0`, so errors show the sign. A
  // lone sign leaves `s` empty, which is a syntax error.
  auto parsed = ParseUintAs(s, base, bits, func, s0, &un);
  if (parsed) {
    // On a range error `un` holds the clamped maximum instead, and the signed checks below work on
    // that: 300 in 8 bits becomes 255, which is past 127.
    un = *parsed;
  } else if (As<NumError>(parsed.error())->kind != NumErrorKind::kRange) {
    return Unexpected(parsed.error());
  }
  // ParseUintAs replaced 0 only in its own copy, and the shift below needs the real width.
  if (bits == 0) bits = 64;
  // The magnitude of the lowest value. With 8 bits it is 128, so 128 fails but -128 passes.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && un >= cutoff) {
    return Unexpected(MakeNumError(func, s0, NumErrorKind::kRange));
  }
  if (neg && un > cutoff) {
    return Unexpected(MakeNumError(func, s0, NumErrorKind::kRange));
  }
  // Negating in unsigned arithmetic keeps -2^63 well defined.
  return static_cast<int64_t>(neg ? ~un + 1 : un);
}

}  // namespace

const Error& ErrSyntax() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed at exit.
  static const Error* err = new Error("invalid syntax");
  return *err;
}

const Error& ErrRange() {
  static const Error* err = new Error("value out of range");
  return *err;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  return ParseIntAs(s, base, bits, "ParseInt");
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  return ParseUintAs(s, base, bits, "ParseUint", s, nullptr);
}

Result<int64_t> Atoi(std::string_view s) {
  // An explicit base 10 means that prefixes and underscores are syntax errors here.
  return ParseIntAs(s, 10, 0, "Atoi");
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
      s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False") {
    return false;
  }
  return Unexpected(MakeNumError("ParseBool", s, NumErrorKind::kSyntax));
}

std::string FormatUint(uint64_t v, int base) {
  if (base < 2 || base > 36) return "";
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Base 2 is the longest case, with 64 digits for the largest value.
  char buf[64];
  std::size_t i = sizeof buf;
  // Digits come out lowest first, so the buffer fills from its end. The body runs once even for 0,
  // giving "0".
  do {
    buf[--i] = kDigits[v % static_cast<uint64_t>(base)];
    v /= static_cast<uint64_t>(base);
  } while (v != 0);
  return std::string(buf + i, sizeof buf - i);
}

std::string FormatInt(int64_t v, int base) {
  // Checked here as well, since a negative value in a bad base would otherwise give "-" rather
  // than an empty string.
  if (base < 2 || base > 36) return "";
  if (v >= 0) return FormatUint(static_cast<uint64_t>(v), base);
  // Negates in unsigned arithmetic, because the magnitude of the lowest int64_t does not fit the
  // signed type.
  return "-" + FormatUint(~static_cast<uint64_t>(v) + 1, base);
}

std::string Itoa(int64_t v) { return FormatInt(v, 10); }

}  // namespace kelvara::base
