// Agent skills: "skill/list", "skill/resolve" and "skill/install".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/capability_lease.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/project_ref.h"

namespace kelvara::runnerproto {

// The structs below carry no kMessageType, so these constants are where this header states the
// method names.
inline constexpr std::string_view kMethodSkillList = "skill/list";
inline constexpr std::string_view kMethodSkillResolve = "skill/resolve";
inline constexpr std::string_view kMethodSkillInstall = "skill/install";

// One installed skill: its name, where it lives and the agents it is
// installed for.
struct InstalledSkill {
  std::string name;
  std::string path;
  // Unset and empty differ on the wire: nullopt is written as null, an empty vector as []. Code
  // that reads the list must check for a value before using it.
  std::optional<std::vector<std::string>> agents;

  static constexpr auto JsonFields() {
    using T = InstalledSkill;
    // Keys are written in the order listed here, so moving a field changes the encoded bytes that
    // the tests compare.
    return base::JsonRecord("runnerproto.InstalledSkill", base::JsonField("name", &T::name),
                            base::JsonField("path", &T::path),
                            base::JsonField("agents", &T::agents));
  }
};
// Each declaration here is matched by a KV_JSON_DEFINE in the .cpp file.
KV_JSON_DECLARE(InstalledSkill);

// "skill/list": the skills installed for the project.
struct SkillListRequest {
  ExecutionScope scope;
  ProjectRef project;
  // An unset lease is left out and not written as null: a default request encodes as
  // {"scope":{},"project":{}}. This differs from the optional lists in the responses, which do
  // write null.
  std::optional<CapabilityLease> lease;

  static constexpr auto JsonFields() {
    using T = SkillListRequest;
    return base::JsonRecord("runnerproto.SkillListRequest", base::JsonField("scope", &T::scope),
                            base::JsonField("project", &T::project),
                            base::JsonField("lease", &T::lease, base::kNullable));
  }
};
KV_JSON_DECLARE(SkillListRequest);

// The skills "skill/list" found.
struct SkillListResponse {
  OperationResult result;
  // Null means no list was given, and [] means a list with nothing in it. A handler that found no
  // skills has to set an empty vector to say so.
  std::optional<std::vector<InstalledSkill>> skills;

  static constexpr auto JsonFields() {
    using T = SkillListResponse;
    // Embedding puts the keys of the result beside the message's own, as in
    // {"ok":false,"skills":null}. A new field here must therefore not reuse a key of
    // OperationResult.
    return base::JsonRecord("runnerproto.SkillListResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("skills", &T::skills));
  }
};
KV_JSON_DECLARE(SkillListResponse);

// "skill/resolve": one skill's content by name.
struct SkillResolveRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  // Has no omission rule, so a request without a name still sends "skill_name":"".
  std::string skill_name;

  static constexpr auto JsonFields() {
    using T = SkillResolveRequest;
    return base::JsonRecord("runnerproto.SkillResolveRequest", base::JsonField("scope", &T::scope),
                            base::JsonField("project", &T::project),
                            base::JsonField("lease", &T::lease, base::kNullable),
                            base::JsonField("skill_name", &T::skill_name));
  }
};
KV_JSON_DECLARE(SkillResolveRequest);

// The resolved skill: its name, where it lives and its content.
struct SkillResolveResponse {
  OperationResult result;
  std::string name;
  std::string path;
  // Travels as an ordinary JSON string, so a line break in the content is escaped: "# PDF\n".
  std::string content;

  static constexpr auto JsonFields() {
    using T = SkillResolveResponse;
    // The three strings are written even when empty, so a failed lookup still has name, path and
    // content keys beside its ok flag.
    return base::JsonRecord("runnerproto.SkillResolveResponse", base::JsonEmbedded(&T::result),
                            base::JsonField("name", &T::name), base::JsonField("path", &T::path),
                            base::JsonField("content", &T::content));
  }
};
KV_JSON_DECLARE(SkillResolveResponse);

// "skill/install": install the skill from `source` for the project, or
// for the user when `global`.
struct SkillInstallRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  // The one install setting that is written even when empty. The others below are left out at
  // their defaults, which keeps the smallest request to scope, project and source.
  std::string source;
  // Left out when empty, so the receiver cannot tell an empty id from one that was not sent. The
  // same holds for chat_provider and permission_mode.
  std::string skill_id;
  std::string chat_provider;
  // False is left out, so a missing key has to be read as a project install.
  bool global = false;
  std::string permission_mode;

  static constexpr auto JsonFields() {
    using T = SkillInstallRequest;
    return base::JsonRecord(
        "runnerproto.SkillInstallRequest", base::JsonField("scope", &T::scope),
        base::JsonField("project", &T::project),
        base::JsonField("lease", &T::lease, base::kNullable), base::JsonField("source", &T::source),
        base::JsonField("skill_id", &T::skill_id, base::kOmitEmpty),
        base::JsonField("chat_provider", &T::chat_provider, base::kOmitEmpty),
        base::JsonField("global", &T::global, base::kOmitEmpty),
        base::JsonField("permission_mode", &T::permission_mode, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(SkillInstallRequest);

// What the install did: its outcome and reference, the agents it reached,
// the installer's output and warnings, and the skills installed now.
struct SkillInstallResponse {
  OperationResult result;
  // Separate from the ok flag of the embedded result. Both are written, so the two can differ and
  // a reader should not take one for the other.
  bool success = false;
  std::string install_ref;
  std::optional<std::vector<std::string>> agents;
  // The C library defines stdout and stderr as macros, so the members need other names. The keys
  // in JsonFields keep the short ones.
  std::string stdout_text;  // "stdout"
  std::string stderr_text;  // "stderr"
  // A plain vector that is left out when empty, so it has no null state. The agents and skills
  // lists are optional and keep null and [] apart.
  std::vector<std::string> warnings;
  std::optional<std::vector<InstalledSkill>> skills;

  static constexpr auto JsonFields() {
    using T = SkillInstallResponse;
    // The key names are given apart from the member names, so renaming a member such as
    // stdout_text leaves the wire form alone, while changing a string here does not.
    return base::JsonRecord(
        "runnerproto.SkillInstallResponse", base::JsonEmbedded(&T::result),
        base::JsonField("success", &T::success), base::JsonField("install_ref", &T::install_ref),
        base::JsonField("agents", &T::agents), base::JsonField("stdout", &T::stdout_text),
        base::JsonField("stderr", &T::stderr_text),
        base::JsonField("warnings", &T::warnings, base::kOmitEmpty),
        base::JsonField("skills", &T::skills));
  }
};
KV_JSON_DECLARE(SkillInstallResponse);

}  // namespace kelvara::runnerproto
