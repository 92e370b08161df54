// Control failures of the ACP turn runner: a classified agent failure
// returned by a session control carries its wire error, stage and process
// diagnostics to the engine.
#pragma once

#include "base/error.h"

namespace kelvara::acpexec {

// The error with the wire error of the classified agent failure in its
// chain attached; any other error unchanged.
base::Error ControlFailureEvidence(const base::Error& err);

}  // namespace kelvara::acpexec
