// The handlers of the engine's workspace requests (files, git reads and
// staging, commands, projects, skills, terminals, watches). Each one takes
// the request already decoded by its row and answers through its service
// in the environment the row builds from the Client; the six operations that change the machine may
// first ask the engine for a capability lease, and seven report their
// outcome as turn-scoped audit events. The requests a service answers
// unchanged (reads, lists, terminal input) are rows only.
//
// Contract shared by every handler:
// - a missing service fails with its "runner client: ... is not configured"
//   error before anything else happens (no permission asked, no audit);
// - a service error is returned unchanged, with no audit event;
// - a refused permission is an ordinary response whose OperationResult has
//   `ok` false; it is never returned as an error;
// - a failed audit or log send never changes the answer.
// All handlers are safe to call concurrently.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "runner/callback_port.h"
#include "runner/operation_audit.h"
#include "runnerproto/command_messages.h"
#include "runnerproto/environment_messages.h"
#include "runnerproto/fs_messages.h"
#include "runnerproto/git_messages.h"
#include "runnerproto/git_mutation_messages.h"
#include "runnerproto/project_messages.h"
#include "runnerproto/skill_messages.h"
#include "runnerproto/terminal_messages.h"
#include "runnerproto/watch_messages.h"
#include "runnerservices/services.h"

namespace kelvara::runner {

class Client;

// What the workspace handlers work with: their services (a null one is not
// configured), the port that asks the engine for permission, and the send
// of a message naming a turn ("" for none; a failed send is dropped).
struct WorkspaceEnv {
  std::shared_ptr<runnerservices::FileService> files{};
  std::shared_ptr<runnerservices::GitService> git{};
  std::shared_ptr<runnerservices::CommandService> commands{};
  std::shared_ptr<runnerservices::ProjectService> projects{};
  std::shared_ptr<runnerservices::SkillService> skills{};
  std::shared_ptr<runnerservices::TerminalService> terminals{};
  std::shared_ptr<runnerservices::WatchService> watches{};
  CallbackPort& callbacks;
  MessageSink emit;
};

// The environment of `client`'s services, callback port and emission; it
// must not outlive the Client.
WorkspaceEnv WorkspaceEnvOf(Client& client);

// ---- projects ----
// Permission "project.materialize", audit "project_materialize", and a
// "runner/log" record for every failure (service missing, refusal, service
// error, answer with `ok` false).
base::Result<runnerproto::ProjectMaterializeResponse> ProjectMaterialize(
    const WorkspaceEnv& env, const base::Context& ctx, const runnerproto::ProjectMaterializeRequest& req);
// A project service without the recovery operation counts as not
// configured.
base::Result<runnerproto::ProjectMaterializationStatusResponse> ProjectMaterializationStatus(
    const WorkspaceEnv& env, const base::Context& ctx, const runnerproto::ProjectMaterializationStatusRequest& req);

// ---- files ----
// Permission "fs.write", audit "file_write".
base::Result<runnerproto::FSWriteResponse> FsWrite(const WorkspaceEnv& env, const base::Context& ctx,
                                                   const runnerproto::FSWriteRequest& req);

// ---- git reads and staging ----
// Permission "git.write", audit "git_stage".
base::Result<runnerproto::GitStageResponse> GitStage(const WorkspaceEnv& env, const base::Context& ctx,
                                                     const runnerproto::GitStageRequest& req);

// ---- commands ----
// Permission "command.run", audit "command_exec" unless `audit_mode` is
// "engine".
base::Result<runnerproto::CommandRunResponse> CommandRun(const WorkspaceEnv& env, const base::Context& ctx,
                                                         const runnerproto::CommandRunRequest& req);

// ---- skills ----
// Permission "skill.write", audit "skill_install".
base::Result<runnerproto::SkillInstallResponse> SkillInstall(const WorkspaceEnv& env, const base::Context& ctx,
                                                             const runnerproto::SkillInstallRequest& req);

// ---- terminals ----
// Permission "terminal.open", audit "terminal_open". The terminal's output
// and exit messages go to the engine for the life of the terminal.
base::Result<runnerproto::TerminalOpenResponse> TerminalOpen(const WorkspaceEnv& env, const base::Context& ctx,
                                                             const runnerproto::TerminalOpenRequest& req);
// No permission step; audit "terminal_close".
base::Result<runnerproto::TerminalCloseResponse> TerminalClose(const WorkspaceEnv& env, const base::Context& ctx,
                                                               const runnerproto::TerminalCloseRequest& req);

// ---- watches ----
// Change messages go to the engine as "workspace/changed".
base::Result<runnerproto::WatchStartResponse> WatchStart(const WorkspaceEnv& env, const base::Context& ctx,
                                                         const runnerproto::WatchStartRequest& req);

}  // namespace kelvara::runner
