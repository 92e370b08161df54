/*
 * Keeps one shared error instance, built on first use.
 */
#include "runner/engine_link.h"

namespace kelvara::runner {

const base::Error& ErrRunnerConnectionLost() {
  static const base::Error err("runner_connection_lost");
  return err;
}

}  // namespace kelvara::runner
