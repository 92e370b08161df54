// Go's double-quoted string syntax, as strconv.Quote and fmt's %q print it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvara::base {

// Go's strconv.Quote: `s` in double quotes with \" and \\, the escapes
// \a \b \f \n \r \t \v, \xNN for other control bytes and for each byte of
// invalid UTF-8, and \uNNNN / \UNNNNNNNN (lower-case hex) for runes that Go's
// unicode.IsPrint rejects. Printable non-ASCII runes are kept as they are.
std::string Quote(std::string_view s);

// Appends Quote(s) to `out`.
void AppendQuote(std::string& out, std::string_view s);

// fmt's %q of a []string: ["a" "b"], and [] when empty.
std::string QuoteList(const std::vector<std::string>& items);

// Go's strconv.Unquote of a double-quoted literal: the escapes of Quote
// plus \ooo octal and \xNN bytes, \uNNNN and \UNNNNNNNN runes. ErrSyntax()
// for anything else (no closing quote, a bare quote or line feed inside,
// an unknown escape, an octal value above 255, a surrogate rune).
Result<std::string> Unquote(std::string_view s);

}  // namespace kelvara::base
