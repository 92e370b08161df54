// The terminal service's view of a pseudo-terminal and of the shell inside
// it. Abstract so that a test can hand in a scripted terminal; the real
// ones are in production_pty.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvara::terminalops {

// "os: process already finished": a kill that came too late, which counts
// as success.
const base::Error& ErrProcessDone();

// The shell process of one terminal. Start, Wait and Kill may come from
// different threads once started; Pid and ExitCode from any thread.
class TerminalCommand {
 public:
  virtual ~TerminalCommand() = default;
  virtual void SetDir(std::string dir) = 0;
  // The shell's whole environment.
  virtual void SetEnv(std::vector<std::string> env) = 0;
  virtual base::Status Start() = 0;
  // Waits for the shell's end; an error for any end but exit status 0.
  virtual base::Status Wait() = 0;
  virtual base::Status Kill() = 0;
  // 0 before the start.
  virtual int Pid() const = 0;
  // The exit code once the shell ended (-1 for a signal), else 0.
  virtual int ExitCode() const = 0;
};

// One pseudo-terminal. Read runs on the terminal's read loop while Write,
// Resize and Close come from other threads; Close must wake a Read or
// Write that is blocked.
class TerminalPTY {
 public:
  virtual ~TerminalPTY() = default;
  virtual base::Status Close() = 0;
  // A command bound to this terminal, not started; it refers to the
  // terminal, which must outlive it.
  virtual std::unique_ptr<TerminalCommand> Command(std::string program, std::vector<std::string> args) = 0;
  // A count above 0, or an error; base::ErrEOF() is the end of the output.
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
  // Writes all of `data`.
  virtual base::Status Write(std::string_view data) = 0;
  virtual base::Status Resize(std::int64_t cols, std::int64_t rows) = 0;
};

// Creates one pseudo-terminal.
using PTYFactory = std::function<base::Result<std::shared_ptr<TerminalPTY>>()>;

}  // namespace kelvara::terminalops
