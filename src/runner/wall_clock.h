// The wall clock of the turn outboxes and send timing, replaceable in
// tests so that durations can be checked without sleeping.
#pragma once

#include <functional>

#include "base/duration.h"
#include "base/time.h"

namespace kelvara::runner {

// Returns the current time; empty means base::Time::Now.
using WallClock = std::function<base::Time()>;

inline base::Time ReadClock(const WallClock& clock) {
  return clock ? clock() : base::Time::Now();
}

// A duration in milliseconds as a floating-point number (Go's
// float64(d) / float64(time.Millisecond)).
inline double DurationMillis(base::Duration d) {
  return static_cast<double>(d.Nanoseconds()) / 1e6;
}

}  // namespace kelvara::runner
