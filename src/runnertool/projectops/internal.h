// Internal to projectops: the path rules, the journal and the steps of a
// materialisation, declared here so that the service's files and the tests
// reach them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "platform/file_system.h"
#include "runnerproto/execution_scope.h"
#include "runnerproto/operation_result.h"
#include "runnerproto/project_messages.h"
#include "runnertool/projectops/service.h"

namespace kelvara::projectops {

// A refusal: not ok, the message and its code.
runnerproto::OperationResult Refusal(std::string message, std::string code);

// The cleaned absolute form of `path`, or the refusal naming `label`
// ("path_required", "invalid_path", "path_escape").
std::variant<std::string, runnerproto::OperationResult> RequiredAbsolutePath(std::string_view path,
                                                                             std::string_view label);

// Whether `name` is one path segment: not empty, ".", "..", and without
// "/", "\" or NUL.
bool IsSingleSegment(std::string_view name);

// Whether `s` is 64 lowercase hexadecimal characters: what decoding it as
// hex and encoding the bytes again leaves unchanged.
bool IsLowerHex64(std::string_view s);

// The repository folder name a URL gives: "team/app.git/" gives "app";
// empty when it is not a single segment.
std::string RepositoryName(std::string_view url);

// ---- operation identity ----

struct Identity {
  bool tracked = false;
  std::string operation_id;    // trimmed
  std::string request_digest;  // trimmed
  std::optional<runnerproto::OperationResult> refusal;
};
Identity CheckIdentity(std::string_view operation_id, std::string_view request_digest);

// ---- the journal ----

// One operation's journal file.
struct JournalRecord {
  int64_t version = 0;
  std::string state;
  std::string operation_id;
  std::string request_digest;
  std::string source_fingerprint;
  std::string setup_policy_version;
  runnerproto::ExecutionScope scope;
  std::optional<runnerproto::ProjectMaterializeResponse> result;
  std::string failure_code;
  std::string failure_message;
  base::Time updated_at;

  static constexpr auto JsonFields() {
    using T = JournalRecord;
    return base::JsonRecord(
        "projectops.materializationOperationJournal", base::JsonField("version", &T::version),
        base::JsonField("state", &T::state), base::JsonField("operation_id", &T::operation_id),
        base::JsonField("request_digest", &T::request_digest),
        base::JsonField("source_fingerprint", &T::source_fingerprint),
        base::JsonField("setup_policy_version", &T::setup_policy_version), base::JsonField("scope", &T::scope),
        base::JsonField("result", &T::result, base::kNullable),
        base::JsonField("failure_code", &T::failure_code, base::kOmitEmpty),
        base::JsonField("failure_message", &T::failure_message, base::kOmitEmpty),
        base::JsonField("updated_at", &T::updated_at));
  }
};

// The journal files of one folder. The caller holds the service's lock.
class Journal {
 public:
  Journal(const JournalPlace& place, platform::FileSystem& fs) : place_(place), fs_(fs) {}

  // The file of an operation: sha256 hex of the trimmed id + ".json".
  std::string PathOf(std::string_view operation_id) const;

  // The status read of an operation.
  runnerproto::ProjectMaterializationStatusResponse Read(const runnerproto::ExecutionScope& scope,
                                                         std::string_view operation_id,
                                                         std::string_view request_digest) const;

  // Rewrites the operation's file with a record of `state` for `req`; a
  // result is stored without its error, code, audit id and remote URL.
  base::Status Write(const runnerproto::ProjectMaterializeRequest& req, std::string_view state,
                     const runnerproto::ProjectMaterializeResponse* result, std::string_view failure_code,
                     std::string_view failure_message) const;

 private:
  // OK when the folder may be trusted: outside shared space, or each
  // folder below the shared base is a real folder of this user that no
  // one else may write. With `create` the folder is made first (mode
  // 0700).
  base::Status CheckPrivate(bool create) const;

  const JournalPlace& place_;
  platform::FileSystem& fs_;
};

// ---- materialisation steps ----

// What materialising by source kind gave: the folder, or the refusal;
// with a clone's figures when one ran.
struct Materialized {
  std::optional<runnerproto::OperationResult> failure;
  std::string workdir;
  bool cloned = false;
  gitnetwork::CloneStats stats;
};

// The probe of a folder.
runnerproto::ProjectProbeResponse ProbeFolder(const base::Context& ctx, std::string_view project_id,
                                              std::string_view folder);

// Steps 2-6 of a "git_clone" source, for a trimmed URL that passed the
// cloneable-remote rule.
Materialized CloneSource(const base::Context& ctx, const Cloner& cloner, std::string_view managed_root,
                         const std::string& url, std::string_view ref, const runnerproto::ProjectMaterializeTarget& target,
                         std::string_view project_id);

// Materialising by the source's kind.
Materialized MaterializeSource(const base::Context& ctx, const Cloner& cloner, std::string_view managed_root,
                               const runnerproto::ProjectMaterializeRequest& req);

}  // namespace kelvara::projectops
