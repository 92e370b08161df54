/*
 * One table drives the guard through its rules with a fixed clock, starting from a lease that
 * passes and changing what each row is about. Rows that break several rules at once pin the order
 * in which they are tested. Two further tests cover what the table cannot: a null guard, and the
 * real clock used when no option is given.
 */
#include "runnertool/capabilityguard/guard.h"

#include <gtest/gtest.h>

#include <optional>

namespace kelvara::capabilityguard {
namespace {

using runnerproto::CapabilityLease;
using runnerproto::ExecutionScope;

// The guard's clock is pinned to this moment, so expiry can be tested to a single tick.
const base::Time kNow = base::Time::FromDate(2026, 3, 1, 12, 0, 0, 0);

// Each field has a different value, so comparing one field with another by mistake would show up
// as a mismatch.
ExecutionScope FullScope() {
  return {.account_id = "acct",
          .workspace_id = "ws",
          .workspace_project_id = "proj",
          .execution_context_id = "ctx-1",
          .environment_id = "env",
          .runner_id = "runner",
          .root_chat_id = "root",
          .chat_id = "chat",
          .session_id = "sess",
          .turn_id = "turn",
          .provider_type = "acp",
          .provider_name = "claude",
          .acp_session_id = "acp-sess"};
}

CapabilityLease GoodLease() {
  CapabilityLease lease;
  lease.lease_id = "lease-1";
  lease.capabilities = std::vector<std::string>{"git.write", "fs.write"};
  lease.scope = FullScope();
  // One tick after kNow is enough: the expiry has to be strictly later than the clock.
  lease.expires_at = kNow.Add(base::Duration(1));
  return lease;
}

// Returns a good lease after applying the change, so a table row states only what differs from a
// passing lease.
template <typename F>
CapabilityLease Lease(F change) {
  CapabilityLease lease = GoodLease();
  change(lease);
  return lease;
}

TEST(GuardTest, DecidesTheRulesInOrder) {
  // The padded word must be served as "fs.write", and the two blank ones must be dropped, or the
  // "blank word" row would not be testing a guard with one word.
  const Guard guard = New({" fs.write\t", "", "  "}, {WithClock([] { return kNow; })});
  struct Case {
    std::string name;
    std::string capability;
    // The row owns its lease; nullopt becomes the null pointer that stands for no lease in the
    // request.
    std::optional<CapabilityLease> lease;
    bool required = true;
    std::string want_code;  // "" means allowed
    std::string want_message;
    // Placed last so that rows can leave it out and get the full scope, which equals the one in
    // GoodLease.
    ExecutionScope scope = FullScope();
  };
  const std::string kRequired = "capability lease is required";
  const std::string kNotGranted = "capability lease does not grant operation";
  const std::string kExpired = "capability lease expired";
  const std::string kMismatch = "capability lease scope does not match operation";
  const Case cases[] = {
      {"granted", "fs.write", GoodLease(), true, "", ""},
      {"word trimmed", "  fs.write\n", GoodLease(), true, "", ""},
      {"granted word trimmed", "fs.write",
       Lease([](auto& l) { l.capabilities = std::vector<std::string>{" fs.write "}; }), true, "", ""},
      {"blank word", "  ", GoodLease(), true, "capability_unsupported", "capability is unsupported"},
      {"word not served", "git.write", GoodLease(), true, "capability_unsupported",
       "capability is unsupported"},
      {"served words are exact", "FS.WRITE", GoodLease(), true, "capability_unsupported",
       "capability is unsupported"},
      {"no lease, not required", "fs.write", std::nullopt, false, "", ""},
      {"no lease, required", "fs.write", std::nullopt, true, "capability_denied", kRequired},
      {"blank lease id", "fs.write", Lease([](auto& l) { l.lease_id = " \t"; }), true,
       "capability_denied", kRequired},
      {"bad lease checked though not required", "fs.write",
       Lease([](auto& l) { l.lease_id = ""; }), false, "capability_denied", kRequired},
      {"capital letters do not grant", "fs.write",
       Lease([](auto& l) { l.capabilities = std::vector<std::string>{"FS.WRITE"}; }), true,
       "capability_denied", kNotGranted},
      {"no capabilities", "fs.write", Lease([](auto& l) { l.capabilities.reset(); }), true,
       "capability_denied", kNotGranted},
      {"missing expiry is expired", "fs.write", Lease([](auto& l) { l.expires_at = {}; }), true,
       "capability_expired", kExpired},
      {"expires exactly now", "fs.write", Lease([](auto& l) { l.expires_at = kNow; }), true,
       "capability_expired", kExpired},
      {"expired, not required", "fs.write",
       Lease([](auto& l) { l.expires_at = kNow.Add(base::Duration(-1)); }), false,
       "capability_expired", kExpired},
      {"no scope", "fs.write", Lease([](auto& l) { l.scope.reset(); }), true,
       "capability_scope_mismatch", kMismatch},
      {"other provider name", "fs.write", Lease([](auto& l) { l.scope->provider_name = "codex"; }),
       true, "capability_scope_mismatch", kMismatch},
      {"scope compared untrimmed", "fs.write", Lease([](auto& l) { l.scope->chat_id = "chat "; }),
       true, "capability_scope_mismatch", kMismatch},
      {"other execution context still serves", "fs.write",
       Lease([](auto& l) { l.scope->execution_context_id = "ctx-2"; }), true, "", ""},
      {"empty lease scope against a full request", "fs.write",
       Lease([](auto& l) { l.scope = ExecutionScope{}; }), true, "capability_scope_mismatch",
       kMismatch},
      {"empty lease scope against an empty request", "fs.write",
       Lease([](auto& l) { l.scope = ExecutionScope{}; }), true, "", "",
       [] {
         // Only the execution context differs from the lease's empty scope. As that field is not
         // compared, the two scopes still match and the operation is allowed.
         ExecutionScope s;
         s.execution_context_id = "only-this";
         return s;
       }()},
      // Several rules failing at once: the first in order answers.
      {"expired and not granted", "fs.write", Lease([](auto& l) {
         // The lease is both expired and without the word; the grant is tested before the expiry,
         // so the answer is capability_denied.
         l.expires_at = kNow.Add(base::Duration(-1));
         l.capabilities = std::vector<std::string>{"git.write"};
       }),
       true, "capability_denied", kNotGranted},
      {"expired with another scope", "fs.write", Lease([](auto& l) {
         // Here the expiry and the account both fail, and the expiry is tested first, so the scope
         // mismatch is not reported.
         l.expires_at = {};
         l.scope->account_id = "other";
       }),
       true, "capability_expired", kExpired},
      {"unsupported beats a missing lease", "terminal.open", std::nullopt, true,
       "capability_unsupported", "capability is unsupported"},
  };
  for (const Case& c : cases) {
    // The request points into the row's lease, which outlives the call because the row belongs to
    // the table.
    const CheckRequest req{.capability = c.capability,
                           .scope = c.scope,
                           .lease = c.lease ? &*c.lease : nullptr,
                           .required = c.required};
    const runnerproto::OperationResult got = guard.Check(req);
    EXPECT_EQ(got.ok, c.want_code.empty()) << c.name;
    EXPECT_EQ(got.error_code, c.want_code) << c.name;
    EXPECT_EQ(got.error, c.want_message) << c.name;
    // The unsupported flag goes with this one code; the denied, expired and mismatch refusals
    // leave it false.
    EXPECT_EQ(got.unsupported, c.want_code == "capability_unsupported") << c.name;
    // The guard measures no time and assigns no audit id, so both keep their defaults, whether
    // allowed or refused.
    EXPECT_EQ(got.duration_ms.value, 0) << c.name;
    EXPECT_EQ(got.audit_id, "") << c.name;
  }
}

TEST(GuardTest, AbsentGuardSupportsNothing) {
  const CapabilityLease lease = GoodLease();
  // The lease is good and not even required, so only the absent guard can cause the refusal.
  const auto got = Check(nullptr, {.capability = "fs.write", .scope = FullScope(), .lease = &lease,
                                   .required = false});
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error_code, "capability_unsupported");
  EXPECT_TRUE(got.unsupported);
}

TEST(GuardTest, DefaultClockIsTheCurrentTime) {
  // Without options the guard keeps the clock New gave it, so the expiries below are set from the
  // real time and not from kNow.
  const Guard guard = New({"fs.write"});
  CapabilityLease lease = GoodLease();
  lease.expires_at = base::Time::Now().Add(base::Duration(-1));
  EXPECT_EQ(guard.Check({.capability = "fs.write", .scope = FullScope(), .lease = &lease,
                         .required = true})
                .error_code,
            "capability_expired");
  // A whole hour leaves room for the time that passes before the guard reads its clock; a single
  // tick could already be over.
  lease.expires_at = base::Time::Now().Add(std::chrono::hours(1));
  EXPECT_TRUE(guard.Check({.capability = "fs.write", .scope = FullScope(), .lease = &lease,
                           .required = true})
                  .ok);
}

}  // namespace
}  // namespace kelvara::capabilityguard
