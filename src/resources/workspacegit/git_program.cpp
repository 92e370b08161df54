/*
 * Answers requests for the git path from one process-wide state under one mutex: an override comes
 * first, then the path kept from an earlier lookup, then a new PATH lookup, which is stored only
 * when it succeeds.
 */
#include "resources/workspacegit/git_program.h"

#include <utility>

#include "base/sync.h"
#include "platform/user_dirs.h"

namespace kelvara::workspacegit {

namespace {

struct ProgramState {
  base::Mutex mu;
  std::optional<std::string> found KV_GUARDED_BY(mu);
  std::optional<std::string> override_path KV_GUARDED_BY(mu);
};

ProgramState& State() {
  // Not deleted, so code that runs during static destruction can still lock the mutex.
  static ProgramState* state = new ProgramState();
  return *state;
}

}  // namespace

base::Result<std::string> GitProgram() {
  ProgramState& s = State();
  base::MutexLock lock(s.mu);
  if (s.override_path) return *s.override_path;
  if (s.found) return *s.found;
  KV_ASSIGN_OR_RETURN(std::string path, platform::LookPath("git"));
  s.found = path;
  return path;
}

ScopedGitProgram::ScopedGitProgram(std::string path) {
  ProgramState& s = State();
  base::MutexLock lock(s.mu);
  // Keeps the outer override for the destructor to put back, so nested guards must end in reverse
  // order.
  previous_ = std::exchange(s.override_path, std::move(path));
}

ScopedGitProgram::~ScopedGitProgram() {
  ProgramState& s = State();
  base::MutexLock lock(s.mu);
  s.override_path = std::move(previous_);
}

}  // namespace kelvara::workspacegit
