#include "runnertool/acpexec/turn_runner.h"

namespace kelvara::acpexec {

base::Status Runner::RunTurn(const base::Context&, const runnerproto::DispatchTurn&,
                             runner::CallbackPort&, runner::EmitFunc) {
  return base::Unexpected(ErrSessionControlNotConfigured());
}

}  // namespace kelvara::acpexec
