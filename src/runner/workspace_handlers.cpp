/*
 * Puts a permission step, a service call and an audit record around decoded workspace requests. An
 * operation that needs permission copies its request so that ObtainLease can fill in a granted
 * lease, and the service then receives that copy. A refusal skips the service and builds the
 * response from request values; otherwise the response is the service's own, with its audit id
 * replaced by the one the emission returns. Command runs audited by the engine keep their result
 * as it is. No state is held here between calls: what outlives a handler is the emitter given to
 * terminals and watches, which owns a copy of the message sink.
 */
#include "runner/workspace_handlers.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "base/unicode.h"
#include "runner/client_services.h"
#include "runner/operation_audit.h"
#include "runner/operation_permission.h"
#include "runner/operational_log.h"
#include "runnerproto/audit_event.h"
#include "runnerproto/capability_lease.h"

namespace kelvara::runner {
namespace {

using runnerproto::AuditEvent;
using runnerproto::OperationResult;

// Asks the engine for a lease when the request carries none and asks for
// one; on a grant the lease is placed into `lease`. Returns the refusal,
// or nullopt when the request may go on to its service.
std::optional<OperationResult> ObtainLease(const WorkspaceEnv& env, const base::Context& ctx,
                                           std::optional<runnerproto::CapabilityLease>& lease,
                                           std::string_view permission_mode, OperationPermissionRequest op) {
  // A lease already on the request is kept and the engine is not asked again. With a mode that
  // does not ask, the request goes on without a lease, so nullopt means "continue", not "granted".
  if (lease || !PermissionModeAsks(permission_mode)) return std::nullopt;
  OperationPermissionOutcome outcome = RequestOperationPermission(env.callbacks, ctx, op);
  // Returning here leaves `lease` as it was, so a refused request never looks as if it held a
  // grant.
  if (!outcome.result.ok) return std::move(outcome.result);
  // `lease` refers to the field in the caller's copy of the request, which is how the grant
  // reaches the service.
  lease = std::move(outcome.lease);
  return std::nullopt;
}

// The returned mutator owns its details, so it can be built from temporaries and stored. Its
// captured map is const, so one mutator may serve several events, as GitStage relies on.
AuditEventMutator AddDetails(AuditDetails details) {
  return [details = std::move(details)](AuditEvent& event) { MergeAuditDetails(event.details, details); };
}

// Puts a newline between items and none at the end: "a" and "b" give "a\nb". A missing list and an
// empty list both give an empty string.
std::string JoinLines(const std::optional<std::vector<std::string>>& items) {
  std::string out;
  if (!items) return out;
  for (size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out += '\n';
    out += (*items)[i];
  }
  return out;
}

// Terminal output and workspace changes name no turn; a failed send is
// dropped by the emitter, so the service never sees it.
EmitFunc UnscopedEmitter(const WorkspaceEnv& env) {
  // Captures a copy of the sink rather than a reference to `env`, because a service may go on
  // calling the emitter after the handler has returned and `env` is gone.
  return [emit = env.emit](const Message& message) {
    emit(message, "");
    return base::Ok();
  };
}

// An empty failure code is logged as the default "project_materialization_failed"; callers pass it
// when they have no OperationResult to take a code from.
void SendMaterializationFailureLog(const WorkspaceEnv& env, std::string_view failure_code) {
  env.emit(Message(ProjectMaterializationOperationalLog(failure_code, base::Time::Now())), "");
}

}  // namespace

// ---- projects ----

base::Result<runnerproto::ProjectMaterializeResponse> ProjectMaterialize(
    const WorkspaceEnv& env, const base::Context& ctx, const runnerproto::ProjectMaterializeRequest& req) {
  // Borrows the shared_ptr inside `env`, so `env` has to stay alive and unchanged until the call
  // ends.
  const auto& service = env.projects;
  if (!service) {
    SendMaterializationFailureLog(env, "");
    return base::Unexpected(ErrProjectServiceNotConfigured());
  }
  // Only this copy receives the lease. `req` stays as it arrived, and the audit values below are
  // read from it.
  runnerproto::ProjectMaterializeRequest call = req;
  // Kept apart from the workdir the service reports, so that the event can show both what was
  // asked for and what was used.
  const std::string target = req.target.workdir;
  const std::string source_kind = req.source.kind;
  std::optional<OperationResult> refusal =
      ObtainLease(env, ctx, call.lease, req.permission_mode,
                  {.scope = req.scope,
                   .capability = std::string(runnerproto::kCapabilityProjectMaterialize),
                   .title = "Materialize project",
                   .description = FirstAuditValue({req.target.workdir, req.source.existing_path}),
                   .command = "",
                   .working_dir = ""});
  if (refusal) {
    runnerproto::ProjectMaterializeResponse resp;
    resp.result = *refusal;
    // The service has not run, so there is no resulting workdir to name. With an empty target and
    // an existing path of "/src/app", the event's path is "/src/app".
    const std::string path = FirstAuditValue({req.target.workdir, req.source.existing_path});
    // The lambda captures by reference, so it must run before this call returns. The id that comes
    // back ties the response to the event sent.
    resp.result.audit_id = EmitTurnScopedControlAudit(
        env.emit, runnerproto::kAuditOpProjectMaterialize,
        [&](AuditEvent& event) {
          event.path = path;
          // An empty target does not show up as a key in the event; a refusal for such a request
          // carries just its source kind and the error code.
          MergeAuditDetails(event.details, {{"source_kind", source_kind}, {"target", target}});
        },
        req.scope, *refusal);
    // Sent after the audit event, an order the tests check. The code is the refusal's own, for
    // example "capability_denied".
    SendMaterializationFailureLog(env, refusal->error_code);
    return resp;
  }
  base::Result<runnerproto::ProjectMaterializeResponse> answered = service->Materialize(ctx, call);
  // A service error carries no OperationResult, so there is nothing to audit and no code to log;
  // only the record with the default code goes out.
  if (!answered) {
    SendMaterializationFailureLog(env, "");
    return answered;
  }
  runnerproto::ProjectMaterializeResponse resp = std::move(*answered);
  // The directory the service reports wins over the requested one: with "/work/app" asked for and
  // "/work/app2" answered, the path is "/work/app2" while the "target" detail stays "/work/app".
  const std::string path = FirstAuditValue({resp.workdir, req.target.workdir, req.source.existing_path});
  const std::string workdir = resp.workdir;
  // Runs before `ok` is looked at, so an answer that failed gets its audit event as well as the
  // log record below.
  resp.result.audit_id = EmitTurnScopedControlAudit(
      env.emit, runnerproto::kAuditOpProjectMaterialize,
      [&](AuditEvent& event) {
        event.path = path;
        MergeAuditDetails(event.details, {{"source_kind", source_kind}, {"target", target}, {"workdir", workdir}});
      },
      req.scope, resp.result);
  // Covers just the answers with `ok` false. Service errors were logged and returned earlier, so a
  // failure is logged once.
  if (!resp.result.ok) SendMaterializationFailureLog(env, resp.result.error_code);
  return resp;
}

base::Result<runnerproto::ProjectMaterializationStatusResponse> ProjectMaterializationStatus(
    const WorkspaceEnv& env, const base::Context& ctx, const runnerproto::ProjectMaterializationStatusRequest& req) {
  // A dynamic_cast of a null pointer gives null, so a missing service and one without the recovery
  // interface end in the same error. Unlike ProjectMaterialize, this path writes no log record.
  auto* recovery = dynamic_cast<ProjectMaterializationRecoveryService*>(env.projects.get());
  if (recovery == nullptr) return base::Unexpected(ErrProjectServiceNotConfigured());
  return recovery->MaterializationStatus(ctx, req);
}

// ---- files ----

base::Result<runnerproto::FSWriteResponse> FsWrite(const WorkspaceEnv& env, const base::Context& ctx,
                                                   const runnerproto::FSWriteRequest& req) {
  const auto& service = env.files;
  if (!service) return base::Unexpected(ErrFileServiceNotConfigured());
  runnerproto::FSWriteRequest call = req;
  // The lease, scope and path sit in the nested `request`, while the permission mode is on the
  // outer message.
  std::optional<OperationResult> refusal =
      ObtainLease(env, ctx, call.request.lease, req.permission_mode,
                  {.scope = req.request.scope,
                   .capability = std::string(runnerproto::kCapabilityFSWrite),
                   .title = "Write file",
                   .description = req.request.path,
                   .command = "",
                   .working_dir = ""});
  if (refusal) {
    runnerproto::FSWriteResponse resp;
    resp.file.result = *refusal;
    // The service has filled in nothing, so the requested path is copied over to let the caller
    // see which write was refused.
    resp.file.path = req.request.path;
    const std::string path = req.request.path;
    resp.file.result.audit_id = EmitTurnScopedControlAudit(
        env.emit, runnerproto::kAuditOpFileWrite, [&](AuditEvent& event) { event.path = path; }, req.request.scope,
        *refusal);
    return resp;
  }
  // The macro returns the service's error from the handler at once, which is why no audit event
  // follows a failed call.
  KV_ASSIGN_OR_RETURN(runnerproto::FSWriteResponse resp, service->Write(ctx, call));
  // Prefers the path the service reports and falls back to the requested one when that is empty.
  const std::string path = FirstAuditValue({resp.file.path, req.request.path});
  resp.file.result.audit_id = EmitTurnScopedControlAudit(
      env.emit, runnerproto::kAuditOpFileWrite, [&](AuditEvent& event) { event.path = path; }, req.request.scope,
      resp.file.result);
  return resp;
}

// ---- git reads and staging ----

base::Result<runnerproto::GitStageResponse> GitStage(const WorkspaceEnv& env, const base::Context& ctx,
                                                     const runnerproto::GitStageRequest& req) {
  const auto& service = env.git;
  if (!service) return base::Unexpected(ErrGitServiceNotConfigured());
  // Joined once and used both as the permission description and as the audit detail, so the engine
  // is asked about the same text that is later recorded.
  const std::string paths = JoinLines(req.paths);
  // Depends on the request alone, so it can be built before the outcome is known and shared by the
  // refused and the completed path.
  const AuditEventMutator details = AddDetails({{"paths", paths}, {"stage", AuditBool(req.stage)}});
  runnerproto::GitStageRequest call = req;
  std::optional<OperationResult> refusal =
      ObtainLease(env, ctx, call.lease, req.permission_mode,
                  {.scope = req.scope,
                   .capability = std::string(runnerproto::kCapabilityGitWrite),
                   .title = "Stage git changes",
                   .description = paths,
                   .command = "",
                   .working_dir = ""});
  if (refusal) {
    runnerproto::GitStageResponse resp;
    resp.status.result = *refusal;
    resp.status.result.audit_id =
        EmitTurnScopedControlAudit(env.emit, runnerproto::kAuditOpGitStage, details, req.scope, *refusal);
    return resp;
  }
  KV_ASSIGN_OR_RETURN(runnerproto::GitStageResponse resp, service->Stage(ctx, call));
  resp.status.result.audit_id =
      EmitTurnScopedControlAudit(env.emit, runnerproto::kAuditOpGitStage, details, req.scope, resp.status.result);
  return resp;
}

// ---- commands ----

base::Result<runnerproto::CommandRunResponse> CommandRun(const WorkspaceEnv& env, const base::Context& ctx,
                                                         const runnerproto::CommandRunRequest& req) {
  const auto& service = env.commands;
  if (!service) return base::Unexpected(ErrCommandServiceNotConfigured());
  // The engine records these runs itself.
  const bool audits = req.audit_mode != runnerproto::kAuditModeEngine;
  runnerproto::CommandRunRequest call = req;
  std::optional<OperationResult> refusal =
      ObtainLease(env, ctx, call.lease, req.permission_mode,
                  {.scope = req.scope,
                   .capability = std::string(runnerproto::kCapabilityCommandRun),
                   .title = "Run command",
                   .description = std::string(base::TrimSpace(req.command)),
                   .command = req.command,
                   .working_dir = req.cwd});
  if (refusal) {
    runnerproto::CommandRunResponse resp;
    resp.result = *refusal;
    resp.cwd = req.cwd;
    resp.command = req.command;
    // When this is skipped, the response still carries the refusal, with the audit id left as the
    // permission step set it.
    if (audits) {
      resp.result.audit_id = EmitTurnScopedControlAudit(
          env.emit, runnerproto::kAuditOpCommandExec,
          [&](AuditEvent& event) {
            event.command = req.command;
            MergeAuditDetails(event.details, {{"cwd", req.cwd}, {"purpose", req.purpose}});
          },
          req.scope, *refusal);
    }
    return resp;
  }
  KV_ASSIGN_OR_RETURN(runnerproto::CommandRunResponse resp, service->Run(ctx, call));
  // Returns the service's answer untouched, including any audit id it already has.
  if (!audits) return resp;
  // The command and directory the service reports replace the requested ones in the event; an
  // empty request cwd answered with "sub" is recorded as "sub".
  const std::string command = FirstAuditValue({resp.command, req.command});
  const std::string cwd = FirstAuditValue({resp.cwd, req.cwd});
  const std::int64_t exit_code = resp.exit_code;
  // A command that ran but exited non-zero is a successful request and a
  // failed operation.
  const bool failed_exit = resp.result.ok && exit_code != 0;
  resp.result.audit_id = EmitTurnScopedControlAudit(
      env.emit, runnerproto::kAuditOpCommandExec,
      [&](AuditEvent& event) {
        event.command = command;
        MergeAuditDetails(event.details,
                          {{"cwd", cwd}, {"exit_code", std::to_string(exit_code)}, {"purpose", req.purpose}});
        // Changes the event only. With `ok` true and exit code 2 the event says error and "exit
        // code 2", while the caller still gets `ok` true and the code. When `ok` is false this is
        // skipped, so the operation's own error message is not replaced.
        if (failed_exit) {
          event.status = std::string(runnerproto::kAuditStatusError);
          event.error_message = "exit code " + std::to_string(exit_code);
        }
      },
      req.scope, resp.result);
  return resp;
}

// ---- skills ----

base::Result<runnerproto::SkillInstallResponse> SkillInstall(const WorkspaceEnv& env, const base::Context& ctx,
                                                             const runnerproto::SkillInstallRequest& req) {
  const auto& service = env.skills;
  if (!service) return base::Unexpected(ErrSkillServiceNotConfigured());
  const std::string ref = SkillInstallRefForAudit(req);
  runnerproto::SkillInstallRequest call = req;
  // The request has no command line of its own, so the prompt shows one made from the reference:
  // "x" becomes "skills add x". That text goes only into the permission request; the service works
  // from `call`.
  std::optional<OperationResult> refusal =
      ObtainLease(env, ctx, call.lease, req.permission_mode,
                  {.scope = req.scope,
                   .capability = std::string(runnerproto::kCapabilitySkillWrite),
                   .title = "Install skill",
                   .description = ref,
                   .command = "skills add " + ref,
                   .working_dir = "."});
  if (refusal) {
    runnerproto::SkillInstallResponse resp;
    resp.result = *refusal;
    // At this point `resp` holds nothing but the refusal, so the details can draw only on the
    // request and that result.
    resp.result.audit_id = EmitTurnScopedControlAudit(env.emit, runnerproto::kAuditOpSkillInstall,
                                                      AddDetails(SkillInstallAuditDetails(req, resp)), req.scope,
                                                      *refusal);
    return resp;
  }
  KV_ASSIGN_OR_RETURN(runnerproto::SkillInstallResponse resp, service->Install(ctx, call));
  // The arguments are evaluated before the assignment, so the details are taken from the service's
  // full answer before its audit id is replaced.
  resp.result.audit_id = EmitTurnScopedControlAudit(env.emit, runnerproto::kAuditOpSkillInstall,
                                                    AddDetails(SkillInstallAuditDetails(req, resp)), req.scope,
                                                    resp.result);
  return resp;
}

// ---- terminals ----

base::Result<runnerproto::TerminalOpenResponse> TerminalOpen(const WorkspaceEnv& env, const base::Context& ctx,
                                                             const runnerproto::TerminalOpenRequest& req) {
  const auto& service = env.terminals;
  if (!service) return base::Unexpected(ErrTerminalServiceNotConfigured());
  runnerproto::TerminalOpenRequest call = req;
  // The prompt describes the terminal by its directory, or by its id when no directory was given.
  std::optional<OperationResult> refusal =
      ObtainLease(env, ctx, call.lease, req.permission_mode,
                  {.scope = req.scope,
                   .capability = std::string(runnerproto::kCapabilityTerminalOpen),
                   .title = "Open terminal",
                   .description = FirstAuditValue({req.cwd, req.terminal_id}),
                   .command = "",
                   .working_dir = req.cwd});
  if (refusal) {
    runnerproto::TerminalOpenResponse resp;
    resp.result = *refusal;
    // Echoes the requested id and directory, since no terminal was opened to supply them.
    resp.terminal_id = req.terminal_id;
    resp.cwd = req.cwd;
    resp.result.audit_id = EmitTurnScopedControlAudit(
        env.emit, runnerproto::kAuditOpTerminalOpen,
        [&](AuditEvent& event) {
          event.path = req.cwd;
          MergeAuditDetails(event.details, {{"cwd", req.cwd}, {"terminal_id", req.terminal_id}});
        },
        req.scope, *refusal);
    return resp;
  }
  // The service holds the emitter from this moment, so terminal messages may reach the engine
  // ahead of the audit event for the opening.
  KV_ASSIGN_OR_RETURN(runnerproto::TerminalOpenResponse resp, service->Open(ctx, call, UnscopedEmitter(env)));
  const std::string path = FirstAuditValue({resp.cwd, req.cwd});
  // Detail values are text, so the flag and the process id are converted. The terminal id falls
  // back to the requested one if the service reports none.
  const AuditDetails details = {{"buffer_replay", AuditBool(resp.buffer_replay)},
                                {"cwd", resp.cwd},
                                {"pid", std::to_string(resp.pid)},
                                {"terminal_id", FirstAuditValue({resp.terminal_id, req.terminal_id})}};
  resp.result.audit_id = EmitTurnScopedControlAudit(
      env.emit, runnerproto::kAuditOpTerminalOpen,
      [&](AuditEvent& event) {
        event.path = path;
        MergeAuditDetails(event.details, details);
      },
      req.scope, resp.result);
  return resp;
}

base::Result<runnerproto::TerminalCloseResponse> TerminalClose(const WorkspaceEnv& env, const base::Context& ctx,
                                                               const runnerproto::TerminalCloseRequest& req) {
  const auto& service = env.terminals;
  if (!service) return base::Unexpected(ErrTerminalServiceNotConfigured());
  // There is no lease to fill in, so the request is passed on directly without a copy.
  KV_ASSIGN_OR_RETURN(runnerproto::TerminalCloseResponse resp, service->Close(ctx, req));
  // "kill" records what was asked and "closed" what the service reports, so the event can show a
  // request that did not end in a close.
  resp.result.audit_id = EmitTurnScopedControlAudit(
      env.emit, runnerproto::kAuditOpTerminalClose,
      AddDetails({{"closed", AuditBool(resp.closed)},
                  {"kill", AuditBool(req.kill)},
                  {"terminal_id", FirstAuditValue({resp.terminal_id, req.terminal_id})}}),
      req.scope, resp.result);
  return resp;
}

// ---- watches ----

base::Result<runnerproto::WatchStartResponse> WatchStart(const WorkspaceEnv& env, const base::Context& ctx,
                                                         const runnerproto::WatchStartRequest& req) {
  const auto& service = env.watches;
  if (!service) return base::Unexpected(ErrWatchServiceNotConfigured());
  // The answer goes back as the service gave it, with no audit event. The emitter stays usable for
  // later changes because it does not depend on `env`.
  return service->Start(ctx, req, UnscopedEmitter(env));
}

}  // namespace kelvara::runner
