// Unicode case mapping, as Go's unicode and strings packages do it.
#pragma once

#include <string>
#include <string_view>

namespace kelvara::base {

// Go's unicode.ToLower: the simple lower-case mapping of r (r itself when
// it has none).
char32_t ToLower(char32_t r);
// Go's strings.ToLower: every rune mapped by ToLower; invalid bytes become
// U+FFFD.
std::string ToLower(std::string_view s);

}  // namespace kelvara::base
