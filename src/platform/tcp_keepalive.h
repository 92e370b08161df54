// TCP keep-alive probes on a connected socket.
#pragma once

#include <chrono>

#include "base/error.h"

namespace kelvara::platform {

// Turns keep-alive probes on for the socket `fd`: the first after `period`
// of silence, then one every `period`. "setsockopt: <errno>" on failure.
base::Status SetTCPKeepAlive(int fd, std::chrono::seconds period);

}  // namespace kelvara::platform
