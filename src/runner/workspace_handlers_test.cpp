#include "runner/workspace_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"
#include "base/sync.h"
#include "base/time.h"
#include "platform/websocket_client_test_peer.h"
#include "runner/client.h"
#include "runner/engine_emulator_testing.h"
#include "runner/request_routing.h"
#include "runner/runner_testing.h"
#include "runnerproto/audit_event.h"
#include "runnerproto/operational_log.h"
#include "runnerproto/permission.h"

namespace kelvara::runner {
namespace {

using runnerproto::AuditEvent;
using runnerproto::CapabilityLease;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

CapabilityLease LeaseFor(std::string capability, const runnerproto::ExecutionScope& scope) {
  CapabilityLease lease;
  lease.lease_id = "lease-granted";
  lease.capabilities = std::vector<std::string>{std::move(capability)};
  lease.scope = scope;
  lease.expires_at = base::Time::Now().Add(std::chrono::hours(1));
  return lease;
}

// What the fakes were asked, shared by all of them.
struct Seen {
  base::Mutex mu;
  std::vector<std::string> calls;
  std::optional<CapabilityLease> lease;  // of the last call that carries one
  void Add(std::string call, const std::optional<CapabilityLease>& l = std::nullopt) {
    base::MutexLock lock(mu);
    calls.push_back(std::move(call));
    lease = l;
  }
  std::vector<std::string> Calls() {
    base::MutexLock lock(mu);
    return calls;
  }
  std::optional<CapabilityLease> Lease() {
    base::MutexLock lock(mu);
    return lease;
  }
};

class FakeFiles final : public FileService {
 public:
  explicit FakeFiles(Seen* seen) : seen_(seen) {}
  runnerproto::FSWriteResponse write_answer;

