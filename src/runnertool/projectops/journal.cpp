/*
 * Keeps one JSON file per tracked operation, so that a later status read can tell whether it
 * started, succeeded or failed. CheckIdentity first decides whether a request is tracked. Write
 * then replaces the whole file by way of a temporary file and a rename, while Read checks the
 * identity, the folder, the record and the digest in that order and answers a failed check with a
 * refusal. Both put the folder through CheckPrivate before they touch a file in it, and what that
 * checks depends on the JournalPlace, whose default is chosen at the end.
 */
#include <memory>
#include <string>
#include <utility>

#include "base/filepath.h"
#include "base/json.h"
#include "base/json_digest.h"
#include "base/unicode.h"
#include "durablefile/rename.h"
#include "platform/process.h"
#include "platform/user_dirs.h"
#include "runnertool/projectops/internal.h"

namespace kelvara::projectops {

using base::Result;
using base::Status;
using base::Unexpected;
using runnerproto::OperationResult;
using runnerproto::ProjectMaterializationStatusResponse;

namespace {

constexpr std::size_t kMaxOperationIDBytes = 256;
constexpr std::string_view kIdentityInvalid = "materialization_identity_invalid";
constexpr std::string_view kBothRequired = "materialization operation_id and request_digest are both required";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

ProjectMaterializationStatusResponse StatusRefusal(std::string message, std::string_view code) {
  ProjectMaterializationStatusResponse resp;
  resp.result = Refusal(std::move(message), std::string(code));
  return resp;
}

// The scope fields that tie a record to this runner's place.
bool SameOwner(const runnerproto::ExecutionScope& a, const runnerproto::ExecutionScope& b) {
  // Both sides are trimmed, so " r1 " equals "r1". chat_id is not compared, so a record written
  // from another chat still matches.
  auto same = [](std::string_view x, std::string_view y) { return base::TrimSpace(x) == base::TrimSpace(y); };
  return same(a.account_id, b.account_id) && same(a.workspace_id, b.workspace_id) &&
         same(a.workspace_project_id, b.workspace_project_id) && same(a.environment_id, b.environment_id) &&
         same(a.runner_id, b.runner_id);
}

// Expects operation_id already trimmed, as Read passes it. Version 2 is the one Write stamps. The
// digest and the stored result are left to Read, which answers those with messages of their own.
bool ValidRecord(const JournalRecord& r, std::string_view operation_id, const runnerproto::ExecutionScope& scope) {
  if (r.version != 2 || base::TrimSpace(r.operation_id) != operation_id) return false;
  if (!IsLowerHex64(base::TrimSpace(r.source_fingerprint)) || base::TrimSpace(r.setup_policy_version).empty()) {
    return false;
  }
  if (r.state != runnerproto::kMaterializationStarted && r.state != runnerproto::kMaterializationSucceeded &&
      r.state != runnerproto::kMaterializationFailed) {
    return false;
  }
  return SameOwner(r.scope, scope);
}

}  // namespace

OperationResult Refusal(std::string message, std::string code) {
  OperationResult r;
  r.ok = false;
  r.error = std::move(message);
  r.error_code = std::move(code);
  return r;
}

// Capitals are refused so that a digest has one spelling, which lets Read compare digests as plain
// strings.
bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Has three outcomes: both values blank is untracked without a refusal, both well formed is
// tracked, and anything else is refused. Look at refusal first, since tracked is false in two of
// them. The id's length counts bytes after trimming: 256 pass, 257 do not.
Identity CheckIdentity(std::string_view operation_id, std::string_view request_digest) {
  Identity id;
  id.operation_id = Trimmed(operation_id);
  id.request_digest = Trimmed(request_digest);
  if (id.operation_id.empty() && id.request_digest.empty()) return id;
  if (id.operation_id.empty() || id.operation_id.size() > kMaxOperationIDBytes || id.request_digest.empty()) {
    id.refusal = Refusal(std::string(kBothRequired), std::string(kIdentityInvalid));
  } else if (!IsLowerHex64(id.request_digest)) {
    id.refusal = Refusal("materialization request_digest must be 64 lowercase hexadecimal characters",
                         std::string(kIdentityInvalid));
  } else {
    id.tracked = true;
  }
  return id;
}

// Hashing gives a name of fixed length without separators, so an id such as "../x" still names a
// file directly in the root.
std::string Journal::PathOf(std::string_view operation_id) const {
  return base::filepath::Join({place_.root, base::Sha256Hex(base::TrimSpace(operation_id)) + ".json"});
}

// With create false nothing is made, and a missing folder comes back as Lstat's error, which Read
// takes as no record. With an empty shared_base neither owner nor mode is looked at.
Status Journal::CheckPrivate(bool create) const {
  if (place_.shared_base.empty()) return create ? fs_.MkdirAll(place_.root, 0700) : base::Ok();
  // One level at a time, so that nothing is made through a planted link.
  const std::string runner_dir = base::filepath::Join({place_.shared_base, "kelvara-runner"});
  // These names must match the ones DefaultJournalPlace joins to the shared base, because
  // place_.root is not itself checked here.
  for (const std::string& dir : {runner_dir, base::filepath::Join({runner_dir, "materializations"})}) {
    if (create) {
      // A folder that exists already is no error; the check below judges old and new ones alike.
      if (Status made = fs_.Mkdir(dir, 0700); !made && !base::Is(made.error(), base::ErrExist())) return made;
    }
    // Lstat reports a link as a link, so IsDir is false for it; Stat would judge the folder it
    // points to.
    KV_ASSIGN_OR_RETURN(platform::FileInfo info, fs_.Lstat(dir));
    // 022 are the write bits of group and others: 0755 & 022 is 0 and passes, 0775 & 022 is 020
    // and does not.
    if (!info.IsDir() || info.uid != static_cast<uint32_t>(platform::UserID()) || (info.mode & 022) != 0) {
      return Unexpected("materialization journal folder " + dir + " is not private to this user");
    }
  }
  return base::Ok();
}

ProjectMaterializationStatusResponse Journal::Read(const runnerproto::ExecutionScope& scope,
                                                   std::string_view operation_id,
                                                   std::string_view request_digest) const {
  const Identity id = CheckIdentity(operation_id, request_digest);
  if (id.refusal) {
    ProjectMaterializationStatusResponse resp;
    resp.result = *id.refusal;
    return resp;
  }
  // CheckIdentity lets a blank pair through as untracked, but a status read needs an operation to
  // look up.
  if (!id.tracked) return StatusRefusal("materialization operation identity is required", kIdentityInvalid);

  ProjectMaterializationStatusResponse resp;
  Status trusted = CheckPrivate(false);
  Result<std::string> text = trusted ? fs_.ReadFile(PathOf(id.operation_id)) : Unexpected(trusted.error());
  if (!text) {
    // No file, or no folder yet, means that no record was left: an ok answer with found false.
    if (base::Is(text.error(), base::ErrNotExist())) {
      resp.result.ok = true;
      return resp;
    }
    return StatusRefusal(text.error().Text(), "materialization_marker_read_failed");
  }
  Result<JournalRecord> record = base::Decode<JournalRecord>(*text);
  if (!record || !ValidRecord(*record, id.operation_id, scope)) {
    return StatusRefusal("materialization completion marker is invalid", "materialization_marker_invalid");
  }
  // Neither side needs trimming here: CheckIdentity trimmed one, and Write stored the other
  // trimmed.
  if (id.request_digest != record->request_digest) {
    return StatusRefusal("materialization operation request digest does not match its completion marker",
                         "materialization_digest_mismatch");
  }
  // Only a success hands its result back, so only there must it be complete. A result stored with
  // another state is ignored.
  if (record->state == runnerproto::kMaterializationSucceeded) {
    const auto& result = record->result;
    if (!result || !result->result.ok || base::TrimSpace(result->workdir).empty() || result->completed_at.IsZero()) {
      return StatusRefusal("materialization completion journal is invalid", "materialization_marker_invalid");
    }
    resp.materialized = *result;
  }
  resp.result.ok = true;
  resp.found = true;
  resp.operation_id = Trimmed(record->operation_id);
  resp.request_digest = Trimmed(record->request_digest);
  resp.state = record->state;
  resp.failure_code = record->failure_code;
  resp.failure_message = record->failure_message;
  resp.source_fingerprint = record->source_fingerprint;
  resp.setup_policy_version = record->setup_policy_version;
  return resp;
}

// Expects a request whose identity and fingerprint were checked before; nothing here refuses a
// value that ValidRecord would later reject.
Status Journal::Write(const runnerproto::ProjectMaterializeRequest& req, std::string_view state,
                      const runnerproto::ProjectMaterializeResponse* result, std::string_view failure_code,
                      std::string_view failure_message) const {
  JournalRecord record;
  record.version = 2;
  record.state = std::string(state);
  record.operation_id = Trimmed(req.operation_id);
  record.request_digest = Trimmed(req.request_digest);
  record.source_fingerprint = Trimmed(req.source_fingerprint);
  record.setup_policy_version = Trimmed(req.setup_policy_version);
  record.scope = req.scope;
  record.failure_code = std::string(failure_code);
  record.failure_message = std::string(failure_message);
  record.updated_at = base::Time::Now().UTC();
  if (result != nullptr) {
    // The fields are cleared in the record's copy, so the caller's response keeps them.
    record.result = *result;
    record.result->result.error.clear();
    record.result->result.error_code.clear();
    record.result->result.audit_id.clear();
    record.result->project.remote_url.clear();
  }
  KV_ASSIGN_OR_RETURN(std::string text, base::Encode(record));
  KV_RETURN_IF_ERROR(CheckPrivate(true));

  // The temporary file lies in the same folder as the target, so the rename stays within one file
  // system and swaps the record in whole.
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> tmp, fs_.CreateTemp(place_.root, ".materialization-*.tmp", 0600));
  const std::string tmp_path = tmp->Name();
  // Sync comes before the rename, or a crash could leave the final name on a file without its
  // contents. Close runs even after a failed step, and the earlier error is the one reported.
  auto written = [&]() -> Status {
    Status wrote = tmp->Chmod(0600);
    if (wrote) wrote = tmp->Write(text);
    if (wrote) wrote = tmp->Sync();
    Status closed = tmp->Close();
    KV_RETURN_IF_ERROR(wrote);
    KV_RETURN_IF_ERROR(closed);
    return durablefile::Rename(fs_, tmp_path, PathOf(record.operation_id));
  }();
  // After a rename the name is gone already; otherwise it must not linger.
  (void)fs_.Remove(tmp_path);
  return written;
}

// A cache folder gets an empty shared_base, which turns the folder checks off. The temporary
// folder is open to other users, so there it is named as the base and the checks apply.
JournalPlace DefaultJournalPlace(const platform::Environment& env) {
  Result<std::string> cache = platform::UserCacheDir(env);
  if (cache && !base::TrimSpace(*cache).empty()) {
    return JournalPlace{base::filepath::Join({*cache, "kelvara-runner", "materializations"}), ""};
  }
  const std::string tmp = platform::TempDir();
  return JournalPlace{base::filepath::Join({tmp, "kelvara-runner", "materializations"}), tmp};
}

}  // namespace kelvara::projectops
