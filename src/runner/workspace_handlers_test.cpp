#include "runner/workspace_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "runner/request_routing.h"
#include "runner/scope_testing.h"
#include "runner/workspace_handlers_testing.h"
#include "runnerproto/audit_event.h"
#include "runnerproto/operational_log.h"
#include "runnerproto/permission.h"

namespace kelvara::runner {
namespace {

using runnerproto::AuditEvent;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The engine's side of the callbacks: each call is recorded with its params
// and answered by `answer` (the JSON result, or an error).
class ScriptedPort final : public CallbackPort {
 public:
  std::function<base::Result<std::string>(const base::Context&)> answer = [](const base::Context&) {
    return base::Result<std::string>(base::Unexpected("no answer scripted"));
  };

  base::Status Call(const base::Context& ctx, std::string_view method, const CallbackParams& params,
                    const CallbackResult& result) override {
    {
      base::MutexLock lock(mu_);
      methods_.push_back(std::string(method));
      if (const auto* payload = params.Get<runnerproto::PermissionRequestPayload>()) payloads_.push_back(*payload);
    }
    KV_ASSIGN_OR_RETURN(std::string json, answer(ctx));
    return result.Decode(json);
  }

  std::vector<std::string> Methods() {
    base::MutexLock lock(mu_);
    return methods_;
  }
  runnerproto::PermissionRequestPayload LastPayload() {
    base::MutexLock lock(mu_);
    return payloads_.empty() ? runnerproto::PermissionRequestPayload{} : payloads_.back();
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> methods_ KV_GUARDED_BY(mu_);
  std::vector<runnerproto::PermissionRequestPayload> payloads_ KV_GUARDED_BY(mu_);
};

class WorkspaceHandlersTest : public ::testing::Test {
 protected:
  WorkspaceHandlersTest()
      : files_(std::make_shared<FakeFiles>(&seen_)),
        commands_(std::make_shared<FakeCommands>(&seen_)),
        projects_(std::make_shared<FakeProjects>(&seen_)),
        env_{.files = files_,
             .git = std::make_shared<FakeGit>(&seen_),
             .commands = commands_,
             .projects = projects_,
             .skills = std::make_shared<FakeSkills>(&seen_),
             .terminals = std::make_shared<FakeTerminals>(&seen_),
             .watches = std::make_shared<FakeWatches>(),
             .callbacks = port_,
             .emit = [this](const Message& message, std::string_view) {
               base::MutexLock lock(mu_);
               sent_.push_back(message);
             }} {}

  // Answers every permission request with `json`.
  void Answer(std::string json) {
    port_.answer = [json = std::move(json)](const base::Context&) { return base::Result<std::string>(json); };
  }

  // The next message sent, which must be of `method`.
  Message Expect(std::string_view method) {
    base::MutexLock lock(mu_);
    if (sent_.empty()) {
      ADD_FAILURE() << "nothing sent, expected " << method;
      return Message();
    }
    Message next = std::move(sent_.front());
    sent_.pop_front();
    auto sent_method = MethodFor(next);
    EXPECT_TRUE(sent_method && *sent_method == method) << MessageTypeName(next) << ", expected " << method;
    return next;
  }
  template <typename T>
  static T Params(const Message& message) {
    const T* held = std::get_if<T>(&message);
    EXPECT_NE(held, nullptr) << MessageTypeName(message);
    return held != nullptr ? *held : T{};
  }
  void ExpectNothingSent() {
    base::MutexLock lock(mu_);
    EXPECT_TRUE(sent_.empty()) << sent_.size() << " unexpected, first " << MessageTypeName(sent_.front());
  }