  base::Result<runnerproto::FSListResponse> List(const base::Context&, const runnerproto::FSListRequest&) override {
    seen_->Add("fs.list");
    return runnerproto::FSListResponse{};
  }
  base::Result<runnerproto::FSRawReadResponse> RawRead(const base::Context&,
                                                       const runnerproto::FSRawReadRequest&) override {
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::FSReadResponse> Read(const base::Context&, const runnerproto::FSReadRequest&) override {
    return base::Unexpected("read failed");
  }
  base::Result<runnerproto::FSSearchResponse> Search(const base::Context&, const runnerproto::FSSearchRequest&) override {
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::FSStatResponse> Stat(const base::Context&, const runnerproto::FSStatRequest&) override {
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::FSWriteResponse> Write(const base::Context&, const runnerproto::FSWriteRequest& req) override {
    seen_->Add("fs.write " + req.request.path, req.request.lease);
    return write_answer;
  }

 private:
  Seen* seen_;
};

class FakeCommands final : public CommandService {
 public:
  explicit FakeCommands(Seen* seen) : seen_(seen) {}
  runnerproto::CommandRunResponse answer;
  base::Result<runnerproto::CommandRunResponse> Run(const base::Context&, const runnerproto::CommandRunRequest& req) override {
    seen_->Add("command.run " + req.command, req.lease);
    return answer;
  }

 private:
  Seen* seen_;
};

class FakeGit final : public GitService {
 public:
  explicit FakeGit(Seen* seen) : seen_(seen) {}
#define KV_UNUSED_GIT(Op, Req, Resp)                                                               \
  base::Result<runnerproto::Resp> Op(const base::Context&, const runnerproto::Req&) override {    \
    return base::Unexpected("unused");                                                             \
  }
  KV_UNUSED_GIT(ApplyHunk, GitApplyHunkRequest, GitApplyHunkResponse)
  KV_UNUSED_GIT(Branches, GitBranchesRequest, GitBranchesResponse)
  KV_UNUSED_GIT(Commit, GitCommitRequest, GitCommitResponse)
  KV_UNUSED_GIT(CommitFiles, GitCommitFilesRequest, GitCommitFilesResponse)
  KV_UNUSED_GIT(Diffs, GitDiffsRequest, GitDiffsResponse)
  KV_UNUSED_GIT(Fetch, GitFetchRequest, GitFetchResponse)
  KV_UNUSED_GIT(History, GitHistoryRequest, GitHistoryResponse)
  KV_UNUSED_GIT(Publish, GitPublishRequest, GitPublishResponse)
  KV_UNUSED_GIT(Push, GitPushRequest, GitPushResponse)
  KV_UNUSED_GIT(Restore, GitRestoreRequest, GitRestoreResponse)
  KV_UNUSED_GIT(Status, GitStatusRequest, GitStatusResponse)
  KV_UNUSED_GIT(Switch, GitSwitchRequest, GitSwitchResponse)
  KV_UNUSED_GIT(Sync, GitSyncRequest, GitSyncResponse)
#undef KV_UNUSED_GIT
  base::Result<runnerproto::GitStageResponse> Stage(const base::Context&, const runnerproto::GitStageRequest& req) override {
    seen_->Add("git.stage", req.lease);
    runnerproto::GitStageResponse resp;
    resp.status.result.ok = true;
    return resp;
  }

 private:
  Seen* seen_;
};

class FakeProjects : public ProjectService {
 public:
  explicit FakeProjects(Seen* seen) : seen_(seen) {}
  runnerproto::ProjectMaterializeResponse answer;
  std::optional<std::string> fail;

  base::Result<runnerproto::EnvironmentCapabilitiesResponse> EnvironmentCapabilities(
      const base::Context&, const runnerproto::EnvironmentCapabilitiesRequest&) override {
    runnerproto::EnvironmentCapabilitiesResponse r;
    r.result.ok = true;
    return r;
  }
  base::Result<runnerproto::ProjectMaterializeResponse> Materialize(const base::Context&,
                                                                    const runnerproto::ProjectMaterializeRequest& req) override {
    seen_->Add("project.materialize", req.lease);
    if (fail) return base::Unexpected(*fail);
    return answer;
  }
  base::Result<runnerproto::ProjectProbeResponse> Probe(const base::Context&, const runnerproto::ProjectProbeRequest&) override {
    return runnerproto::ProjectProbeResponse{};
  }

 protected:
  Seen* seen_;
};

class FakeRecoverableProjects final : public FakeProjects, public ProjectMaterializationRecoveryService {
 public:
  using FakeProjects::FakeProjects;
  base::Result<runnerproto::ProjectMaterializationStatusResponse> MaterializationStatus(
      const base::Context&, const runnerproto::ProjectMaterializationStatusRequest& req) override {
    runnerproto::ProjectMaterializationStatusResponse resp;
    resp.operation_id = req.operation_id;
    resp.found = true;
    return resp;
  }
};

class FakeSkills final : public SkillService {
 public:
  explicit FakeSkills(Seen* seen) : seen_(seen) {}
  base::Result<runnerproto::SkillInstallResponse> Install(const base::Context&, const runnerproto::SkillInstallRequest& req) override {
    seen_->Add("skill.install", req.lease);
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::SkillListResponse> List(const base::Context&, const runnerproto::SkillListRequest&) override {
    return base::Unexpected("unused");
  }
  base::Result<runnerproto::SkillResolveResponse> Resolve(const base::Context&, const runnerproto::SkillResolveRequest&) override {
    return base::Unexpected("unused");
  }

 private:
  Seen* seen_;
};

// Opening a terminal prints one line at once through the emit function.
class FakeTerminals final : public TerminalService {
 public:
  explicit FakeTerminals(Seen* seen) : seen_(seen) {}
  base::Result<runnerproto::TerminalCloseResponse> Close(const base::Context&, const runnerproto::TerminalCloseRequest&) override {
    runnerproto::TerminalCloseResponse resp;
    resp.result.ok = true;
    resp.closed = true;
    return resp;
  }
  base::Status Input(const base::Context&, const runnerproto::TerminalInput& in) override {
    seen_->Add("terminal.input " + in.terminal_id);
    return base::Ok();
  }
  base::Result<runnerproto::TerminalOpenResponse> Open(const base::Context&, const runnerproto::TerminalOpenRequest& req,
                                                       EmitFunc emit) override {
    seen_->Add("terminal.open", req.lease);
    runnerproto::TerminalOutput out;
    out.terminal_id = req.terminal_id;
    out.data = std::vector<std::uint8_t>{'h', 'i'};
    if (!emit(Message(out))) return base::Unexpected("emit failed");
    runnerproto::TerminalOpenResponse resp;
    resp.result.ok = true;
    resp.terminal_id = req.terminal_id;
    resp.cwd = "/work/" + req.cwd;
    resp.pid = 4242;
    return resp;
  }
  base::Status Resize(const base::Context&, const runnerproto::TerminalResize&) override { return base::Ok(); }
  base::Status Shutdown(const base::Context&) override { return base::Ok(); }

 private:
  Seen* seen_;
};

class FakeWatches final : public WatchService {
 public:
  base::Status Shutdown(const base::Context&) override { return base::Ok(); }
  base::Result<runnerproto::WatchStartResponse> Start(const base::Context&, const runnerproto::WatchStartRequest& req,
                                                      EmitFunc emit) override {
    runnerproto::WorkspaceChanged changed;
    changed.watch_id = req.watch_id;
    changed.changes = {{.path = "a.txt", .kind = "updated"}};
    if (!emit(Message(changed))) return base::Unexpected("emit failed");
    return runnerproto::WatchStartResponse{.started = true, .error = ""};
  }
  base::Result<runnerproto::WatchStopResponse> Stop(const base::Context&, const runnerproto::WatchStopRequest&) override {
    return runnerproto::WatchStopResponse{.stopped = true};
  }
};

// The messages of interest from the runner, in the order it sent them.
const std::vector<std::string_view> kWatched = {"permission/request", "audit/event", "runner/log", "request/cancel",
                                                "terminal/output", "workspace/changed"};

class WorkspaceHandlersTest : public EngineEmulatorTest {
 protected:
  void TearDown() override {
    if (client_) {
      EXPECT_TRUE(client_->Close());
    }
  }

  // Dials with every fake service (or with `options` when given).
  void Dial(std::optional<std::vector<DialOption>> options = std::nullopt) {
    if (!options) {
      files_ = std::make_shared<FakeFiles>(&seen_);
      commands_ = std::make_shared<FakeCommands>(&seen_);
      projects_ = std::make_shared<FakeProjects>(&seen_);
      options = std::vector<DialOption>{
          WithFileService(files_),
          WithCommandService(commands_),
          WithProjectService(projects_),
          WithGitService(std::make_shared<FakeGit>(&seen_)),
          WithSkillService(std::make_shared<FakeSkills>(&seen_)),
          WithTerminalService(std::make_shared<FakeTerminals>(&seen_)),
          WithWatchService(std::make_shared<FakeWatches>()),
      };
    }
    auto dialled = Client::Dial(base::Context::Background(), engine_.URL(), "runner", nullptr, std::move(*options));
    ASSERT_TRUE(dialled) << dialled.error().Text();
    client_ = *dialled;
  }

  // The next watched message: {"method", "id", "params"}.
  base::JsonValue NextWatched() {
    for (;;) {
      auto m = engine_.WaitFor("message");
      if (!m) return base::JsonValue();
      const base::JsonValue* msg = m->Find("msg");
      const std::string method = EngineEmulator::Str(*msg, "method");
      for (std::string_view w : kWatched) {
        if (method == w) return *msg;
      }
    }
  }
  base::JsonValue Expect(std::string_view method) {
    base::JsonValue msg = NextWatched();
    EXPECT_EQ(EngineEmulator::Str(msg, "method"), method) << EngineEmulator::JSON(&msg);
    return msg;
  }
  template <typename T>
  T Params(const base::JsonValue& msg) {
    auto decoded = base::Decode<T>(EngineEmulator::JSON(msg.Find("params")));
    EXPECT_TRUE(decoded) << EngineEmulator::JSON(&msg);
    return decoded.value_or(T{});
  }
  void Reply(const base::JsonValue& request, std::string_view result) {
    engine_.Cmd(R"({"cmd":"reply","id":)" + EngineEmulator::JSON(request.Find("id")) + R"(,"result":)" +
                std::string(result) + "}");
  }
  static std::string Grant(const CapabilityLease& lease) {
    return R"({"outcome":"selected","option_id":"allow_once","lease":)" + base::Encode(lease).value() + "}";
  }
  static constexpr std::string_view kReject = R"({"outcome":"selected","option_id":"reject_once"})";

  // A write that audits at once, so that its event marks that nothing else
  // was sent before it.
  void MarkerWrite() {
    files_->write_answer = {};
    files_->write_answer.file.result.ok = true;
    runnerproto::FSWriteRequest w;
    w.request.scope = CompleteScope();
    w.request.path = "marker";
    ASSERT_TRUE(FsWrite(*client_, base::Context::Background(), w));
    AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
    EXPECT_EQ(event.path, "marker");
  }

  Seen seen_;
  std::shared_ptr<FakeFiles> files_;
  std::shared_ptr<FakeCommands> commands_;
  std::shared_ptr<FakeProjects> projects_;
  std::shared_ptr<Client> client_;
};

runnerproto::FSWriteRequest AskingWrite() {
  runnerproto::FSWriteRequest req;
  req.request.scope = CompleteScope();
  req.request.path = "src/a.txt";
  req.content = "x";
  req.permission_mode = "ask";
  return req;
}

TEST_F(WorkspaceHandlersTest, AskWithoutLeaseRaisesPermissionRequestAndUsesTheGrant) {
  Dial();
  files_->write_answer.file.result.ok = true;
  files_->write_answer.file.path = "src/a.txt";
  files_->write_answer.file.result.audit_id = "audit_from_service";
  auto pending = std::async(std::launch::async,
                            [&] { return FsWrite(*client_, base::Context::Background(), AskingWrite()); });

  base::JsonValue ask = Expect("permission/request");
  EXPECT_THAT(EngineEmulator::Str(ask, "id"), StartsWith("callback:"));
  auto payload = Params<runnerproto::PermissionRequestPayload>(ask);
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
  EXPECT_TRUE(seen_.Calls().empty());

  Reply(ask, Grant(LeaseFor("fs.write", CompleteScope())));
  auto resp = pending.get();
  ASSERT_TRUE(resp) << resp.error().Text();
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
  Dial();
  auto pending = std::async(std::launch::async,
                            [&] { return FsWrite(*client_, base::Context::Background(), AskingWrite()); });
  Reply(Expect("permission/request"), kReject);
  auto resp = pending.get();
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

TEST_F(WorkspaceHandlersTest, CancellingTheRequestWithdrawsTheCallback) {
  Dial();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto pending = std::async(std::launch::async, [&, c = ctx] { return FsWrite(*client_, c, AskingWrite()); });
  base::JsonValue ask = Expect("permission/request");
  cancel();
  auto resp = pending.get();
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->file.result.error, "permission request failed");
  EXPECT_EQ(resp->file.result.error_code, "capability_denied");
  EXPECT_TRUE(seen_.Calls().empty());

  // The event of the refusal and the withdrawal travel independently.
  std::vector<std::string> methods;
  for (int i = 0; i < 2; ++i) {
    base::JsonValue m = NextWatched();
    methods.push_back(EngineEmulator::Str(m, "method"));
    if (methods.back() == "request/cancel") {
      EXPECT_EQ(EngineEmulator::JSON(m.Find("params")),
                R"({"request_id":{"kind":"string","value":")" + EngineEmulator::Str(ask, "id") + R"("}})");
    } else {
      EXPECT_EQ(Params<AuditEvent>(m).status, "denied");
    }
  }
  EXPECT_THAT(methods, ::testing::UnorderedElementsAre("request/cancel", "audit/event"));
}

// Through the link: the engine's request/cancel ends the request's context,
// which withdraws the permission callback and answers with the refusal.
TEST_F(WorkspaceHandlersTest, EngineCancellingItsRequestWithdrawsTheCallback) {
  Dial();
  const std::string params = base::Encode(AskingWrite()).value();
  engine_.Cmd(R"({"cmd":"request","id":7,"method":"fs/write","params":)" + params + "}");
  base::JsonValue ask = Expect("permission/request");
  engine_.Cmd(R"({"cmd":"notify","method":"request/cancel","params":{"request_id":{"kind":"number","value":"7"}}})");
  bool withdrawn = false;
  bool answered = false;
  while (!withdrawn || !answered) {
    auto m = engine_.WaitFor("message");
    ASSERT_TRUE(m);
    const base::JsonValue* msg = m->Find("msg");
    const std::string method = EngineEmulator::Str(*msg, "method");
    if (method == "request/cancel") {
      EXPECT_EQ(EngineEmulator::JSON(msg->Find("params")),
                R"({"request_id":{"kind":"string","value":")" + EngineEmulator::Str(ask, "id") + R"("}})");
      withdrawn = true;
    } else if (method.empty() && EngineEmulator::JSON(msg->Find("id")) == "7") {
      const base::JsonValue* result = msg->Find("result");
      ASSERT_NE(result, nullptr) << EngineEmulator::JSON(msg);
      EXPECT_EQ(EngineEmulator::Str(*result, "error"), "permission request failed");
      EXPECT_EQ(EngineEmulator::Str(*result, "error_code"), "capability_denied");
      answered = true;
    }
  }
  EXPECT_TRUE(seen_.Calls().empty());
}

// A write sent as a notification runs on the read loop: it is refused at
// once instead of waiting for an answer that loop would have to read.
TEST_F(WorkspaceHandlersTest, WriteNotificationIsRefusedWithoutAsking) {
  Dial();
  engine_.Cmd(R"({"cmd":"notify","method":"fs/write","params":)" + base::Encode(AskingWrite()).value() + "}");
  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.status, "denied");
  EXPECT_EQ(event.error_message, "permission request failed");
  EXPECT_TRUE(seen_.Calls().empty());
}

TEST_F(WorkspaceHandlersTest, OnlyAnAskingRequestWithoutLeaseAsks) {
  Dial();
  struct Case {
    const char* mode;
    bool with_lease;
    bool asks;
  };
  const Case cases[] = {
      {"ask", true, false}, {"ASK", false, false}, {"", false, false}, {" ask ", false, true}, {"ask", false, true},
  };
  files_->write_answer.file.result.ok = true;
  for (const Case& c : cases) {
    runnerproto::FSWriteRequest req = AskingWrite();
    req.permission_mode = c.mode;
    CapabilityLease carried;
    carried.lease_id = "lease-carried";  // checked by the service, not here
    if (c.with_lease) req.request.lease = carried;
    auto pending = std::async(std::launch::async, [&] { return FsWrite(*client_, base::Context::Background(), req); });
    base::JsonValue first = NextWatched();
    if (c.asks) {
      EXPECT_EQ(EngineEmulator::Str(first, "method"), "permission/request") << c.mode;
      Reply(first, kReject);
      first = NextWatched();
    }
    EXPECT_EQ(EngineEmulator::Str(first, "method"), "audit/event") << c.mode;
    auto resp = pending.get();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->file.result.ok, !c.asks) << c.mode;
    if (c.with_lease) {
      EXPECT_EQ(seen_.Lease()->lease_id, "lease-carried");
    }
  }
}

TEST_F(WorkspaceHandlersTest, NotificationNeverWaitsForAnAnswer) {
  Dial();
  auto resp = FsWrite(*client_, WithNotificationContext(base::Context::Background()), AskingWrite());
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->file.result.error, "permission request failed");
  EXPECT_EQ(resp->file.result.error_code, "capability_denied");
  EXPECT_EQ(Params<AuditEvent>(Expect("audit/event")).status, "denied");
}

TEST_F(WorkspaceHandlersTest, AuditIDFollowsTheScope) {
  Dial();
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
    auto resp = FsWrite(*client_, base::Context::Background(), req);
    ASSERT_TRUE(resp) << c.name;
    if (std::string(c.response_id).empty()) {
      EXPECT_EQ(resp->file.result.audit_id, "") << c.name;
      MarkerWrite();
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
  Dial();
  commands_->answer.result.ok = true;
  commands_->answer.exit_code = 2;
  commands_->answer.cwd = "sub";
  runnerproto::CommandRunRequest req;
  req.scope = CompleteScope();
  req.command = "make test";
  req.purpose = "verify";
  auto resp = CommandRun(*client_, base::Context::Background(), req);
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
  Dial();
  commands_->answer.result.ok = true;
  commands_->answer.result.audit_id = "audit_engine";
  runnerproto::CommandRunRequest req;
  req.scope = CompleteScope();
  req.command = " ls ";
  req.cwd = "sub";
  req.audit_mode = "engine";
  auto ran = CommandRun(*client_, base::Context::Background(), req);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->result.audit_id, "audit_engine");

  req.permission_mode = "ask";
  auto pending = std::async(std::launch::async, [&] { return CommandRun(*client_, base::Context::Background(), req); });
  base::JsonValue ask = Expect("permission/request");
  auto payload = Params<runnerproto::PermissionRequestPayload>(ask);
  EXPECT_EQ(payload.description, "ls");
  EXPECT_EQ(payload.operation->command, " ls ");
  EXPECT_EQ(payload.operation->cwd, "sub");
  Reply(ask, kReject);
  auto refused = pending.get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result.error, "permission denied");
  EXPECT_EQ(refused->command, " ls ");
  EXPECT_EQ(refused->cwd, "sub");
  EXPECT_EQ(refused->result.audit_id, "");
  MarkerWrite();
}

TEST_F(WorkspaceHandlersTest, MaterializeFailuresAreLoggedAfterTheirAudit) {
  Dial();
  runnerproto::ProjectMaterializeRequest req;
  req.scope = CompleteScope();
  req.source.kind = "existing_path";
  req.source.existing_path = "/src/app";
  req.permission_mode = "ask";
  auto pending =
      std::async(std::launch::async, [&] { return ProjectMaterialize(*client_, base::Context::Background(), req); });
  base::JsonValue ask = Expect("permission/request");
  EXPECT_EQ(Params<runnerproto::PermissionRequestPayload>(ask).description, "/src/app");
  Reply(ask, kReject);
  auto refused = pending.get();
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
  auto failed = ProjectMaterialize(*client_, base::Context::Background(), req);
  ASSERT_TRUE(failed);
  event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.path, "/work/app2");
  EXPECT_EQ(event.details["workdir"], "/work/app2");
  EXPECT_EQ(event.details["target"], "/work/app");
  EXPECT_EQ(Params<runnerproto::RunnerOperationalLog>(Expect("runner/log")).failure_code, "clone_failed");

