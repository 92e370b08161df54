/*
 * Converts a signed nanosecond count to text and back. Printing fills a fixed buffer from its end
 * towards its start, each helper taking the current start index and returning the new one. Parsing
 * cuts digits and units off the front of a string_view and sums the parts. Both work on an
 * unsigned magnitude and handle the sign apart, since the magnitude of the lowest int64 does not
 * fit in an int64.
 */
#include "base/duration.h"

#include "base/unicode.h"

namespace kelvara::base {
namespace {

// Magnitude of the lowest int64 and one more than the highest, so parsing may reach it but only a
// negative result may keep it.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Writes v's decimal digits ending at buf[w], returns the new start.
std::size_t FormatIntAt(char* buf, std::size_t w, uint64_t v) {
  // The loop below writes nothing for zero, yet "2m0s" needs its digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Writes the fraction of v / 10^prec (".125"), without trailing zeros and
// without the point when it is zero, ending at buf[w]; v becomes the
// integer part.
std::size_t FormatFracAt(char* buf, std::size_t w, uint64_t& v, int prec) {
  // Stays false through the trailing zeros, then true, so inner zeros survive: v = 1040 with prec
  // 3 writes ".04" and leaves v = 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};

// Names are compared whole, so "m" and "ms" cannot be confused and order is free. No entry may
// have ns = 0, which the parser takes as "not found".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60 * uint64_t{1000000000}},
    {"h", 3600 * uint64_t{1000000000}},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading [0-9]*; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying: x * 10 + 9 then still fits in 64 bits, so the exact test below
    // sees a value that has not wrapped.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading [0-9]* of a fraction; past 2^63 the digits are skipped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Surplus digits are still consumed so that the unit comes next. x and scale stop growing
    // together, which costs precision but keeps x / scale right; "125" gives 125 and 1000.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

double Duration::Seconds() const {
  // Both parts carry the sign: -1500000000 splits into -1 and -500000000, giving -1.5.
  const int64_t sec = ns_ / 1000000000;
  const int64_t nsec = ns_ % 1000000000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

std::string Duration::String() const {
  // The longest is "-2562047h47m16.854775808s".
  char buf[32];
  std::size_t w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  // Negating as unsigned also works for the lowest int64, where -ns_ would overflow.
  if (neg) u = ~u + 1;
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before 's' for the unit's prefix, or for the digit of "0s".
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      --w;  // "µ" is two bytes
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    // Must come before FormatIntAt, as it reduces u to the integer part: 1100 with prec 3 writes
    // ".1", then "1".
    w = FormatFracAt(buf, w, u, prec);
    w = FormatIntAt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFracAt(buf, w, u, 9);
    w = FormatIntAt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      // Minutes appear even when zero once there are hours: 3600 seconds leave u = 60 here, which
      // writes "0m" and then "1h".
      buf[--w] = 'm';
      w = FormatIntAt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatIntAt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string TimeQuote(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= kRuneSelf || c < ' ') {
      // A whole rune's bytes (one for an invalid byte), each as \xNN.
      std::size_t width = c < kRuneSelf ? 1 : DecodeRune(s.substr(i)).width;
      for (std::size_t j = 0; j < width; ++j) {
        const auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] {
    return Unexpected(Error("time: invalid duration " + TimeQuote(orig)));
  };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is cut, so "-0" and "+0" pass too, while "00" goes on and fails for want
  // of a unit.
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    uint64_t v = 0;
    const std::size_t before_int = s.size();
    if (!LeadingInt(s, v)) return invalid();
    const bool pre = before_int != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    // Digits on one side of the point are enough: "5.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) {
      return Unexpected(
          Error("time: missing unit in duration " + TimeQuote(orig)));
    }
    // The unit runs up to the next digit or point, so a trailing space becomes part of it and "1s
    // " fails as unknown unit "s ".
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const Unit& known : kUnits) {
      if (known.name == u) unit = known.ns;
    }
    if (unit == 0) {
      return Unexpected(Error("time: unknown unit " + TimeQuote(u) +
                              " in duration " + TimeQuote(orig)));
    }
    // Dividing the limit avoids overflow in the product.
    if (v > kTwo63 / unit) return invalid();
    v *= unit;
    // For "1.5h", f = 5 and scale = 10 add 5 * 3.6e11 = 1.8e12 ns. The cast drops any part of a
    // nanosecond.
    if (f > 0) {
      // Go computes the fraction in float64, nanosecond-exact up to hours.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit) / scale));
      if (v > kTwo63) return invalid();
    }
    d += v;
    if (d > kTwo63) return invalid();
  }
  // A magnitude of 2^63 is allowed here and becomes the lowest int64; the check below rejects it
  // for positive input.
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  if (d > kTwo63 - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace kelvara::base
