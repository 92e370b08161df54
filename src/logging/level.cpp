/*
 * Gives each level its fixed upper-case name; a number between the enumerators, such as 2, gives
 * "INFO".
 */
#include "logging/level.h"

namespace kelvara::logging {

std::string_view LevelString(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace kelvara::logging
