// The workspace handlers in memory: service answers and missing services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runner/scope_testing.h"
#include "runner/workspace_handlers.h"
#include "runner/workspace_handlers_fixture_testing.h"
#include "runnerproto/audit_event.h"
#include "runnerproto/operational_log.h"
#include "runnerproto/permission.h"

namespace kelvara::runner {
namespace {


// A read is a row only: its half of this case is in the link tests.
TEST_F(WorkspaceHandlersTest, ServiceErrorsPassUnchangedWithoutAudit) {
  // No permission_mode is set, so the install is not asked about and reaches the fake service,
  // whose Install fails with "unused".
  runnerproto::SkillInstallRequest skill;
  skill.scope = CompleteScope();
  auto installed = SkillInstall(env_, base::Context::Background(), skill);
  // A service failure is an error Result, whereas a refusal is a value with error fields and is
  // audited.
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Text(), "unused");
  ExpectNothingSent();
}

TEST_F(WorkspaceHandlersTest, RecoveryStatusNeedsTheRecoveryService) {
  runnerproto::ProjectMaterializationStatusRequest req;
  req.operation_id = "op-1";
  auto plain = ProjectMaterializationStatus(env_, base::Context::Background(), req);
  ASSERT_FALSE(plain);
  // The same text as for a project service that is missing altogether, so a caller cannot tell the
  // two apart.
  EXPECT_EQ(plain.error().Text(), "runner client: project service is not configured");
}

TEST_F(WorkspaceHandlersTest, RecoveryStatusIsForwarded) {
  // This fake implements the recovery interface as well as ProjectService, so replacing the one
  // pointer is enough for the handler to find it.
  env_.projects = std::make_shared<FakeRecoverableProjects>(&seen_);
  runnerproto::ProjectMaterializationStatusRequest req;
  req.operation_id = "op-1";
  auto status = ProjectMaterializationStatus(env_, base::Context::Background(), req);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->found);
  // The fake copies the id from the request, so a match shows that the request reached it.
  EXPECT_EQ(status->operation_id, "op-1");
}

// The pass-through rows' half of this case is in the link tests.
TEST_F(WorkspaceHandlersTest, MissingServicesAnswerTheirErrors) {
  // Sets no service, but keeps the port and the emit function so that a stray question or event
  // would still be noticed.
  const WorkspaceEnv bare{.callbacks = port_, .emit = env_.emit};
  const base::Context ctx = base::Context::Background();
  // This write and the run below both ask for permission, so an empty method list at the end shows
  // that the service check comes before the question.
  runnerproto::FSWriteRequest write = AskingWrite();
  runnerproto::CommandRunRequest run;
  run.scope = CompleteScope();
  run.permission_mode = "ask";
  struct Case {
    std::function<base::Status()> call;
    const char* error;
  };
  // Reduces the handlers' different Result types to one Status, keeping the error, so that the
  // cases fit in one table.
  auto status = [](auto r) { return r ? base::Ok() : base::Status(base::Unexpected(r.error())); };
  const Case cases[] = {
      {[&] { return status(FsWrite(bare, ctx, write)); }, "runner client: file service is not configured"},
      {[&] { return status(GitStage(bare, ctx, {})); }, "runner client: git service is not configured"},
      {[&] { return status(CommandRun(bare, ctx, run)); }, "runner client: command service is not configured"},
      {[&] { return status(ProjectMaterializationStatus(bare, ctx, {})); },
       "runner client: project service is not configured"},
      {[&] { return status(TerminalOpen(bare, ctx, {})); }, "runner client: terminal service is not configured"},
      {[&] { return status(ProjectMaterialize(bare, ctx, {})); }, "runner client: project service is not configured"},
  };
  for (const Case& k : cases) {
    base::Status st = k.call();
    ASSERT_FALSE(st) << k.error;
    EXPECT_EQ(st.error().Text(), k.error);
  }
  // Nothing was asked or audited; only the materialisation logged.
  EXPECT_TRUE(port_.Methods().empty());
  // Takes the materialisation's log entry off first, so that the check after it covers everything
  // else the six calls might have sent.
  EXPECT_EQ(Params<runnerproto::RunnerOperationalLog>(Expect("runner/log")).failure_code,
            "project_materialization_failed");
  ExpectNothingSent();
}

}  // namespace
}  // namespace kelvara::runner
