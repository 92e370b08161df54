/*
 * Computes the digest that names a steering message's content and checks steering requests against
 * it. DigestSteeringContent lists the text part first, then one AttachmentPart per attachment in
 * the given order, and passes the list to DigestJSON. TurnSteerRequest::Validate recomputes that
 * digest from the content it holds; a status request holds no content, so only the form of its
 * keys is checked. Both validators report each failure as the same shared error.
 */
#include "runnerproto/turn_steering.h"

#include <string>

#include "base/json_digest.h"
#include "base/json_value.h"
#include "base/unicode.h"

namespace kelvara::runnerproto {

namespace {

// Non-empty and equal to itself without surrounding white space.
bool Canonical(std::string_view s) { return !s.empty() && base::TrimSpace(s) == s; }

// Adding, renaming or dropping a key here changes the digest of unchanged content, so whoever
// computes content_digest must build the same object.
base::JsonValue AttachmentPart(const AttachmentPayload& a) {
  base::JsonValue::Object part;
  part.emplace("type", "attachment");
  part.emplace("kind", a.kind);
  const std::pair<const char*, const std::string*> optional_keys[] = {
      {"resource_uri", &a.resource_uri}, {"project_id", &a.project_id}, {"path", &a.path},
      {"name", &a.name},                 {"mime_type", &a.mime_type},   {"sha256", &a.sha256},
  };
  for (const auto& [key, value] : optional_keys) {
    // An empty value drops its key, whereas an empty kind stays in the part.
    if (!value->empty()) part.emplace(key, *value);
  }
  // Size counts for this kind only and is a string, even when zero: "size_bytes":"0".
  if (a.kind == kAttachmentKindContent) {
    part.emplace("size_bytes", std::to_string(a.size_bytes.value));
  }
  return base::JsonValue(std::move(part));
}

}  // namespace

const base::Error& ErrSteeringIdentityConflict() {
  // Built on the first call and then shared, so the returned reference stays valid for callers.
  static const base::Error err("steering_identity_conflict");
  return err;
}

base::Result<std::string> DigestSteeringContent(
    std::string_view content, const std::vector<AttachmentPayload>& attachments) {
  base::JsonValue::Array parts;
  if (!content.empty()) {
    parts.emplace_back(base::JsonValue::Object{{"type", "text"}, {"text", content}});
  }
  for (const AttachmentPayload& a : attachments) parts.push_back(AttachmentPart(a));
  // An attachment yields a part even when its fields are empty, so only empty text without
  // attachments ends here.
  if (parts.empty()) return base::Unexpected(ErrSteeringIdentityConflict());
  return base::DigestJSON(base::JsonValue(std::move(parts)));
}

base::Status TurnSteerRequest::Validate() const {
  if (!Canonical(attempt_id) || !Canonical(turn_id) || !Canonical(dispatch_digest) ||
      !Canonical(content_digest)) {
    return base::Unexpected(ErrSteeringIdentityConflict());
  }
  auto digest = DigestSteeringContent(content, attachments);
  // A failed digest counts as a mismatch, and has_value() must be tested before *digest is read.
  if (!digest.has_value() || *digest != content_digest) {
    return base::Unexpected(ErrSteeringIdentityConflict());
  }
  return base::Ok();
}

base::Status TurnSteerStatusRequest::Validate() const {
  if (!Canonical(attempt_id) || !Canonical(turn_id) || !Canonical(dispatch_digest) ||
      !Canonical(content_digest) || !Canonical(runner_process_instance_id) ||
      !Canonical(provider_session_id)) {
    return base::Unexpected(ErrSteeringIdentityConflict());
  }
  return base::Ok();
}

KV_JSON_DEFINE(TurnSteerRequest);
KV_JSON_DEFINE(TurnSteerReceipt);
KV_JSON_DEFINE(TurnSteerStatusRequest);
KV_JSON_DEFINE(SteeringOutcome);
KV_JSON_DEFINE(TurnSteerStatusResponse);

}  // namespace kelvara::runnerproto
