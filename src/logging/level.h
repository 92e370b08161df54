// Severity levels of log records.
#pragma once

#include <string_view>

namespace kelvara::logging {

// Record severity; a handler enabled for a level accepts that level and
// those above it. The numbers follow the usual spacing so that they compare
// in order.
enum class Level : int {
  kDebug = -4,
  kInfo = 0,
  kWarn = 4,
  kError = 8,
};

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelString(Level level);

}  // namespace kelvara::logging
