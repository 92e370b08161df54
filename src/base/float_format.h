// Go's shortest float formatting (strconv.FormatFloat with precision -1 and
// bit size 64) and encoding/json's float form.
//
// The digits are the shortest that read back as the same double; they are
// laid out by hand (never with fixed-notation to_chars, which rounds ties
// toward the exact value and so differs from Go for large numbers).
#pragma once

#include <string>

namespace kelvara::base {

// strconv.FormatFloat(v, 'g', -1, 64): "0.1", "1e+06", "1.5e-07", "-0",
// "NaN", "+Inf", "-Inf".
std::string FormatFloatG(double v);

// strconv.FormatFloat(v, 'f', -1, 64): plain notation, "100000000000000000000".
std::string FormatFloatF(double v);

// Appends v as encoding/json writes a float64: plain notation when
// 1e-6 <= |v| < 1e21 or v is zero, else exponent notation with the
// negative two-digit exponent shortened ("1e-7", "1e+21", "1.5e-10").
// Returns false, writing nothing, for NaN and the infinities (which
// encoding/json refuses).
bool AppendJsonFloat(std::string& out, double v);

}  // namespace kelvara::base
