/*
 * Checks the skill service against a temporary project folder, comparing error texts, error codes
 * and encoded responses. List and resolve run over the default skills service and real files,
 * while installs use a runner that returns a scripted output and counts its calls, so that no
 * installer is started. The fixture keeps a second handle on that runner, through which a test
 * reads how often it ran.
 */
#include "runnertool/skillops/service.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/duration.h"
#include "base/json.h"
#include "base/time.h"
#include "platform/file_system.h"
#include "platform/test_util.h"

namespace kelvara::skillops {
namespace {

platform::FileSystem& fs = platform::DefaultFileSystem();

class CountingRunner final : public skills::Runner {
 public:
  explicit CountingRunner(skills::RunOutput answer) : answer_(std::move(answer)) {}
  skills::RunOutput Run(const base::Context&, const std::string&, const std::string&,
                        const std::vector<std::string>&) const override {
    // Run is const, so the counter is mutable; being atomic, it can also be raised from several
    // threads.
    ++runs;
    return answer_;
  }
  mutable std::atomic<int> runs{0};

 private:
  skills::RunOutput answer_;
};

runnerproto::ProjectRef Project(const std::string& dir) {
  runnerproto::ProjectRef p;
  p.workdir_hint = dir;
  return p;
}

runnerproto::CapabilityLease SkillLease(const runnerproto::ExecutionScope& scope) {
  runnerproto::CapabilityLease lease;
  lease.lease_id = "lease-1";
  lease.capabilities = std::vector<std::string>{std::string(runnerproto::kCapabilitySkillWrite)};
  // The lease carries the request's own scope and ends an hour from now, so it is still valid
  // while the test runs.
  lease.scope = scope;
  lease.expires_at = base::Time::Now().Add(base::kHour);
  return lease;
}

class SkillServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Service> WithRunner(skills::RunOutput answer) {
    runner_ = std::make_shared<CountingRunner>(std::move(answer));
    // The option holds its own shared pointer and needs nothing of the fixture; runner_ points at
    // the same object, so its count follows the service's calls.
    auto runner = runner_;
    return New({[runner](Service& s) { s.set_skills(skills::NewService("", "", std::nullopt, nullptr, runner)); }});
  }
  runnerproto::SkillInstallRequest InstallRequest(bool with_lease) const {
    runnerproto::SkillInstallRequest req;
    req.scope.runner_id = "runner-1";
    req.project = Project(work_.path());
    req.source = "owner/repo";
    req.chat_provider = "claude-acp";
    // The scope must be filled in by now, because the lease copies it.
    if (with_lease) req.lease = SkillLease(req.scope);
    return req;
  }

  platform::TempFolder work_;
  std::shared_ptr<CountingRunner> runner_;
};

TEST_F(SkillServiceTest, ListAndResolve) {
  auto service = New();
  const auto ctx = base::Context::Background();

  runnerproto::SkillListRequest list;
  // The failure is inside the response, so the outer result can be dereferenced even here.
  EXPECT_EQ(base::Encode(*service->List(ctx, list)).value(),
            R"({"ok":false,"error":"project workdir is required","error_code":"skill_operation_failed","skills":null})");
  list.project = Project(work_.path());
  // An empty list is written as null, not as [], and the error fields are left out on success.
  EXPECT_EQ(base::Encode(*service->List(ctx, list)).value(), R"({"ok":true,"skills":null})");

  ASSERT_TRUE(fs.MkdirAll(work_ / ".agents/skills/pdf", 0755));
  ASSERT_TRUE(fs.WriteFile(work_ / ".agents/skills/pdf/SKILL.md", "---\nname: pdf\n---\n", 0644));
  auto listed = service->List(ctx, list);
  ASSERT_TRUE(listed->skills);
  ASSERT_EQ(listed->skills->size(), 1u);
  EXPECT_EQ((*listed->skills)[0].agents->size(), 9u);

  runnerproto::SkillResolveRequest resolve;
  resolve.project = Project(work_.path());
  // The leading dollar sign is accepted: the name still finds the folder pdf.
  resolve.skill_name = "$pdf";
  auto got = service->Resolve(ctx, resolve);
  EXPECT_TRUE(got->result.ok);
  EXPECT_EQ(got->path, work_ / ".agents/skills/pdf/SKILL.md");
  resolve.skill_name = "nope";
  got = service->Resolve(ctx, resolve);
  EXPECT_EQ(got->result.error, "skill \"nope\" not found in workspace or user skill directories");
  EXPECT_EQ(got->result.error_code, "skill_operation_failed");
}

TEST_F(SkillServiceTest, InstallRefusalsRunNothing) {
  auto service = WithRunner({});
  const auto ctx = base::Context::Background();
  auto no_lease = service->Install(ctx, InstallRequest(false));
  EXPECT_EQ(no_lease->result.error, "capability lease is required");
  EXPECT_EQ(no_lease->result.error_code, "capability_denied");

  // The lease is good here, so the refusal comes from the skills service and has the general code,
  // unlike capability_denied above.
  auto empty_source = InstallRequest(true);
  empty_source.source = " ";
  auto got = service->Install(ctx, empty_source);
  EXPECT_EQ(got->result.error, "source or skill_id is required");
  EXPECT_EQ(got->result.error_code, "skill_operation_failed");

  auto dash = InstallRequest(true);
  dash.source = "-g";
  got = service->Install(ctx, dash);
  EXPECT_EQ(got->result.error, "invalid skill source \"-g\"");
  EXPECT_EQ(got->result.error_code, "skill_operation_failed");

  auto no_dir = InstallRequest(true);
  no_dir.project = {};
  EXPECT_EQ(service->Install(ctx, no_dir)->result.error, "project workdir is required");
  // Covers all four refusals: each of them came before the runner was called.
  EXPECT_EQ(runner_->runs.load(), 0);
}

TEST_F(SkillServiceTest, FailedInstallerAnswersWithItsOutput) {
  auto service = WithRunner({"", "", base::Unexpected("exit status 7")});
  auto got = service->Install(base::Context::Background(), InstallRequest(true));
  EXPECT_EQ(runner_->runs.load(), 1);
  EXPECT_FALSE(got->result.ok);
  EXPECT_EQ(got->result.error, "skill install failed: exit status 7");
  EXPECT_EQ(got->result.error_code, "skill_install_failed");
  EXPECT_FALSE(got->success);
  // Both scripted streams are empty; the run's error text stands in for the missing error output.
  EXPECT_EQ(got->stderr_text, "exit status 7");
  EXPECT_EQ(got->agents, (std::vector<std::string>{"universal", "claude-code"}));
  EXPECT_FALSE(got->skills);
}

TEST_F(SkillServiceTest, SucceededInstall) {
  auto service = WithRunner({"ok", "", base::Ok()});
  auto got = service->Install(base::Context::Background(), InstallRequest(true));
  EXPECT_TRUE(got->result.ok);
  EXPECT_TRUE(got->success);
  EXPECT_EQ(got->install_ref, "owner/repo");
  EXPECT_EQ(got->stdout_text, "ok");
}

}  // namespace
}  // namespace kelvara::skillops