  projects_->fail = "disk gone";
  auto broken = ProjectMaterialize(*client_, base::Context::Background(), req);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "disk gone");
  EXPECT_EQ(Params<runnerproto::RunnerOperationalLog>(Expect("runner/log")).failure_code,
            "project_materialization_failed");
}

TEST_F(WorkspaceHandlersTest, SkillInstallAsksWithItsInstallReference) {
  Dial();
  runnerproto::SkillInstallRequest req;
  req.scope = CompleteScope();
  req.source = "owner/repo";
  req.skill_id = "pdf";
  req.permission_mode = "ask";
  auto pending = std::async(std::launch::async, [&] { return SkillInstall(*client_, base::Context::Background(), req); });
  base::JsonValue ask = Expect("permission/request");
  auto payload = Params<runnerproto::PermissionRequestPayload>(ask);
  EXPECT_EQ(payload.tool_name, "skill.write");
  EXPECT_EQ(payload.description, "owner/repo@pdf");
  EXPECT_EQ(payload.operation->command, "skills add owner/repo@pdf");
  EXPECT_EQ(payload.operation->cwd, ".");
  Reply(ask, kReject);
  ASSERT_TRUE(pending.get());
  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "skill_install");
  EXPECT_EQ(event.details,
            (std::map<std::string, std::string>{{"error_code", "capability_denied"}, {"global", "false"},
                                                {"install_ref", "owner/repo@pdf"}, {"skill_id", "pdf"},
                                                {"source", "owner/repo"}}));
}

