/*
 * Exercises the two sandbox requests as plain calls, with fakes in place of the services and
 * scopes passed in by hand. The git identity cases vary the client's scope and the request's
 * scope, and the fake's call count tells whether a request got past the scope check. The process
 * list cases pass different runners and terminal services and read the collected roots back from
 * the fake lister. A refusal is a successful Result whose `ok` is false, while a service failure
 * or a missing lister is an error Result, so the two levels are asserted separately.
 */
#include "runner/sandbox_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/runner_testing.h"

namespace kelvara::runner {
namespace {

constexpr std::string_view kInstanceID = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Records the call before it decides the answer, so `calls` and `seen` are right for a failing
// Configure too. With `fail` set every call returns that text as its error; otherwise it answers
// `ok` with a fixed audit id.
class FakeIdentity : public GitIdentityService {
 public:
  base::Result<runnerproto::OperationResult> Configure(
      const base::Context&, const runnerproto::RuntimeGitIdentityConfigureRequest& req) override {
    ++calls;
    seen = req;
    if (fail) return base::Unexpected(*fail);
    runnerproto::OperationResult r;
    r.ok = true;
    r.audit_id = "a-1";
    return r;
  }
  int calls = 0;
  std::optional<runnerproto::RuntimeGitIdentityConfigureRequest> seen;
  std::optional<std::string> fail;
};

// The well-formed scope that the cases start from: all four ids set and the instance id in its
// accepted form. Each case changes one field of a copy, so a refusal can be traced to that field.
runnerproto::RuntimeWorkScope ClientScope() {
  return {"runner-1", "adm-1", "gen-1", std::string(kInstanceID)};
}

// Equal scopes are not enough to be accepted. Three rows send the same flawed scope on both sides,
// so only the checks on the fields themselves can refuse them. Two rows differ in the runner id
// alone, and "runner-1 " against "runner-1" shows that the comparison does not trim.
TEST(ConfigureGitIdentityTest, RefusalsAreAnswers) {
  struct Case {
    std::string name;
    runnerproto::RuntimeWorkScope client;
    runnerproto::RuntimeWorkScope request;
    std::string code;  // empty: the service answers
  };
  runnerproto::RuntimeWorkScope padded = ClientScope();
  // Keeps the first 42 characters and puts "=" in place of the rest, which gives a non-empty id
  // that is not canonical.
  padded.runner_process_instance_id = std::string(kInstanceID.substr(0, 42)) + "=";
  runnerproto::RuntimeWorkScope no_admission = ClientScope();
  no_admission.admission_id = "";
  runnerproto::RuntimeWorkScope other_runner = ClientScope();
  other_runner.runner_id = "runner-2";
  runnerproto::RuntimeWorkScope blank_generation = ClientScope();
  blank_generation.generation_id = "";
  const std::vector<Case> cases = {
      {"matching scope", ClientScope(), ClientScope(), ""},
      {"another runner", ClientScope(), other_runner, "git_identity_scope_mismatch"},
      {"padded instance id, equal on both sides", padded, padded, "git_identity_scope_mismatch"},
      {"empty admission on both sides", no_admission, no_admission, "git_identity_scope_mismatch"},
      {"empty generation on both sides", blank_generation, blank_generation, "git_identity_scope_mismatch"},
      {"trailing blank", ClientScope(),
       {"runner-1 ", "adm-1", "gen-1", std::string(kInstanceID)}, "git_identity_scope_mismatch"},
  };
  for (const Case& c : cases) {
    // A new fake for each row, so `calls` counts this row's request alone.
    FakeIdentity service;
    runnerproto::RuntimeGitIdentityConfigureRequest req;
    req.scope = c.request;
    req.workdir = "/workspace";
    auto r = ConfigureGitIdentity(base::Context::Background(), &service, c.client, req);
    // Holds for the refused rows as well, because a refusal is a value. It also has to stop the
    // test before `r->` is used on an error.
    ASSERT_TRUE(r) << c.name;
    if (c.code.empty()) {
      EXPECT_TRUE(r->ok) << c.name;
      EXPECT_EQ(service.calls, 1) << c.name;
      // The workdir lies outside the scope, so finding it here shows that the service gets the
      // request itself and not just its scope.
      EXPECT_EQ(service.seen->workdir, "/workspace");
    } else {
      EXPECT_FALSE(r->ok) << c.name;
      EXPECT_EQ(r->error_code, c.code) << c.name;
      EXPECT_EQ(r->error, kGitIdentityScopeMismatchMessage) << c.name;
      // The refusal must come before the service is called; otherwise an identity could be
      // configured for a scope that does not match.
      EXPECT_EQ(service.calls, 0) << c.name;
    }
  }
}

TEST(ConfigureGitIdentityTest, WithoutAServiceOnlyManagedSandboxesPrepare) {
  runnerproto::RuntimeGitIdentityConfigureRequest req;
  // Checked before the scope: even a foreign scope gets this answer.
  req.scope.runner_id = "someone-else";
  auto r = ConfigureGitIdentity(base::Context::Background(), nullptr, ClientScope(), req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  // Text and code are spelled out here instead of using the constants, so a change to either
  // constant makes this test fail.
  EXPECT_EQ(r->error, "Git identity preparation is available only in a managed sandbox.");
  EXPECT_EQ(r->error_code, "git_identity_unavailable");
}

TEST(ConfigureGitIdentityTest, ServiceErrorsPassThrough) {
  FakeIdentity service;
  service.fail = "identity: write failed";
  runnerproto::RuntimeGitIdentityConfigureRequest req;
  // The scope has to match, or the request would be refused before it reached the failing service.
  req.scope = ClientScope();
  auto r = ConfigureGitIdentity(base::Context::Background(), &service, ClientScope(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "identity: write failed");
}

// Keeps the roots in the order they were passed and answers `supported` with nothing else filled
// in.
class FakeLister : public ProcessLister {
 public:
  base::Result<runnerproto::SandboxProcessesListResponse> List(const base::Context&,
                                                               const std::vector<processes::Root>& roots) override {
    seen = roots;
    runnerproto::SandboxProcessesListResponse r;
    r.supported = true;
    return r;
  }
  std::vector<processes::Root> seen;
};

// A runner and a terminal service that report roots (or not).
class Reporter : public ProcessRootReporter {
 public:
  explicit Reporter(std::vector<processes::Root> roots) : roots_(std::move(roots)) {}
  // Returns a copy, so the same reporter can serve several rows.
  std::vector<processes::Root> ProcessRoots() override { return roots_; }

 private:
  std::vector<processes::Root> roots_;
};

// Passed on as an ACPTurnRunner*, so the ability to report roots comes from the second base and
// not from the pointer type the request receives.
class RootsRunner : public UnusedACPRunner, public Reporter {
 public:
  using Reporter::Reporter;
};

class RootsTerminals : public UnusedTerminals, public Reporter {
 public:
  using Reporter::Reporter;
};

// Reduces each root to kind and pid, for example "agent:11", so one vector comparison checks both
// the selection and the order.
std::vector<std::string> Kinds(const std::vector<processes::Root>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) out.push_back(r.kind + ":" + std::to_string(r.pid));
  return out;
}

TEST(SandboxProcessesListTest, RootsOfTheRunnerThenTheTerminals) {
  RootsRunner runner({{"agent", 11, "chat-1", "claude", "running"}});
  RootsTerminals terminals({{"terminal", 21, "", "", ""}, {"terminal", 22, "", "", ""}});
  // A terminal service that is present but has no Reporter base, as opposed to the null one in the
  // last row.
  UnusedTerminals plain_terminals;
  struct Case {
    std::string name;
    ACPTurnRunner* runner;
    TerminalService* terminals;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"both", &runner, &terminals, {"agent:11", "terminal:21", "terminal:22"}},
      {"terminals only", nullptr, &terminals, {"terminal:21", "terminal:22"}},
      {"terminals that report nothing", &runner, &plain_terminals, {"agent:11"}},
      {"neither", nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    FakeLister lister;
    auto r = SandboxProcessesList(base::Context::Background(), &lister, c.runner, c.terminals);
    ASSERT_TRUE(r) << c.name;
    // In the "neither" row `seen` would be empty even if the lister had not run; this flag, which
    // the fake sets, shows that it was asked.
    EXPECT_TRUE(r->supported);
    EXPECT_EQ(Kinds(lister.seen), c.want) << c.name;
  }
}

TEST(SandboxProcessesListTest, WithoutALister) {
  auto r = SandboxProcessesList(base::Context::Background(), nullptr, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "runner client: process lister is not configured");
}

}  // namespace
}  // namespace kelvara::runner
