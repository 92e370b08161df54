// The working folder of a workspace operation (a command run, a terminal),
// confined to the project's folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "runnerproto/operation_result.h"

namespace kelvara::commandops {

// The refusal for an error of the workspace view: "path is required" /
// "path_required" for a missing root or path, "invalid path" /
// "path_escape" for a path that is not relative or lies outside the root
// (also when wrapped), else the error's own text with "invalid_path".
runnerproto::OperationResult MapPathError(const base::Error& err);

// What ResolveWorkingDir gives: the cleaned absolute folder, or the refusal.
struct WorkingDir {
  std::string path;
  runnerproto::OperationResult refusal;  // ok when `path` is set
};

// `cwd` trimmed ("" is ".") resolved as a writable path of a view rooted at
// `root` (a final link refused; the real location inside the root), then
// cleaned. Touches no file beyond the resolution.
WorkingDir ResolveWorkingDir(std::string_view root, std::string_view cwd);

}  // namespace kelvara::commandops