  Seen seen_;
  ScriptedPort port_;
  std::shared_ptr<FakeFiles> files_;
  std::shared_ptr<FakeCommands> commands_;
  std::shared_ptr<FakeProjects> projects_;
  WorkspaceEnv env_;
  base::Mutex mu_;
  std::deque<Message> sent_ KV_GUARDED_BY(mu_);
};

TEST_F(WorkspaceHandlersTest, AskWithoutLeaseRaisesPermissionRequestAndUsesTheGrant) {
  files_->write_answer.file.result.ok = true;
  files_->write_answer.file.path = "src/a.txt";
  files_->write_answer.file.result.audit_id = "audit_from_service";
  bool service_untouched_when_asked = false;
  port_.answer = [&](const base::Context&) {
    service_untouched_when_asked = seen_.Calls().empty();
    return base::Result<std::string>(Grant(LeaseFor("fs.write", CompleteScope())));
  };
  auto resp = FsWrite(env_, base::Context::Background(), AskingWrite());
  ASSERT_TRUE(resp) << resp.error().Text();

  EXPECT_THAT(port_.Methods(), ElementsAre("permission/request"));
  EXPECT_TRUE(service_untouched_when_asked);
  auto payload = port_.LastPayload();
  EXPECT_EQ(payload.scope, CompleteScope());
  EXPECT_EQ(payload.chat_id, "chat");
  EXPECT_EQ(payload.tool_name, "fs.write");
  EXPECT_EQ(payload.tool_title, "Write file");
  EXPECT_EQ(payload.description, "src/a.txt");
  ASSERT_EQ(payload.options.size(), 2u);
  EXPECT_EQ(payload.options[0].id, "allow_once");
  EXPECT_EQ(payload.options[1].id, "reject_once");
  ASSERT_TRUE(payload.operation);
  EXPECT_EQ(payload.operation->capability, "fs.write");

  EXPECT_TRUE(resp->file.result.ok);
  EXPECT_THAT(seen_.Calls(), ElementsAre("fs.write src/a.txt"));
  ASSERT_TRUE(seen_.Lease());
  EXPECT_EQ(seen_.Lease()->lease_id, "lease-granted");

  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "file_write");
  EXPECT_EQ(event.status, "success");
  EXPECT_EQ(event.path, "src/a.txt");
  EXPECT_EQ(event.audit_id, "audit_from_service");
  EXPECT_EQ(resp->file.result.audit_id, "audit_from_service");
}

TEST_F(WorkspaceHandlersTest, RejectedAnswerIsAnOrdinaryDeniedResponse) {
  Answer(std::string(kReject));
  auto resp = FsWrite(env_, base::Context::Background(), AskingWrite());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_FALSE(resp->file.result.ok);
  EXPECT_EQ(resp->file.result.error, "permission denied");
  EXPECT_EQ(resp->file.result.error_code, "capability_denied");
  EXPECT_EQ(resp->file.path, "src/a.txt");
  EXPECT_TRUE(seen_.Calls().empty());

  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.status, "denied");
  EXPECT_EQ(event.error_message, "permission denied");
  EXPECT_EQ(event.path, "src/a.txt");
  EXPECT_EQ(event.details, (std::map<std::string, std::string>{{"error_code", "capability_denied"}}));
  EXPECT_EQ(resp->file.result.audit_id, event.audit_id);
  EXPECT_THAT(event.audit_id, StartsWith("audit_"));
}

TEST_F(WorkspaceHandlersTest, OnlyAnAskingRequestWithoutLeaseAsks) {
  struct Case {
    const char* mode;
    bool with_lease;
    bool asks;
  };
  const Case cases[] = {
      {"ask", true, false}, {"ASK", false, false}, {"", false, false}, {" ask ", false, true}, {"ask", false, true},
  };
  files_->write_answer.file.result.ok = true;
  Answer(std::string(kReject));
  for (const Case& c : cases) {
    const size_t asked_before = port_.Methods().size();
    runnerproto::FSWriteRequest req = AskingWrite();
    req.permission_mode = c.mode;
    CapabilityLease carried;
    carried.lease_id = "lease-carried";  // checked by the service, not here
    if (c.with_lease) req.request.lease = carried;
    auto resp = FsWrite(env_, base::Context::Background(), req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(port_.Methods().size(), asked_before + (c.asks ? 1 : 0)) << c.mode;
    Expect("audit/event");
    EXPECT_EQ(resp->file.result.ok, !c.asks) << c.mode;
    if (c.with_lease) {
      EXPECT_EQ(seen_.Lease()->lease_id, "lease-carried");
    }
  }
}

TEST_F(WorkspaceHandlersTest, NotificationNeverWaitsForAnAnswer) {
  auto resp = FsWrite(env_, WithNotificationContext(base::Context::Background()), AskingWrite());
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->file.result.error, "permission request failed");
  EXPECT_EQ(resp->file.result.error_code, "capability_denied");
  EXPECT_TRUE(port_.Methods().empty());
  EXPECT_EQ(Params<AuditEvent>(Expect("audit/event")).status, "denied");
}

TEST_F(WorkspaceHandlersTest, AuditIDFollowsTheScope) {
  struct Case {
    const char* name;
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
    AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
    EXPECT_EQ(resp->file.result.audit_id, event.audit_id) << c.name;
    if (std::string(c.response_id) == "*") {
      EXPECT_THAT(event.audit_id, ::testing::MatchesRegex("audit_[0-9A-Z]{26}")) << c.name;
    } else {
      EXPECT_EQ(event.audit_id, c.response_id) << c.name;
    }
  }
}

TEST_F(WorkspaceHandlersTest, CommandExitingNonZeroIsAuditedAsError) {
  commands_->answer.result.ok = true;
  commands_->answer.exit_code = 2;
  commands_->answer.cwd = "sub";
  runnerproto::CommandRunRequest req;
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
  EXPECT_EQ(event.details,
            (std::map<std::string, std::string>{{"cwd", "sub"}, {"exit_code", "2"}, {"purpose", "verify"}}));
  EXPECT_EQ(resp->result.audit_id, event.audit_id);
}

TEST_F(WorkspaceHandlersTest, CommandInEngineAuditModeNeverAudits) {
  commands_->answer.result.ok = true;
  commands_->answer.result.audit_id = "audit_engine";
  runnerproto::CommandRunRequest req;
  req.scope = CompleteScope();
  req.command = " ls ";
  req.cwd = "sub";
  req.audit_mode = "engine";
  auto ran = CommandRun(env_, base::Context::Background(), req);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->result.audit_id, "audit_engine");

