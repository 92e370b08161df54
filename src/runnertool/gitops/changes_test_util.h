// Helpers of the tests of the local changes: a valid lease, the commands a
// response lists, and the commands a status refresh runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "resources/workspacegit/test_util.h"
#include "runnertool/gitops/internal.h"

namespace kelvara::gitops {

// The status snapshot of a refusal or failure.
inline constexpr std::string_view kZeroStatus =
    R"({"ok":false,"is_repo":false,"files_changed":0,"unique_files_changed":0,"insertions":0,"deletions":0,)"
    R"("staged":null,"unstaged":null,"untracked":null})";

// A "git.write" lease for the empty scope, valid for an hour.
inline runnerproto::CapabilityLease WriteLease() {
  runnerproto::CapabilityLease lease;
  lease.lease_id = "lease-1";
  lease.capabilities = std::vector<std::string>{"git.write"};
  lease.scope = runnerproto::ExecutionScope{};
  lease.expires_at = base::Time::Now().Add(base::kHour);
  return lease;
}

// Each command as "git arg arg ...".
inline std::vector<std::string> CommandLines(const std::optional<std::vector<runnerproto::GitCommandRecord>>& records) {
  std::vector<std::string> lines;
  for (const runnerproto::GitCommandRecord& record : records.value_or(std::vector<runnerproto::GitCommandRecord>{})) {
    std::string line;
    for (const std::string& arg : record.argv.value_or(std::vector<std::string>{})) line += (line.empty() ? "" : " ") + arg;
    lines.push_back(line);
  }
  return lines;
}

// The commands a status refresh of `workdir` runs in its present state.
inline std::vector<std::string> RefreshCommands(const std::string& workdir) {
  auto recorder = std::make_shared<workspacegit::CommandRecorder>();
  auto snapshot = GitStatusWithRevisions(workspacegit::Bg(), workdir, false, {workspacegit::WithCommandRecorder(recorder)});
  EXPECT_TRUE(snapshot.has_value());
  return CommandLines(recorder->Records());
}

// `head` followed by `tail`.
inline std::vector<std::string> Then(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace kelvara::gitops
