// The reference to the project a turn or a workspace request works in.
#pragma once

#include <string>

#include "base/go_type_name.h"
#include "base/json.h"

namespace kelvara::runnerproto {

// How the engine addresses a project's paths. Opaque: nothing on the runner
// interprets it.
using ProjectPathMode = std::string;

// Which project, environment, session and chat a request belongs to, and
// the project's working folder as the engine knows it. Every key may be
// left out.
struct ProjectRef {
  std::string workspace_project_id;
  std::string environment_id;
  std::string session_id;
  std::string chat_id;
  std::string workdir_hint;
  ProjectPathMode path_mode;

  bool operator==(const ProjectRef&) const = default;

  static constexpr auto JsonFields() {
    using T = ProjectRef;
    return base::JsonRecord(
        "runnerproto.ProjectRef",
        base::JsonField("workspace_project_id", &T::workspace_project_id, base::kOmitEmpty),
        base::JsonField("environment_id", &T::environment_id, base::kOmitEmpty),
        base::JsonField("session_id", &T::session_id, base::kOmitEmpty),
        base::JsonField("chat_id", &T::chat_id, base::kOmitEmpty),
        base::JsonField("workdir_hint", &T::workdir_hint, base::kOmitEmpty),
        base::JsonField("path_mode", &T::path_mode, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ProjectRef);

}  // namespace kelvara::runnerproto