TEST_F(WorkspaceHandlersTest, GrantForAnotherCapabilityIsRefused) {
  Dial();
  runnerproto::GitStageRequest req;
  req.scope = CompleteScope();
  req.paths = std::vector<std::string>{"a.txt", "b.txt"};
  req.stage = true;
  req.permission_mode = "ask";
  auto pending = std::async(std::launch::async, [&] { return GitStage(*client_, base::Context::Background(), req); });
  base::JsonValue ask = Expect("permission/request");
  EXPECT_EQ(Params<runnerproto::PermissionRequestPayload>(ask).description, "a.txt\nb.txt");
  Reply(ask, Grant(LeaseFor("fs.write", CompleteScope())));
  auto resp = pending.get();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status.result.error, "permission response lease does not grant operation");
  EXPECT_TRUE(seen_.Calls().empty());
  AuditEvent event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "git_stage");
  EXPECT_EQ(event.details["paths"], "a.txt\nb.txt");
  EXPECT_EQ(event.details["stage"], "true");
}

TEST_F(WorkspaceHandlersTest, TerminalsAndWatchesSendTheirMessages) {
  Dial();
  runnerproto::TerminalOpenRequest open;
  open.scope = CompleteScope();
  open.terminal_id = "t1";
  open.cwd = "sub";
  auto opened = TerminalOpen(*client_, base::Context::Background(), open);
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
  ASSERT_TRUE(TerminalClose(*client_, base::Context::Background(), close));
  event = Params<AuditEvent>(Expect("audit/event"));
  EXPECT_EQ(event.op, "terminal_close");
  EXPECT_EQ(event.details,
            (std::map<std::string, std::string>{{"closed", "true"}, {"kill", "true"}, {"terminal_id", "t1"}}));

  runnerproto::TerminalInput input;
  input.terminal_id = "t1";
  EXPECT_TRUE(CallRow(*client_, "terminal/input", base::Encode(input).value()));
  EXPECT_THAT(seen_.Calls(), ElementsAre("terminal.open", "terminal.input t1"));

  runnerproto::WatchStartRequest watch;
  watch.watch_id = "w1";
  auto started = WatchStart(*client_, base::Context::Background(), watch);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->started);
  EXPECT_EQ(Params<runnerproto::WorkspaceChanged>(Expect("workspace/changed")).watch_id, "w1");
}

