// The workspace handlers in memory: audit events and logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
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

using runnerproto::AuditEvent;

// Makes the same write under different scopes and compares the id in the response with the event
// sent. An incomplete scope sends no event and clears even an id the service supplied. A complete
// scope trims the service's id, or gets a new one when there is none.
TEST_F(WorkspaceHandlersTest, AuditIDFollowsTheScope) {
  struct Case {
    const char* name;
    // Applied to the scope of a fresh request in each round, so one case cannot affect the next.
    std::function<void(runnerproto::ExecutionScope&)> change;
    const char* service_id;
    const char* response_id;  // "*": a fresh id
  };
  const Case cases[] = {
      {"session id with a blank", [](auto& s) { s.session_id = " sess"; }, "audit_svc", ""},
      {"provider name empty", [](auto& s) { s.provider_name = ""; }, "audit_svc", ""},
      {"complete, id with blanks", [](auto&) {}, "  audit_svc ", "audit_svc"},
      {"complete, no id", [](auto&) {}, "", "*"},
  };
  for (const Case& c : cases) {
    runnerproto::FSWriteRequest req = AskingWrite();
    // An empty mode keeps ObtainLease from asking; no answer is scripted here, so a permission
    // call would fail.
    req.permission_mode = "";
    c.change(req.request.scope);
    files_->write_answer.file.result.ok = true;
    files_->write_answer.file.result.audit_id = c.service_id;
    auto resp = FsWrite(env_, base::Context::Background(), req);
    ASSERT_TRUE(resp) << c.name;
    if (std::string(c.response_id).empty()) {
      EXPECT_EQ(resp->file.result.audit_id, "") << c.name;
      ExpectNothingSent();
      continue;
    }
    // Expect also removes the message from the queue, so the next case starts with nothing left
    // over.
    AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
    EXPECT_EQ(resp->file.result.audit_id, event.audit_id) << c.name;
    if (std::string(c.response_id) == "*") {
      // A fresh id is "audit_" followed by 26 digits or capital letters.
      EXPECT_THAT(event.audit_id, ::testing::MatchesRegex("audit_[0-9A-Z]{26}")) << c.name;
    } else {
      EXPECT_EQ(event.audit_id, c.response_id) << c.name;
    }
  }
}

// Checks that a non-zero exit is a failure in the audit event but not in the response.
TEST_F(WorkspaceHandlersTest, CommandExitingNonZeroIsAuditedAsError) {
  commands_->answer.result.ok = true;
  commands_->answer.exit_code = 2;
  commands_->answer.cwd = "sub";
  runnerproto::CommandRunRequest req;
  // Without a complete scope no event would be sent, and the checks below would have nothing to
  // read.
  req.scope = CompleteScope();
  req.command = "make test";
  req.purpose = "verify";
  auto resp = CommandRun(env_, base::Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->result.ok);
  EXPECT_EQ(resp->exit_code, 2);
  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "command_exec");
  EXPECT_EQ(event.status, "error");
  EXPECT_EQ(event.error_message, "exit code 2");
  EXPECT_EQ(event.command, "make test");
  // The request leaves cwd empty, so "sub" can only come from the service's answer.
  EXPECT_EQ(event.details,
            (std::map<std::string, std::string>{{"cwd", "sub"}, {"exit_code", "2"}, {"purpose", "verify"}}));
  EXPECT_EQ(resp->result.audit_id, event.audit_id);
}

// Takes one request through a refusal, a failed answer and a service error. Expect reads from the
// front of the queue, so the sequence of its calls also checks that each audit event comes before
// its log record.
TEST_F(WorkspaceHandlersTest, MaterializeFailuresAreLoggedAfterTheirAudit) {
  runnerproto::ProjectMaterializeRequest req;
  req.scope = CompleteScope();
  req.source.kind = "existing_path";
  req.source.existing_path = "/src/app";
  req.permission_mode = "ask";
  Answer(std::string(kReject));
  auto refused = ProjectMaterialize(env_, base::Context::Background(), req);
  // The target workdir is still empty here, so the description falls back to the existing path.
  EXPECT_EQ(port_.LastPayload().description, "/src/app");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result.error_code, "capability_denied");
  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "project_materialize");
  EXPECT_EQ(event.path, "/src/app");
  // Compares the whole map, which also shows that the empty target adds no key.
  EXPECT_EQ(event.details, (std::map<std::string, std::string>{{"error_code", "capability_denied"},
                                                               {"source_kind", "existing_path"}}));
  auto log = Params<runnerproto::RunnerOperationalLog>(Expect("runner/log"));
  EXPECT_EQ(log.event, "runner_project_materialization_failed");
  EXPECT_EQ(log.failure_code, "capability_denied");
  EXPECT_EQ(log.turn_id, "");

  // An answer with ok false: its code; a service error: the default code
  // and no event.
  req.permission_mode = "";
  // Differs from the workdir answered below, so the checks can tell the requested directory from
  // the reported one.
  req.target.workdir = "/work/app";
  // `ok` is not set on this answer, and the handler treats it as failed.
  projects_->answer.result.error_code = "clone_failed";
  projects_->answer.workdir = "/work/app2";
  auto failed = ProjectMaterialize(env_, base::Context::Background(), req);
  ASSERT_TRUE(failed);
  event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.path, "/work/app2");
  EXPECT_EQ(event.details["workdir"], "/work/app2");
  EXPECT_EQ(event.details["target"], "/work/app");
  EXPECT_EQ(Params<runnerproto::RunnerOperationalLog>(Expect("runner/log")).failure_code, "clone_failed");

  // Makes the service return an error instead of a response. The next message must then be the log
  // record, so an audit event sent before it would fail the test.
  projects_->fail = "disk gone";
  auto broken = ProjectMaterialize(env_, base::Context::Background(), req);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "disk gone");
  EXPECT_EQ(Params<runnerproto::RunnerOperationalLog>(Expect("runner/log")).failure_code,
            "project_materialization_failed");
}

}  // namespace
}  // namespace kelvara::runner
