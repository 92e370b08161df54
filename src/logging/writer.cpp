/*
 * Holds two fixed write errors as function-local statics, built on first use and returned by
 * reference.
 */
#include "logging/writer.h"

namespace kelvara::logging {

const base::Error& ErrClosedPipe() {
  static const base::Error kErr("io: read/write on closed pipe");
  return kErr;
}

const base::Error& ErrShortWrite() {
  static const base::Error kErr("short write");
  return kErr;
}

}  // namespace kelvara::logging
