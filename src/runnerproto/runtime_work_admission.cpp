/*
 * Decides whether an admission request is well formed and defines the JSON support of the three
 * admission types. Validate joins the character check here with IsRunnerProcessInstanceID and
 * returns one shared error whichever rule failed, so a caller learns that a request was refused
 * but not why.
 */
#include "runnerproto/runtime_work_admission.h"

#include "runnerproto/runner_process_identity.h"

namespace kelvara::runnerproto {

namespace {

constexpr std::size_t kPreparationIDMaxLength = 128;

bool IsASCIIAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$ checked by hand: ASCII only, and a
// trailing newline is refused.
bool IsPreparationID(std::string_view id) {
  // The empty test comes first because front() on an empty view is undefined.
  if (id.empty() || id.size() > kPreparationIDMaxLength || !IsASCIIAlnum(id.front())) {
    return false;
  }
  // For a one-character id such as "7", substr(1) is empty and the loop accepts it.
  for (char c : id.substr(1)) {
    if (!IsASCIIAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

const base::Error& ErrRuntimeWorkAdmissionRequestInvalid() {
  static const base::Error kErr("runtime_work_admission_request_invalid");
  return kErr;
}

base::Status RuntimeWorkAdmissionRequest::Validate() const {
  // Ids are compared as sent: they are not trimmed here.
  const bool valid = schema_version == kRuntimeWorkAdmissionSchemaVersion &&
                     IsPreparationID(preparation_id) && !scope.runner_id.empty() &&
                     !scope.admission_id.empty() && !scope.generation_id.empty() &&
                     IsRunnerProcessInstanceID(scope.runner_process_instance_id);
  if (!valid) return base::Unexpected(ErrRuntimeWorkAdmissionRequestInvalid());
  return base::Ok();
}

KV_JSON_DEFINE(RuntimeWorkAdmissionRequest);
KV_JSON_DEFINE(RuntimeWorkCensus);
KV_JSON_DEFINE(RuntimeWorkAdmissionResult);

}  // namespace kelvara::runnerproto
