// Integer text conversions with Go's strconv rules and error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvara::base {

// Why a conversion failed.
enum class NumErrorKind {
  kSyntax,   // "invalid syntax"
  kRange,    // "value out of range"
  kBase,     // "invalid base N"
  kBitSize,  // "invalid bit size N"
};

// Detail of a conversion error (Go's *strconv.NumError), found with
// As<NumError>(err). Syntax and range errors also wrap ErrSyntax() or
// ErrRange(), so Is(err, ErrRange()) works as errors.Is does in Go.
struct NumError {
  std::string func;  // "ParseInt", "ParseUint", "Atoi", "ParseBool"
  std::string num;   // the input
  NumErrorKind kind;
};

const Error& ErrSyntax();  // "invalid syntax"
const Error& ErrRange();   // "value out of range"

// Go's strconv.ParseInt: an optional sign, then digits in `base` (2..36), or
// with base 0 the prefix decides (0x/0X hex, 0o/0O and a bare leading 0
// octal, 0b/0B binary, else decimal) and underscores may separate digits.
// `bits` is the result's size (0 means 64). Leading zeros are accepted;
// spaces, exponents and empty text are not. Fails with
// `strconv.ParseInt: parsing "x": invalid syntax` or `...: value out of
// range` (the input printed with Quote).
Result<int64_t> ParseInt(std::string_view s, int base, int bits);

// Go's strconv.ParseUint: as ParseInt without a sign.
Result<uint64_t> ParseUint(std::string_view s, int base, int bits);

// Go's strconv.Atoi: ParseInt(s, 10, 0) with "Atoi" in the error text.
Result<int64_t> Atoi(std::string_view s);

// Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

// Go's strconv.FormatInt / FormatUint in `base` 2..36 with lower-case
// letters (an empty string for any other base).
std::string FormatInt(int64_t v, int base);
std::string FormatUint(uint64_t v, int base);

// Go's strconv.Itoa.
std::string Itoa(int64_t v);

}  // namespace kelvara::base
