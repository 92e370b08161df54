// The process's standard error as a log Writer.
#pragma once

#include <memory>

#include "logging/writer.h"

namespace kelvara::logging {

// The one shared Writer on standard error. Each Write writes all its bytes
// (retrying short writes), so a record shorter than the pipe buffer arrives
// whole. May block while standard error is blocked: put it behind an
// AsyncWriter where that matters.
std::shared_ptr<Writer> StderrWriter();

}  // namespace kelvara::logging
