// The rows of the workspace requests: the handlers of workspace_handlers.h
// and the requests their services answer unchanged. Projects, files and
// git here; the rest in workspace_tool_rows.cpp.
#include "runner/workspace_rows.h"

#include <vector>

namespace kelvara::runner {

// Gathers the client's services, callbacks and an emitter into one value, which InEnv builds
// afresh for each call of a kEnv row. The emit lambda captures the client by reference, so neither
// the result nor a copy of emit may be used after the client is gone.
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

namespace workspace_rows {
namespace {

// A request that one service method answers goes straight to it: "fs/read" calls
// FileService::Read, with ErrFileServiceNotConfigured as that row's error. A kEnv row such as
// "fs/write" is decoded to its request type first and handed to a handler together with the whole
// WorkspaceEnv.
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
};

}  // namespace
}  // namespace workspace_rows

// The span points into a function-local static, built once on the first call even when threads
// race, and valid until static destruction.
std::span<const MethodRow> WorkspaceRows() {
  static const std::vector<MethodRow> rows = [] {
    std::vector<MethodRow> all(std::begin(workspace_rows::kRows), std::end(workspace_rows::kRows));
    std::span<const MethodRow> tools = workspace_rows::ToolRows();
    // Appending keeps the tool rows behind these: 15 rows here and 10 there make 25.
    all.insert(all.end(), tools.begin(), tools.end());
    return all;
  }();
  return rows;
}

}  // namespace kelvara::runner
