/*
 * Turns a requested folder into a cleaned path inside a root, or into a refusal with a text and a
 * code, by letting a view of the root resolve it and passing a failure of either step to
 * MapPathError.
 */
#include "runnertool/commandops/working_dir.h"

#include "base/filepath.h"
#include "base/unicode.h"
#include "resources/workspacefs/scoped_fs.h"

namespace kelvara::commandops {

runnerproto::OperationResult MapPathError(const base::Error& err) {
  runnerproto::OperationResult r;
  if (base::Is(err, workspacefs::ErrRootRequired()) || base::Is(err, workspacefs::ErrPathRequired())) {
    r.error = "path is required";
    r.error_code = "path_required";
  } else if (base::Is(err, workspacefs::ErrPathNotRelative()) || base::Is(err, workspacefs::ErrPathOutsideRoot())) {
    r.error = "invalid path";
    r.error_code = "path_escape";
  } else {
    r.error = err.Text();
    r.error_code = "invalid_path";
  }
  return r;
}

WorkingDir ResolveWorkingDir(std::string_view root, std::string_view cwd) {
  WorkingDir out;
  auto view = workspacefs::NewScopedFS(root);
  if (!view) {
    out.refusal = MapPathError(view.error());
    return out;
  }
  std::string_view wanted = base::TrimSpace(cwd);
  if (wanted.empty()) wanted = ".";
  auto resolved = (*view)->ResolveWritablePath(wanted);
  (void)(*view)->Close();
  if (!resolved) {
    out.refusal = MapPathError(resolved.error());
    return out;
  }
  out.path = base::filepath::Clean(*resolved);
  // MapPathError does not touch `ok`, so this line alone marks a usable path. Callers must read it
  // before using `path`.
  out.refusal.ok = true;
  return out;
}

}  // namespace kelvara::commandops
