// Small helpers shared by the Client's translation units.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/unicode.h"
#include "base/url.h"

namespace kelvara::runner::client_internal {

inline std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

inline std::int64_t Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The environment and sandbox ids of an engine URL (first values, trimmed);
// both empty when it does not parse.
inline std::pair<std::string, std::string> PlaceIDs(const std::string& url) {
  auto u = base::ParseURL(url);
  if (!u) return {};
  base::Values q = u->Query();
  return {Trimmed(q.Get("environment_id")), Trimmed(q.Get("sandbox_id"))};
}

}  // namespace kelvara::runner::client_internal