TEST_F(WorkspaceHandlersTest, ServiceErrorsPassUnchangedWithoutAudit) {
  Dial();
  auto read = CallRow(*client_, "fs/read");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "read failed");
  runnerproto::SkillInstallRequest skill;
  skill.scope = CompleteScope();
  auto installed = SkillInstall(*client_, base::Context::Background(), skill);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Text(), "unused");
  MarkerWrite();
}

TEST_F(WorkspaceHandlersTest, RecoveryStatusNeedsTheRecoveryService) {
  Dial(std::vector<DialOption>{WithProjectService(std::make_shared<FakeProjects>(&seen_))});
  runnerproto::ProjectMaterializationStatusRequest req;
  req.operation_id = "op-1";
  auto plain = ProjectMaterializationStatus(*client_, base::Context::Background(), req);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "runner client: project service is not configured");
}

TEST_F(WorkspaceHandlersTest, RecoveryStatusIsForwarded) {
  Dial(std::vector<DialOption>{WithProjectService(std::make_shared<FakeRecoverableProjects>(&seen_))});
  runnerproto::ProjectMaterializationStatusRequest req;
  req.operation_id = "op-1";
  auto status = ProjectMaterializationStatus(*client_, base::Context::Background(), req);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->found);
  EXPECT_EQ(status->operation_id, "op-1");
}

