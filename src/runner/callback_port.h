// The runner's names for the callback port, which lives below it so that
// the services it calls can use it too.
#pragma once

#include "runnerservices/callback_port.h"

namespace kelvara::runner {

using runnerservices::CallbackParams;
using runnerservices::CallbackPort;
using runnerservices::CallbackResult;

}  // namespace kelvara::runner
