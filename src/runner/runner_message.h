// The runner's names for the runner message, which lives below it so that
// the services that produce messages can use it too.
#pragma once

#include "runnerservices/runner_message.h"

namespace kelvara::runner {

using runnerservices::DecodeMessage;
using runnerservices::EncodeMessage;
using runnerservices::Message;
using runnerservices::MessageTypeName;
using runnerservices::MethodFor;

}  // namespace kelvara::runner