TEST_F(WorkspaceHandlersTest, MissingServicesAnswerTheirErrors) {
  Dial(std::vector<DialOption>{});
  const base::Context ctx = base::Context::Background();
  Client& c = *client_;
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
      {[&] { return status(CallRow(c, "fs/stat")); }, "runner client: file service is not configured"},
      {[&] { return status(FsWrite(c, ctx, write)); }, "runner client: file service is not configured"},
      {[&] { return status(CallRow(c, "git/status")); }, "runner client: git service is not configured"},
      {[&] { return status(GitStage(c, ctx, {})); }, "runner client: git service is not configured"},
      {[&] { return status(CommandRun(c, ctx, run)); }, "runner client: command service is not configured"},
      {[&] { return status(CallRow(c, "environment/capabilities")); }, "runner client: project service is not configured"},
      {[&] { return status(CallRow(c, "project/probe")); }, "runner client: project service is not configured"},
      {[&] { return status(ProjectMaterializationStatus(c, ctx, {})); },
       "runner client: project service is not configured"},
      {[&] { return status(CallRow(c, "skill/list")); }, "runner client: skill service is not configured"},
      {[&] { return status(TerminalOpen(c, ctx, {})); }, "runner client: terminal service is not configured"},
      {[&] { return status(CallRow(c, "terminal/resize")); }, "runner client: terminal service is not configured"},
      {[&] { return status(CallRow(c, "watch/stop")); }, "runner client: watch service is not configured"},
      {[&] { return status(ProjectMaterialize(c, ctx, {})); }, "runner client: project service is not configured"},
  };
  for (const Case& k : cases) {
    base::Status st = k.call();
    ASSERT_FALSE(st) << k.error;
    EXPECT_EQ(st.error().Text(), k.error);
  }
  // Nothing was asked or audited; only the materialisation logged.
  EXPECT_EQ(Params<runnerproto::RunnerOperationalLog>(Expect("runner/log")).failure_code,
            "project_materialization_failed");
}

}  // namespace
}  // namespace kelvara::runner
