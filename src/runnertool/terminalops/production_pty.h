// The terminal service's pseudo-terminal on this platform.
#pragma once

#include <memory>

#include "base/error.h"
#include "runnertool/terminalops/terminal_pty.h"

namespace kelvara::terminalops {

// A new pseudo-terminal pair (the platform's error as it is). Its command
// starts the program on the terminal in a session of its own and then
// closes the runner's copy of the terminal side ("release terminal: %w"
// when that fails; the program is then killed). Read reports EIO as
// base::ErrEOF(); Close closes the controlling side only, once the
// terminal side was released.
base::Result<std::shared_ptr<TerminalPTY>> NewProductionPTY();

// Whether `path` exists (the error of a status query, none when it does).
base::Status StatPath(std::string_view path);

}  // namespace kelvara::terminalops
