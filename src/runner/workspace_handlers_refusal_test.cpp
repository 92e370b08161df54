// The workspace handlers in memory: what each operation asks and how a
// refusal is answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runner/scope_testing.h"
#include "runner/workspace_handlers.h"
#include "runner/workspace_handlers_fixture_testing.h"
#include "runnerproto/audit_event.h"
#include "runnerproto/permission.h"

namespace kelvara::runner {
namespace {

using runnerproto::AuditEvent;
using ::testing::ElementsAre;

// Runs the stage, skill install and command handlers against an in-memory port whose answer to the
// permission request is set beforehand with Answer. The tests compare what was asked, what the
// caller gets back and which audit event follows, if one does. A refusal is a successful Result
// with the error inside its result fields, so the value is checked before its contents.
TEST_F(WorkspaceHandlersTest, GrantForAnotherCapabilityIsRefused) {
  runnerproto::GitStageRequest req;
  req.scope = CompleteScope();
  req.paths = std::vector<std::string>{"a.txt", "b.txt"};
  req.stage = true;
  req.permission_mode = "ask";
  // The engine grants, but its lease covers fs.write, which does not allow staging, so the handler
  // itself turns the grant into a refusal.
  Answer(Grant(LeaseFor("fs.write", CompleteScope())));
  auto resp = GitStage(env_, base::Context::Background(), req);
  EXPECT_EQ(port_.LastPayload().description, "a.txt\nb.txt");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status.result.error, "permission response lease does not grant operation");
  EXPECT_TRUE(seen_.Calls().empty());
  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "git_stage");
  EXPECT_EQ(event.details["paths"], "a.txt\nb.txt");
  EXPECT_EQ(event.details["stage"], "true");
}

TEST_F(WorkspaceHandlersTest, SkillInstallAsksWithItsInstallReference) {
  runnerproto::SkillInstallRequest req;
  req.scope = CompleteScope();
  req.source = "owner/repo";
  req.skill_id = "pdf";
  req.permission_mode = "ask";
  Answer(std::string(kReject));
  ASSERT_TRUE(SkillInstall(env_, base::Context::Background(), req));
  auto payload = port_.LastPayload();
  EXPECT_EQ(payload.tool_name, "skill.write");
  // Built as source@skill_id: "owner/repo" and "pdf" give "owner/repo@pdf", which also ends the
  // command below.
  EXPECT_EQ(payload.description, "owner/repo@pdf");
  EXPECT_EQ(payload.operation->command, "skills add owner/repo@pdf");
  EXPECT_EQ(payload.operation->cwd, ".");
  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "skill_install");
  // Comparing the whole map makes an unexpected extra detail fail too. "global" is "false" because
  // the request left it unset.
  EXPECT_EQ(event.details,
            (std::map<std::string, std::string>{{"error_code", "capability_denied"}, {"global", "false"},
                                                {"install_ref", "owner/repo@pdf"}, {"skill_id", "pdf"},
                                                {"source", "owner/repo"}}));
}

TEST_F(WorkspaceHandlersTest, CommandInEngineAuditModeNeverAudits) {
  commands_->answer.result.ok = true;
  commands_->answer.result.audit_id = "audit_engine";
  runnerproto::CommandRunRequest req;
  req.scope = CompleteScope();
  req.command = " ls ";
  req.cwd = "sub";
  req.audit_mode = "engine";
  // Without a permission_mode this run goes straight to the service, so the one permission/request
  // counted below belongs to the second run.
  auto ran = CommandRun(env_, base::Context::Background(), req);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->result.audit_id, "audit_engine");

  req.permission_mode = "ask";
  Answer(std::string(kReject));
  auto refused = CommandRun(env_, base::Context::Background(), req);
  EXPECT_THAT(port_.Methods(), ElementsAre("permission/request"));
  auto payload = port_.LastPayload();
  // Only the description is trimmed; the operation and the response keep " ls " exactly as
  // requested.
  EXPECT_EQ(payload.description, "ls");
  EXPECT_EQ(payload.operation->command, " ls ");
  EXPECT_EQ(payload.operation->cwd, "sub");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result.error, "permission denied");
  EXPECT_EQ(refused->command, " ls ");
  EXPECT_EQ(refused->cwd, "sub");
  // The service did not run and engine audit mode creates no id, unlike a refused file write,
  // which gets one.
  EXPECT_EQ(refused->result.audit_id, "");
  // Covers both runs, the performed one and the refused one.
  ExpectNothingSent();
}

}  // namespace
}  // namespace kelvara::runner
