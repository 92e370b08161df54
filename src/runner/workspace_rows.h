// What the two files of workspace rows share: the row constants and the
// handlers that reach a service through the Client.
#pragma once

#include "runner/client.h"
#include "runner/method_table.h"
#include "runner/workspace_handlers.h"

namespace kelvara::runner::workspace_rows {

namespace rp = runnerproto;

inline constexpr MethodForm kReq = MethodForm::kRequest;
inline constexpr MethodForm kNote = MethodForm::kNotification;
inline constexpr ParamsDecoding kPlain = ParamsDecoding::kPlain;
inline constexpr WorkClass kRuntime = WorkClass::kRuntime;
inline constexpr WorkClass kControl = WorkClass::kControl;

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

// The rows of commands, skills, terminals and watches
// (workspace_tool_rows.cpp), which follow the others in the table.
std::span<const MethodRow> ToolRows();

}  // namespace kelvara::runner::workspace_rows
