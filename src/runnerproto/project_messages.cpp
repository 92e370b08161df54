/*
 * Computes the identity digest of a materialisation request by copying the five identifying fields
 * into a private record and digesting the JSON of that record. It also holds the JSON definitions
 * for the project messages.
 */
#include "runnerproto/project_messages.h"

#include "base/json_digest.h"

namespace kelvara::runnerproto {

namespace {

// What identifies a materialisation: the same request re-sent under
// another operation id, lease or permission mode has the same identity.
struct ProjectMaterializationIdentity {
  ExecutionScope scope;
  ProjectMaterializeSource source;
  ProjectMaterializeTarget target;
  std::string source_fingerprint;
  std::string setup_policy_version;

  static constexpr auto JsonFields() {
    using T = ProjectMaterializationIdentity;
    // Key names, their order and the omit options all feed the digest, so changing one here
    // changes the digests. The last two fields are written even when empty, unlike in
    // ProjectMaterializeRequest, which omits them.
    return base::JsonRecord(
        "runnerproto.projectMaterializationIdentity", base::JsonField("scope", &T::scope),
        base::JsonField("source", &T::source), base::JsonField("target", &T::target),
        base::JsonField("source_fingerprint", &T::source_fingerprint),
        base::JsonField("setup_policy_version", &T::setup_policy_version));
  }
};

}  // namespace

base::Result<std::string> ProjectMaterializationRequestDigest(
    const ProjectMaterializeRequest& request) {
  // Initialisation is by position, and the last two members are both strings: swapping them would
  // still compile but give a different digest.
  const ProjectMaterializationIdentity identity{request.scope, request.source, request.target,
                                                request.source_fingerprint,
                                                request.setup_policy_version};
  auto digest = base::DigestJSON(identity);
  if (!digest.has_value()) {
    return base::Unexpected(
        base::Wrap(digest.error(), "encode project materialization request identity"));
  }
  return digest;
}

KV_JSON_DEFINE(ProjectProbeRequest);
KV_JSON_DEFINE(ProjectInfo);
KV_JSON_DEFINE(ProjectProbeResponse);
KV_JSON_DEFINE(ProjectRepoInfo);
KV_JSON_DEFINE(ProjectMaterializeSource);
KV_JSON_DEFINE(ProjectMaterializeTarget);
KV_JSON_DEFINE(ProjectMaterializeRequest);
KV_JSON_DEFINE(ProjectMaterializeResponse);
KV_JSON_DEFINE(ProjectMaterializationStatusRequest);
KV_JSON_DEFINE(ProjectMaterializationStatusResponse);

}  // namespace kelvara::runnerproto
