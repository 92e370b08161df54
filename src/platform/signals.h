// Console signals: SIGINT and SIGTERM end a root Context; SIGPIPE ignored.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace kelvara::platform {

// Ignores SIGPIPE in this process, so a write to a closed pipe or socket
// fails with EPIPE instead of ending the program. Children get the default
// action back before they exec.
void IgnoreSigpipe();

// Go's signal.NotifyContext(parent, os.Interrupt, syscall.SIGTERM): while
// installed, SIGINT and SIGTERM no longer end the process but cancel
// context(). Stop() (or destruction) puts the previous actions back, so a
// second Ctrl-C after Stop() ends the program. One may be installed at a
// time. Safe for concurrent use.
class SignalContext {
 public:
  // Fails with "signal context: already installed" while another is, or
  // with the error of making its pipe or thread.
  static base::Result<std::unique_ptr<SignalContext>> Install(const base::Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& context() const { return ctx_; }
  // The first signal that arrived, 0 while none has.
  int Received() const;
  void Stop();

 private:
  struct State;
  SignalContext(base::Context ctx, std::unique_ptr<State> state);
  base::Context ctx_;
  std::unique_ptr<State> state_;
};

}  // namespace kelvara::platform
