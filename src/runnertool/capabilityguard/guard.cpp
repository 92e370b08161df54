/*
 * A lease is judged by rules tested in a fixed order, and the first one that fails supplies the
 * refusal: the word is served, a lease with an id is present, it grants the word, it has not
 * expired, and its scope matches. New fills the guard with trimmed words and a clock, and both
 * forms of Check only read it afterwards.
 */
#include "runnertool/capabilityguard/guard.h"

#include <utility>

#include "base/unicode.h"

namespace kelvara::capabilityguard {
namespace {

using runnerproto::CapabilityLease;
using runnerproto::ExecutionScope;
using runnerproto::OperationResult;

OperationResult Refuse(std::string code, std::string message, bool unsupported = false) {
  OperationResult r;
  r.ok = false;
  r.error = std::move(message);
  r.error_code = std::move(code);
  r.unsupported = unsupported;
  return r;
}

OperationResult Allow() {
  OperationResult r;
  r.ok = true;
  return r;
}

// The granted words are trimmed before comparing, but case counts: " fs.write " grants "fs.write"
// and "FS.WRITE" does not.
bool LeaseHasCapability(const CapabilityLease& lease, std::string_view capability) {
  if (!lease.capabilities) return false;
  for (const std::string& word : *lease.capabilities) {
    if (base::TrimSpace(word) == capability) return true;
  }
  return false;
}

// Exact, untrimmed; the execution context is deliberately left out so that a
// lease granted under one context serves a request sent under another.
bool ScopeMatches(const ExecutionScope& lease, const ExecutionScope& req) {
  return lease.account_id == req.account_id && lease.workspace_id == req.workspace_id &&
         lease.workspace_project_id == req.workspace_project_id &&
         lease.environment_id == req.environment_id && lease.runner_id == req.runner_id &&
         lease.root_chat_id == req.root_chat_id && lease.chat_id == req.chat_id &&
         lease.session_id == req.session_id && lease.turn_id == req.turn_id &&
         lease.provider_type == req.provider_type && lease.provider_name == req.provider_name &&
         lease.acp_session_id == req.acp_session_id;
}

}  // namespace

Guard New(const std::vector<std::string>& capabilities, const std::vector<Option>& options) {
  Guard g;
  for (const std::string& word : capabilities) {
    const std::string_view trimmed = base::TrimSpace(word);
    if (!trimmed.empty()) g.supported_.emplace(trimmed);
  }
  g.now_ = [] { return base::Time::Now(); };
  // Options run last, so that WithClock replaces the default clock set above.
  for (const Option& option : options) option(g);
  return g;
}

Option WithClock(std::function<base::Time()> now) {
  // The clock is copied, not moved out, so one option can be applied to several guards.
  return [now = std::move(now)](Guard& g) { g.now_ = now; };
}

bool Guard::Supports(std::string_view capability) const {
  return supported_.find(capability) != supported_.end();
}

OperationResult Guard::Check(const CheckRequest& req) const {
  // The qualified name selects the free function; a plain Check would find this member instead.
  return capabilityguard::Check(this, req);
}

OperationResult Check(const Guard* guard, const CheckRequest& req) {
  const std::string_view capability = base::TrimSpace(req.capability);
  // The null test must come before Supports, which reads the guard.
  if (capability.empty() || guard == nullptr || !guard->Supports(capability)) {
    return Refuse("capability_unsupported", "capability is unsupported", true);
  }
  const CapabilityLease* lease = req.lease;
  // Only a missing lease is excused when none is required; one that was sent still has to pass
  // every rule below.
  if (!req.required && lease == nullptr) return Allow();
  if (lease == nullptr || base::TrimSpace(lease->lease_id).empty()) {
    return Refuse("capability_denied", "capability lease is required");
  }
  if (!LeaseHasCapability(*lease, capability)) {
    return Refuse("capability_denied", "capability lease does not grant operation");
  }
  // A lease without an expiry carries the zero time, which is long past.
  if (lease->expires_at.IsZero() || !(lease->expires_at > guard->now_())) {
    return Refuse("capability_expired", "capability lease expired");
  }
  // A lease without a scope matches nothing, not even a request whose scope is empty.
  if (!lease->scope || !ScopeMatches(*lease->scope, req.scope)) {
    return Refuse("capability_scope_mismatch", "capability lease scope does not match operation");
  }
  return Allow();
}

}  // namespace kelvara::capabilityguard
