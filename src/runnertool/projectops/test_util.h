// Helpers shared by this folder's tests: requests with a valid lease and,
// for tracked ones, a matching identity, and a service whose journal lies
// in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/time.h"
#include "resources/workspacegit/test_util.h"
#include "runnertool/projectops/internal.h"
#include "runnertool/projectops/service.h"

namespace kelvara::projectops {

using workspacegit::Bg;
using workspacegit::TempDir;

inline const std::string kFingerprint(64, 'f');

inline runnerproto::ExecutionScope TestScope() {
  runnerproto::ExecutionScope scope;
  scope.account_id = "acct-1";
  scope.workspace_id = "ws-1";
  scope.workspace_project_id = "p1";
  scope.environment_id = "env-1";
  scope.runner_id = "runner-1";
  scope.chat_id = "chat-1";
  return scope;
}

// An untracked request with a lease for "project.materialize".
inline runnerproto::ProjectMaterializeRequest Request(std::string kind, std::string workdir) {
  runnerproto::ProjectMaterializeRequest req;
  req.scope = TestScope();
  runnerproto::CapabilityLease lease;
  lease.lease_id = "lease-1";
  lease.capabilities = std::vector<std::string>{std::string(runnerproto::kCapabilityProjectMaterialize)};
  lease.scope = req.scope;
  lease.expires_at = base::Time::Now().Add(base::kHour);
  req.lease = lease;
  req.source.kind = std::move(kind);
  req.target.workdir = std::move(workdir);
  return req;
}

// `req` tracked as `operation_id`, with its own digest.
inline runnerproto::ProjectMaterializeRequest Tracked(runnerproto::ProjectMaterializeRequest req,
                                                      std::string operation_id) {
  req.operation_id = std::move(operation_id);
  req.source_fingerprint = kFingerprint;
  req.setup_policy_version = "setup-v1";
  req.request_digest = runnerproto::ProjectMaterializationRequestDigest(req).value();
  return req;
}

// The journal in `dir`/journal, outside shared space.
inline JournalPlace PlaceIn(const TempDir& dir) { return JournalPlace{dir / "journal", ""}; }

inline std::string Json(const auto& v) { return base::Encode(v).value_or("encode failed"); }

}  // namespace kelvara::projectops
