/*
 * Starts nothing and returns a non-null function, so callers can invoke it unconditionally.
 */
#include "runner/memory_stop_observer.h"

namespace kelvara::runner {

MemoryStopFunc StartMemoryStopObserver(const base::Context& /*ctx*/,
                                       const logging::Logger& /*logger*/) {
  return [] {};
}

}  // namespace kelvara::runner
