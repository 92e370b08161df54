// The fixed patterns of the catalogue and the sign-in checks, compiled once.
#pragma once

#include <re2/re2.h>

namespace kelvara::agentprograms {

// A compiled RE2 pattern that lives for the whole program; call it to
// initialise a function-local static.
inline const RE2& Pattern(const char* text) {
  RE2::Options options;
  options.set_log_errors(false);
  return *new RE2(text, options);
}

}  // namespace kelvara::agentprograms
