// The process's current folder.
#pragma once

#include <string>

#include "base/error.h"

namespace kelvara::platform {

// Go's os.Getwd: the absolute path of the current folder ($PWD when it
// names the same folder, else getcwd(3)). "getwd: <errno>" on failure.
base::Result<std::string> Getwd();

}  // namespace kelvara::platform
