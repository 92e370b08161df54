/*
 * Supplies one shared error object, built on the first call.
 */
#include "base/bounded_queue.h"

namespace kelvara::base {

const Error& ErrQueueClosed() {
  static const Error err("send on closed queue");
  return err;
}

}  // namespace kelvara::base
