/*
 * Turns doubles into text in three layouts, with finite values going through one shared digit
 * form. Shortest splits the value into sign, significant digits and a decimal point position;
 * AppendE and AppendF then lay those digits out without rounding again. The public functions
 * differ in where they switch between the two layouts and in how they treat NaN and the
 * infinities, which have to be dealt with before Shortest runs.
 */
#include "base/float_format.h"

#include <charconv>
#include <cmath>

namespace kelvara::base {

namespace {

// The shortest round-trip digits of a finite double: value =
// 0.d[0]d[1]... * 10^dp, as Go's decimal digits.
struct Digits {
  // A double's shortest form has at most 17 significant digits, so the array has room; it is not
  // null-terminated and nd gives its length.
  char d[24];
  int nd = 0;
  int dp = 0;
  bool neg = false;
};

Digits Shortest(double v) {
  Digits out;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out.neg = true;
    ++p;
  }
  while (p < end && *p != 'e') {
    if (*p != '.') out.d[out.nd++] = *p;
    ++p;
  }
  int exp = 0;  // "e+20", "e-07"
  if (p < end) {
    ++p;
    bool neg_exp = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    for (; p < end; ++p) exp = exp * 10 + (*p - '0');
    if (neg_exp) exp = -exp;
  }
  // Trailing zeros (only "0" itself has them in shortest form).
  while (out.nd > 1 && out.d[out.nd - 1] == '0') --out.nd;
  // to_chars puts the point after the first digit, Digits before it, hence the one: 123456 is
  // 1.23456e+05, so dp is 6.
  out.dp = exp + 1;
  if (out.nd == 1 && out.d[0] == '0') {
    out.nd = 0;  // Go's zero has no digits
    out.dp = 0;
  }
  return out;
}

void AppendE(std::string& out, const Digits& g) {
  if (g.neg) out.push_back('-');
  out.push_back(g.nd > 0 ? g.d[0] : '0');
  if (g.nd > 1) {
    out.push_back('.');
    out.append(g.d + 1, static_cast<std::size_t>(g.nd - 1));
  }
  out.push_back('e');
  int exp = g.nd == 0 ? 0 : g.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  char eb[8];
  int n = 0;
  do {
    eb[n++] = static_cast<char>('0' + exp % 10);
    exp /= 10;
  } while (exp > 0);
  // Digits are collected in reverse, so a zero added last comes out first: 7 becomes "07", while
  // 100 stays as it is.
  if (n < 2) eb[n++] = '0';
  while (n > 0) out.push_back(eb[--n]);
}

void AppendF(std::string& out, const Digits& g) {
  if (g.neg) out.push_back('-');
  if (g.dp > 0) {
    int m = g.nd < g.dp ? g.nd : g.dp;
    out.append(g.d, static_cast<std::size_t>(m));
    for (int i = m; i < g.dp; ++i) out.push_back('0');
  } else {
    out.push_back('0');
  }
  int frac = g.nd - g.dp;
  if (frac > 0) {
    out.push_back('.');
    for (int i = 1; i <= frac; ++i) {
      // A negative j stands for a zero between the point and the first digit. For 1.5e-7, nd is 2
      // and dp is -6, so j runs from -6 to 1: six zeros, then "15".
      int j = g.dp + i - 1;
      out.push_back(j >= 0 && j < g.nd ? g.d[j] : '0');
    }
  }
}

bool NonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

}  // namespace

std::string FormatFloatG(double v) {
  std::string out;
  if (NonFinite(out, v)) return out;
  Digits g = Shortest(v);
  int exp = g.dp - 1;
  if (g.nd == 0) exp = 0;
  if (exp < -4 || exp >= 6) {
    // Go's shortest %g decides with precision 6 but keeps every digit.
    AppendE(out, g);
  } else {
    AppendF(out, g);
  }
  return out;
}

std::string FormatFloatF(double v) {
  std::string out;
  if (NonFinite(out, v)) return out;
  AppendF(out, Shortest(v));
  return out;
}

bool AppendJsonFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  double a = std::fabs(v);
  Digits g = Shortest(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::size_t start = out.size();
    AppendE(out, g);
    // "e-07" → "e-7", as encoding/json cleans it.
    std::size_t n = out.size() - start;
    if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' &&
        out[out.size() - 2] == '0') {
      out[out.size() - 2] = out[out.size() - 1];
      out.pop_back();
    }
  } else {
    AppendF(out, g);
  }
  return true;
}

}  // namespace kelvara::base
