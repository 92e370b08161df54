// Helpers of the network requests' tests: a complete captured target, a
// lease for its scope and a policy that admits local repositories.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "runnerproto/git_network_messages.h"
#include "sourcecontrol/gitnetwork/network.h"

namespace kelvara::gitops {

// Admits file:// URLs over the "file" protocol beside the production rule.
inline gitnetwork::TargetPolicy LocalPolicy() {
  return gitnetwork::TargetPolicy{[](std::string_view url) -> base::Status {
                                    if (url.starts_with("file:///")) return base::Ok();
                                    return gitnetwork::ValidateTarget(url);
                                  },
                                  "file"};
}

// A request every rule allows: the run's full scope, its project at
// `workdir`, a "git.write" lease for that scope and `nonce`.
inline runnerproto::GitNetworkRequest CapturedTarget(std::string workdir, std::string url,
                                                     std::string nonce = "nonce-0123456789") {
  runnerproto::GitNetworkRequest req;
  req.scope.account_id = "acc";
  req.scope.workspace_id = "ws";
  req.scope.workspace_project_id = "wp";
  req.scope.runner_id = "runner";
  req.scope.chat_id = "chat";
  req.scope.session_id = "sess";
  req.project.workspace_project_id = "wp";
  req.project.chat_id = "chat";
  req.project.session_id = "sess";
  req.project.workdir_hint = std::move(workdir);
  runnerproto::CapabilityLease lease;
  lease.lease_id = "lease-1";
  lease.capabilities = std::vector<std::string>{"git.write"};
  lease.scope = req.scope;
  lease.expires_at = base::Time::Now().Add(base::kHour);
  req.lease = lease;
  req.repository_url = std::move(url);
  req.repository_id = "42";
  req.operation_nonce = std::move(nonce);
  req.generation_id = "gen-1";
  return req;
}

}  // namespace kelvara::gitops
