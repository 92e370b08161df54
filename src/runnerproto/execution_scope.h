// The wire form of the scope an operation acts in.
#pragma once

#include <string>

#include "base/json.h"

namespace kelvara::runnerproto {

// Which account, workspace, project, environment, runner, chat, session,
// turn, provider and ACP session an operation belongs to; every field is
// optional. Requests acting for a chat carry one and callbacks send it back.
struct ExecutionScope {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string execution_context_id;
  std::string environment_id;
  std::string runner_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string session_id;
  std::string turn_id;
  std::string provider_type;
  std::string provider_name;
  std::string acp_session_id;

  bool operator==(const ExecutionScope&) const = default;

  static constexpr auto JsonFields() {
    using T = ExecutionScope;
    return base::JsonRecord(
        "runnerproto.ExecutionScope",
        base::JsonField("account_id", &T::account_id, base::kOmitEmpty),
        base::JsonField("workspace_id", &T::workspace_id, base::kOmitEmpty),
        base::JsonField("workspace_project_id", &T::workspace_project_id, base::kOmitEmpty),
        base::JsonField("execution_context_id", &T::execution_context_id, base::kOmitEmpty),
        base::JsonField("environment_id", &T::environment_id, base::kOmitEmpty),
        base::JsonField("runner_id", &T::runner_id, base::kOmitEmpty),
        base::JsonField("root_chat_id", &T::root_chat_id, base::kOmitEmpty),
        base::JsonField("chat_id", &T::chat_id, base::kOmitEmpty),
        base::JsonField("session_id", &T::session_id, base::kOmitEmpty),
        base::JsonField("turn_id", &T::turn_id, base::kOmitEmpty),
        base::JsonField("provider_type", &T::provider_type, base::kOmitEmpty),
        base::JsonField("provider_name", &T::provider_name, base::kOmitEmpty),
        base::JsonField("acp_session_id", &T::acp_session_id, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ExecutionScope);

}  // namespace kelvara::runnerproto
