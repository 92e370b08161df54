// A complete turn scope for the runner's tests.
#pragma once

#include "runnerproto/execution_scope.h"

namespace kelvara::runner {

// A turn scope with every required field set (the optional ones empty).
inline runnerproto::ExecutionScope CompleteScope() {
  runnerproto::ExecutionScope s;
  s.account_id = "acct";
  s.workspace_id = "ws";
  s.workspace_project_id = "proj";
  s.runner_id = "runner";
  s.root_chat_id = "root";
  s.chat_id = "chat";
  s.session_id = "sess";
  s.turn_id = "turn";
  s.provider_type = "acp";
  s.provider_name = "claude";
  return s;
}

}  // namespace kelvara::runner
