// Pseudo-terminals, as a thin handle for the terminal service.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "platform/fd.h"

namespace kelvara::platform {

struct WindowSize {
  uint16_t cols = 80;
  uint16_t rows = 24;
};

// A pseudo-terminal pair from openpty(3). Start the program with
// SpawnOptions::controlling_tty = Slave().Get(), then close the slave in
// this process, so that reading the master ends (EIO) when the program and
// its children have let go of the terminal. Not thread-safe, except that
// Resize() may run while another thread reads or writes the master.
class Pty {
 public:
  // "openpty: <errno>".
  static base::Result<std::unique_ptr<Pty>> Open(WindowSize size = {});

  Fd& Master() { return master_; }
  Fd& Slave() { return slave_; }
  // TIOCSWINSZ on the master (the program gets SIGWINCH). "resize pty: ...".
  base::Status Resize(WindowSize size);
  base::Result<WindowSize> Size() const;

 private:
  Pty(Fd master, Fd slave) : master_(std::move(master)), slave_(std::move(slave)) {}
  Fd master_;
  Fd slave_;
};

}  // namespace kelvara::platform
