/*
 * Fills the gaps in a dispatched turn's scope from the turn's own fields, and builds a resume
 * decision from its session id. Both work on copies, so the dispatch stays unchanged.
 */
#include "runnertool/acpexec/turn_scope.h"

#include <string>

#include "base/unicode.h"

namespace kelvara::acpexec {

namespace {

// A value already in the scope wins over the turn's; if both are empty the member stays empty.
void FillEmpty(std::string& member, const std::string& value) {
  if (member.empty()) member = value;
}

}  // namespace

runnerproto::ExecutionScope CompletedTurnScope(const runnerproto::DispatchTurn& dispatch) {
  runnerproto::ExecutionScope scope = dispatch.scope;
  FillEmpty(scope.account_id, dispatch.account_id);
  FillEmpty(scope.workspace_id, dispatch.workspace_id);
  FillEmpty(scope.root_chat_id, dispatch.root_chat_id);
  FillEmpty(scope.chat_id, dispatch.chat_id);
  FillEmpty(scope.turn_id, dispatch.turn_id);
  FillEmpty(scope.provider_type, dispatch.provider_family);
  FillEmpty(scope.provider_name, dispatch.provider);
  return scope;
}

std::optional<acp::ResumeDecisionContext> ResumeDecisionFromDispatch(
    const runnerproto::DispatchTurn& dispatch) {
  // Trimmed first, so an id of spaces alone counts as none and the decision holds the id without
  // padding.
  const std::string session_id(base::TrimSpace(dispatch.resume_acp_session_id));
  if (session_id.empty()) return std::nullopt;
  acp::ResumeDecisionContext decision;
  decision.requested_provider_type = "acp";
  decision.requested_provider_name = dispatch.provider;
  decision.last_completed_acp_session_id = session_id;
  decision.initial_strategy = std::string(acp::kResumeLoadSession);
  decision.initial_reason = "engine_resume_checkpoint";
  return decision;
}

}  // namespace kelvara::acpexec
