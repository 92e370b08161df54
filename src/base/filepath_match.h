// Go's filepath.Match: shell file-name patterns.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kelvara::base::filepath {

// "syntax error in pattern" (filepath.ErrBadPattern).
const Error& ErrBadPattern();

// Whether `name` matches the shell pattern as a whole: '*' any run of
// characters but '/', '?' one such character, '[...]' a class with ranges
// and '^' negation, '\\' escaping the next character. ErrBadPattern for a
// malformed pattern (also reported when the match already failed).
Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace kelvara::base::filepath
