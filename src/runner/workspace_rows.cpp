// The rows of the workspace requests: the handlers of workspace_handlers.h
// and the requests their services answer unchanged.
#include "runner/client.h"
#include "runner/method_table.h"
#include "runner/workspace_handlers.h"

namespace kelvara::runner {

WorkspaceEnv WorkspaceEnvOf(Client& client) {
  return WorkspaceEnv{
      .files = client.file_service(),
      .git = client.git_service(),
      .commands = client.command_service(),
      .projects = client.project_service(),
      .skills = client.skill_service(),
      .terminals = client.terminal_service(),
      .watches = client.watch_service(),
      .callbacks = client.Callbacks(),
      .emit = [&client](const Message& message, std::string_view turn_id) { client.EmitMessage(message, turn_id); },
  };
}

// ---- the rows ----

namespace {

namespace rp = runnerproto;

constexpr MethodForm kReq = MethodForm::kRequest;
constexpr MethodForm kNote = MethodForm::kNotification;
constexpr ParamsDecoding kPlain = ParamsDecoding::kPlain;
constexpr WorkClass kRuntime = WorkClass::kRuntime;
constexpr WorkClass kControl = WorkClass::kControl;

template <typename Req, auto Handler>
auto InEnv(const MethodCall& call, const Req& req) {
  return Handler(WorkspaceEnvOf(call.client), call.ctx, req);
}
// The row of a handler of workspace_handlers.h.
template <typename Req, auto Handler>
constexpr MethodHandler kEnv = &Decoded<Req, &InEnv<Req, Handler>>;

template <auto Op>
constexpr MethodHandler kFiles = &PassThrough<&Client::file_service, Op, ErrFileServiceNotConfigured>;
template <auto Op>
constexpr MethodHandler kGit = &PassThrough<&Client::git_service, Op, ErrGitServiceNotConfigured>;
template <auto Op>
constexpr MethodHandler kProjects = &PassThrough<&Client::project_service, Op, ErrProjectServiceNotConfigured>;
template <auto Op>
constexpr MethodHandler kSkills = &PassThrough<&Client::skill_service, Op, ErrSkillServiceNotConfigured>;
template <auto Op>
constexpr MethodHandler kTerminals = &PassThrough<&Client::terminal_service, Op, ErrTerminalServiceNotConfigured>;
template <auto Op>
constexpr MethodHandler kWatches = &PassThrough<&Client::watch_service, Op, ErrWatchServiceNotConfigured>;

constexpr MethodRow kRows[] = {
    {"environment/capabilities", kReq, kPlain, kRuntime, kProjects<&ProjectService::EnvironmentCapabilities>},
    {"project/probe", kReq, kPlain, kRuntime, kProjects<&ProjectService::Probe>},
    {"project/materialize", kReq, kPlain, kRuntime, kEnv<rp::ProjectMaterializeRequest, &ProjectMaterialize>},
    {"project/materialization/status", kReq, kPlain, kRuntime,
     kEnv<rp::ProjectMaterializationStatusRequest, &ProjectMaterializationStatus>},
    {"fs/stat", kReq, kPlain, kRuntime, kFiles<&FileService::Stat>},
    {"fs/list", kReq, kPlain, kRuntime, kFiles<&FileService::List>},
    {"fs/read", kReq, kPlain, kRuntime, kFiles<&FileService::Read>},
    {"fs/raw/read", kReq, kPlain, kRuntime, kFiles<&FileService::RawRead>},
    {"fs/write", kReq, kPlain, kRuntime, kEnv<rp::FSWriteRequest, &FsWrite>},
    {"fs/search", kReq, kPlain, kRuntime, kFiles<&FileService::Search>},
    {"git/status", kReq, kPlain, kRuntime, kGit<&GitService::Status>},
    {"git/history", kReq, kPlain, kRuntime, kGit<&GitService::History>},
    {"git/commit-files", kReq, kPlain, kRuntime, kGit<&GitService::CommitFiles>},
    {"git/diffs", kReq, kPlain, kRuntime, kGit<&GitService::Diffs>},
    {"git/stage", kReq, kPlain, kRuntime, kEnv<rp::GitStageRequest, &GitStage>},
    {"command/run", kReq, kPlain, kRuntime, kEnv<rp::CommandRunRequest, &CommandRun>},
    {"skill/list", kReq, kPlain, kRuntime, kSkills<&SkillService::List>},
    {"skill/resolve", kReq, kPlain, kRuntime, kSkills<&SkillService::Resolve>},
    {"skill/install", kReq, kPlain, kRuntime, kEnv<rp::SkillInstallRequest, &SkillInstall>},
    {"terminal/open", kReq, kPlain, kRuntime, kEnv<rp::TerminalOpenRequest, &TerminalOpen>},
    {"terminal/close", kReq, kPlain, kControl, kEnv<rp::TerminalCloseRequest, &TerminalClose>},
    {"terminal/input", kNote, kPlain, kControl, kTerminals<&TerminalService::Input>},
    {"terminal/resize", kNote, kPlain, kControl, kTerminals<&TerminalService::Resize>},
    {"watch/start", kReq, kPlain, kRuntime, kEnv<rp::WatchStartRequest, &WatchStart>},
    {"watch/stop", kReq, kPlain, kControl, kWatches<&WatchService::Stop>},
};

}  // namespace

std::span<const MethodRow> WorkspaceRows() { return kRows; }

}  // namespace kelvara::runner
