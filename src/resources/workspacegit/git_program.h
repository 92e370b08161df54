// Where the runner finds the `git` program.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace kelvara::workspacegit {

// The absolute path of `git`, found on the runner's PATH (empty and
// relative elements skipped, so a workspace cannot put a `git` of its own in
// front) and run by that path. The first lookup that succeeds is kept for
// the life of the process; a failed one is tried again next time, since git
// may be installed meanwhile. Every part of the runner that starts git asks
// here. Fails with the lookup's error (`exec: "git": executable file not
// found in $PATH`). Thread-safe.
base::Result<std::string> GitProgram();

// Test seam: while one lives, GitProgram() answers `path` (a fake git)
// instead. Not nested across threads; the last one made wins until it ends.
class ScopedGitProgram {
 public:
  explicit ScopedGitProgram(std::string path);
  ~ScopedGitProgram();
  ScopedGitProgram(const ScopedGitProgram&) = delete;
  ScopedGitProgram& operator=(const ScopedGitProgram&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace kelvara::workspacegit
