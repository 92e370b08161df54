// Pseudo-terminals, as a thin handle for the terminal service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "platform/fd.h"

namespace kelvara::platform {

struct WindowSize {
  uint16_t cols = 80;
  uint16_t rows = 24;
};

// A pseudo-terminal pair from openpty(3). Start the program with
// SpawnOptions::controlling_tty = Slave().Get(), then close the slave in
// this process (CloseSlave()), so that reading the master ends (EIO) when
// the program and its children have let go of the terminal.
//
// Read(), Write(), Resize(), Size() and CloseMaster() may be called from
// any thread at once: CloseMaster() wakes the calls blocked on the master
// (each polls it together with a close event) and the descriptor itself is
// closed by whichever call leaves it last, so it is never closed under a
// thread that is using it. Master(), Slave() and CloseSlave() are for the
// owner alone.
class Pty {
 public:
  // "openpty: <errno>", "eventfd: <errno>".
  static base::Result<std::unique_ptr<Pty>> Open(WindowSize size = {});
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The raw master (non-blocking) while it is open, for a plain read loop.
  Fd& Master() { return master_; }
  Fd& Slave() { return slave_; }
  // "close: <errno>"; closing a closed slave succeeds.
  base::Status CloseSlave() { return slave_.Close(); }

  // One read of the master, waiting for output: the byte count (never 0).
  // base::ErrEOF() once the terminal is let go of (EIO); base::ErrClosed()
  // after CloseMaster(); else "read /dev/ptmx: <errno>".
  base::Result<std::size_t> Read(std::span<char> buf);
  // Writes all of `data`, waiting for room. base::ErrClosed() after (or
  // during) CloseMaster(); else "write /dev/ptmx: <errno>".
  base::Status Write(std::string_view data);
  // TIOCSWINSZ on the master (the program gets SIGWINCH). "resize pty: ...".
  base::Status Resize(WindowSize size);
  base::Result<WindowSize> Size();
  // Wakes every call on the master and closes it once none is left. A
  // second call fails with base::ErrClosed().
  base::Status CloseMaster();

 private:
  Pty(Fd master, Fd slave, Fd wake) : master_(std::move(master)), slave_(std::move(slave)), wake_(std::move(wake)) {}
  // Counts a call on the master; -1 once it is closing.
  int Enter();
  void Leave();

  Fd master_;
  Fd slave_;
  Fd wake_;  // an eventfd, readable once CloseMaster() ran
  base::Mutex mu_;
  int users_ KV_GUARDED_BY(mu_) = 0;
  bool closing_ KV_GUARDED_BY(mu_) = false;
};

}  // namespace kelvara::platform
