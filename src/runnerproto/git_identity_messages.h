// "runtime/git-identity/configure": the git author identity of a sandbox.
#pragma once

#include <string>
#include <string_view>

#include "base/go_type_name.h"
#include "base/json.h"
#include "runnerproto/runtime_work_scope.h"

namespace kelvara::runnerproto {

inline constexpr std::string_view kMethodRuntimeGitIdentityConfigure =
    "runtime/git-identity/configure";

// An author identity to configure.
struct GitIdentity {
  std::string name;
  std::string email;

  bool operator==(const GitIdentity&) const = default;

  static constexpr auto JsonFields() {
    using T = GitIdentity;
    return base::JsonRecord("runnerproto.GitIdentity", base::JsonField("name", &T::name),
                            base::JsonField("email", &T::email));
  }
};
KV_JSON_DECLARE(GitIdentity);

// Configure `identity` for git in `workdir` of the addressed runner
// process. Answered with an OperationResult.
struct RuntimeGitIdentityConfigureRequest {
  RuntimeWorkScope scope;
  std::string workdir;
  GitIdentity identity;

  static constexpr auto JsonFields() {
    using T = RuntimeGitIdentityConfigureRequest;
    return base::JsonRecord(
        "runnerproto.RuntimeGitIdentityConfigureRequest", base::JsonField("scope", &T::scope),
        base::JsonField("workdir", &T::workdir), base::JsonField("identity", &T::identity));
  }
};
KV_JSON_DECLARE(RuntimeGitIdentityConfigureRequest);

}  // namespace kelvara::runnerproto