  req.permission_mode = "ask";
  Answer(std::string(kReject));
  auto refused = CommandRun(env_, base::Context::Background(), req);
  EXPECT_THAT(port_.Methods(), ElementsAre("permission/request"));
  auto payload = port_.LastPayload();
  EXPECT_EQ(payload.description, "ls");
  EXPECT_EQ(payload.operation->command, " ls ");
  EXPECT_EQ(payload.operation->cwd, "sub");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result.error, "permission denied");
  EXPECT_EQ(refused->command, " ls ");
  EXPECT_EQ(refused->cwd, "sub");
  EXPECT_EQ(refused->result.audit_id, "");
  ExpectNothingSent();
}

TEST_F(WorkspaceHandlersTest, MaterializeFailuresAreLoggedAfterTheirAudit) {
  runnerproto::ProjectMaterializeRequest req;
  req.scope = CompleteScope();
  req.source.kind = "existing_path";
  req.source.existing_path = "/src/app";
  req.permission_mode = "ask";
  Answer(std::string(kReject));
  auto refused = ProjectMaterialize(env_, base::Context::Background(), req);
  EXPECT_EQ(port_.LastPayload().description, "/src/app");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result.error_code, "capability_denied");
  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "project_materialize");
  EXPECT_EQ(event.path, "/src/app");
  EXPECT_EQ(event.details, (std::map<std::string, std::string>{{"error_code", "capability_denied"},
                                                               {"source_kind", "existing_path"}}));
  auto log = Params<runnerproto::RunnerOperationalLog>(Expect("runner/log"));
  EXPECT_EQ(log.event, "runner_project_materialization_failed");
  EXPECT_EQ(log.failure_code, "capability_denied");
  EXPECT_EQ(log.turn_id, "");

  // An answer with ok false: its code; a service error: the default code
  // and no event.
  req.permission_mode = "";
  req.target.workdir = "/work/app";
  projects_->answer.result.error_code = "clone_failed";
  projects_->answer.workdir = "/work/app2";
  auto failed = ProjectMaterialize(env_, base::Context::Background(), req);
  ASSERT_TRUE(failed);
  event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.path, "/work/app2");
  EXPECT_EQ(event.details["workdir"], "/work/app2");
  EXPECT_EQ(event.details["target"], "/work/app");
  EXPECT_EQ(Params<runnerproto::RunnerOperationalLog>(Expect("runner/log")).failure_code, "clone_failed");

  projects_->fail = "disk gone";
  auto broken = ProjectMaterialize(env_, base::Context::Background(), req);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "disk gone");
  EXPECT_EQ(Params<runnerproto::RunnerOperationalLog>(Expect("runner/log")).failure_code,
            "project_materialization_failed");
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
  EXPECT_EQ(payload.description, "owner/repo@pdf");
  EXPECT_EQ(payload.operation->command, "skills add owner/repo@pdf");
  EXPECT_EQ(payload.operation->cwd, ".");
  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "skill_install");
  EXPECT_EQ(event.details,
            (std::map<std::string, std::string>{{"error_code", "capability_denied"}, {"global", "false"},
                                                {"install_ref", "owner/repo@pdf"}, {"skill_id", "pdf"},
                                                {"source", "owner/repo"}}));
}

