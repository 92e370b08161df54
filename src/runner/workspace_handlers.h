// The handlers of the engine's workspace requests (files, git reads and
// staging, commands, projects, skills, terminals, watches). Each one takes
// the request already decoded by the router and answers through the
// service the Client holds for it; the six operations that change the
// machine may first ask the engine for a capability lease, and seven report
// their outcome as turn-scoped audit events.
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

#include "base/context.h"
#include "base/error.h"
#include "runnerproto/command_messages.h"
#include "runnerproto/environment_messages.h"
#include "runnerproto/fs_messages.h"
#include "runnerproto/git_messages.h"
#include "runnerproto/git_mutation_messages.h"
#include "runnerproto/project_messages.h"
#include "runnerproto/skill_messages.h"
#include "runnerproto/terminal_messages.h"
#include "runnerproto/watch_messages.h"

namespace kelvara::runner {

class Client;

// ---- projects ----
base::Result<runnerproto::EnvironmentCapabilitiesResponse> EnvironmentCapabilities(
    Client& client, const base::Context& ctx, const runnerproto::EnvironmentCapabilitiesRequest& req);
base::Result<runnerproto::ProjectProbeResponse> ProjectProbe(Client& client, const base::Context& ctx,
                                                             const runnerproto::ProjectProbeRequest& req);
// Permission "project.materialize", audit "project_materialize", and a
// "runner/log" record for every failure (service missing, refusal, service
// error, answer with `ok` false).
base::Result<runnerproto::ProjectMaterializeResponse> ProjectMaterialize(
    Client& client, const base::Context& ctx, const runnerproto::ProjectMaterializeRequest& req);
// A project service without the recovery operation counts as not
// configured.
base::Result<runnerproto::ProjectMaterializationStatusResponse> ProjectMaterializationStatus(
    Client& client, const base::Context& ctx, const runnerproto::ProjectMaterializationStatusRequest& req);

// ---- files ----
base::Result<runnerproto::FSStatResponse> FsStat(Client& client, const base::Context& ctx,
                                                 const runnerproto::FSStatRequest& req);
base::Result<runnerproto::FSListResponse> FsList(Client& client, const base::Context& ctx,
                                                 const runnerproto::FSListRequest& req);
base::Result<runnerproto::FSReadResponse> FsRead(Client& client, const base::Context& ctx,
                                                 const runnerproto::FSReadRequest& req);
base::Result<runnerproto::FSRawReadResponse> FsRawRead(Client& client, const base::Context& ctx,
                                                       const runnerproto::FSRawReadRequest& req);
// Permission "fs.write", audit "file_write".
base::Result<runnerproto::FSWriteResponse> FsWrite(Client& client, const base::Context& ctx,
                                                   const runnerproto::FSWriteRequest& req);
base::Result<runnerproto::FSSearchResponse> FsSearch(Client& client, const base::Context& ctx,
                                                     const runnerproto::FSSearchRequest& req);

// ---- git reads and staging ----
base::Result<runnerproto::GitStatusResponse> GitStatus(Client& client, const base::Context& ctx,
                                                       const runnerproto::GitStatusRequest& req);
base::Result<runnerproto::GitHistoryResponse> GitHistory(Client& client, const base::Context& ctx,
                                                         const runnerproto::GitHistoryRequest& req);
base::Result<runnerproto::GitCommitFilesResponse> GitCommitFiles(Client& client, const base::Context& ctx,
                                                                 const runnerproto::GitCommitFilesRequest& req);
base::Result<runnerproto::GitDiffsResponse> GitDiffs(Client& client, const base::Context& ctx,
                                                     const runnerproto::GitDiffsRequest& req);
// Permission "git.write", audit "git_stage".
base::Result<runnerproto::GitStageResponse> GitStage(Client& client, const base::Context& ctx,
                                                     const runnerproto::GitStageRequest& req);

// ---- commands ----
// Permission "command.run", audit "command_exec" unless `audit_mode` is
// "engine".
base::Result<runnerproto::CommandRunResponse> CommandRun(Client& client, const base::Context& ctx,
                                                         const runnerproto::CommandRunRequest& req);

// ---- skills ----
base::Result<runnerproto::SkillListResponse> SkillList(Client& client, const base::Context& ctx,
                                                       const runnerproto::SkillListRequest& req);
base::Result<runnerproto::SkillResolveResponse> SkillResolve(Client& client, const base::Context& ctx,
                                                             const runnerproto::SkillResolveRequest& req);
// Permission "skill.write", audit "skill_install".
base::Result<runnerproto::SkillInstallResponse> SkillInstall(Client& client, const base::Context& ctx,
                                                             const runnerproto::SkillInstallRequest& req);

// ---- terminals ----
// Permission "terminal.open", audit "terminal_open". The terminal's output
// and exit messages go to the engine for the life of the terminal.
base::Result<runnerproto::TerminalOpenResponse> TerminalOpen(Client& client, const base::Context& ctx,
                                                             const runnerproto::TerminalOpenRequest& req);
// No permission step; audit "terminal_close".
base::Result<runnerproto::TerminalCloseResponse> TerminalClose(Client& client, const base::Context& ctx,
                                                               const runnerproto::TerminalCloseRequest& req);
base::Status TerminalInput(Client& client, const base::Context& ctx, const runnerproto::TerminalInput& req);
base::Status TerminalResize(Client& client, const base::Context& ctx, const runnerproto::TerminalResize& req);

// ---- watches ----
// Change messages go to the engine as "workspace/changed".
base::Result<runnerproto::WatchStartResponse> WatchStart(Client& client, const base::Context& ctx,
                                                         const runnerproto::WatchStartRequest& req);
base::Result<runnerproto::WatchStopResponse> WatchStop(Client& client, const base::Context& ctx,
                                                       const runnerproto::WatchStopRequest& req);

}  // namespace kelvara::runner
