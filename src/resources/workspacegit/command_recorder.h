// The list of git commands one request ran, for its reply.
#pragma once

#include <string>
#include <vector>

#include "base/sync.h"
#include "runnerproto/git_mutation_messages.h"

namespace kelvara::workspacegit {

// Collects every git command of one git service request or network
// operation: each Repository and network operation of the request reports
// to the same recorder just before it starts a command. Only grows.
// Thread-safe (mu_ guards the list).
class CommandRecorder {
 public:
  // Appends {"git", each argument redacted} stamped with the current UTC
  // time as "2006-01-02T15:04:05.000Z".
  void Record(const std::vector<std::string>& args);
  // A copy of the records in the order they were made; an empty list (never
  // unset) when nothing was recorded.
  std::vector<runnerproto::GitCommandRecord> Records() const;

 private:
  mutable base::Mutex mu_;
  std::vector<runnerproto::GitCommandRecord> records_ KV_GUARDED_BY(mu_);
};

}  // namespace kelvara::workspacegit