TEST_F(WorkspaceHandlersTest, GrantForAnotherCapabilityIsRefused) {
  runnerproto::GitStageRequest req;
  req.scope = CompleteScope();
  req.paths = std::vector<std::string>{"a.txt", "b.txt"};
  req.stage = true;
  req.permission_mode = "ask";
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

// Terminal input is a row only: its half of this case is in the link tests.
TEST_F(WorkspaceHandlersTest, TerminalsAndWatchesSendTheirMessages) {
  runnerproto::TerminalOpenRequest open;
  open.scope = CompleteScope();
  open.terminal_id = "t1";
  open.cwd = "sub";
  auto opened = TerminalOpen(env_, base::Context::Background(), open);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(Params<runnerproto::TerminalOutput>(Expect("terminal/output")).terminal_id, "t1");
  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "terminal_open");
  EXPECT_EQ(event.path, "/work/sub");
  EXPECT_EQ(event.details, (std::map<std::string, std::string>{{"buffer_replay", "false"},
                                                               {"cwd", "/work/sub"},
                                                               {"pid", "4242"},
                                                               {"terminal_id", "t1"}}));

  runnerproto::TerminalCloseRequest close;
  close.scope = CompleteScope();
  close.terminal_id = "t1";
  close.kill = true;
  ASSERT_TRUE(TerminalClose(env_, base::Context::Background(), close));
  event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "terminal_close");
  EXPECT_EQ(event.details,
            (std::map<std::string, std::string>{{"closed", "true"}, {"kill", "true"}, {"terminal_id", "t1"}}));
  EXPECT_THAT(seen_.Calls(), ElementsAre("terminal.open"));

  runnerproto::WatchStartRequest watch;
  watch.watch_id = "w1";
  auto started = WatchStart(env_, base::Context::Background(), watch);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->started);
  EXPECT_EQ(Params<runnerproto::WorkspaceChanged>(Expect("workspace/changed")).watch_id, "w1");
}

// A read is a row only: its half of this case is in the link tests.
TEST_F(WorkspaceHandlersTest, ServiceErrorsPassUnchangedWithoutAudit) {
  runnerproto::SkillInstallRequest skill;
  skill.scope = CompleteScope();
  auto installed = SkillInstall(env_, base::Context::Background(), skill);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Text(), "unused");
  ExpectNothingSent();
}

TEST_F(WorkspaceHandlersTest, RecoveryStatusNeedsTheRecoveryService) {
  runnerproto::ProjectMaterializationStatusRequest req;
  req.operation_id = "op-1";
  auto plain = ProjectMaterializationStatus(env_, base::Context::Background(), req);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "runner client: project service is not configured");
}

TEST_F(WorkspaceHandlersTest, RecoveryStatusIsForwarded) {
  env_.projects = std::make_shared<FakeRecoverableProjects>(&seen_);
  runnerproto::ProjectMaterializationStatusRequest req;
  req.operation_id = "op-1";
  auto status = ProjectMaterializationStatus(env_, base::Context::Background(), req);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->found);
  EXPECT_EQ(status->operation_id, "op-1");
}

// The pass-through rows' half of this case is in the link tests.
TEST_F(WorkspaceHandlersTest, MissingServicesAnswerTheirErrors) {
  const WorkspaceEnv bare{.callbacks = port_, .emit = env_.emit};
  const base::Context ctx = base::Context::Background();
  runnerproto::FSWriteRequest write = AskingWrite();
  runnerproto::CommandRunRequest run;
  run.scope = CompleteScope();
  run.permission_mode = "ask";
  struct Case {
    std::function<base::Status()> call;
    const char* error;
  };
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
  EXPECT_EQ(Params<runnerproto::RunnerOperationalLog>(Expect("runner/log")).failure_code,
            "project_materialization_failed");
  ExpectNothingSent();
}

}  // namespace
}  // namespace kelvara::runner
