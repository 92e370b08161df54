// How late the calling thread's sleeps and timed waits may end: the system
// groups wake-ups within this slack (50 µs by default).
#pragma once

#include <chrono>

namespace kelvara::platform {

// Sets the calling thread's slack; where the system has no such setting it
// does nothing.
void SetTimerSlack(std::chrono::nanoseconds slack);

}  // namespace kelvara::platform
