/*
 * Reads the refusal data in two steps: a helper record decodes both keys, then both are required
 * to be set before anything is copied out.
 */
#include "runnerproto/native_state_error.h"

namespace kelvara::base {

namespace {

struct Fields {
  runnerproto::NativeStateUnavailableKind kind = runnerproto::NativeStateUnavailableKind::kUnset;
  runnerproto::NativeStateUnavailableReason reason =
      runnerproto::NativeStateUnavailableReason::kUnset;

  static constexpr auto JsonFields() {
    using T = Fields;
    return JsonRecord("runnerproto.fields", JsonField("kind", &T::kind),
                      JsonField("reason", &T::reason));
  }
};

}  // namespace

Status JsonCodec<runnerproto::NativeStateUnavailableErrorData>::Read(
    JsonNodeRef v, runnerproto::NativeStateUnavailableErrorData& out) {
  // Decoding into a local keeps out unchanged on every failure path.
  Fields f;
  KV_RETURN_IF_ERROR(DecodeNode(v, f));
  // An absent key leaves its kUnset default, so an object with only a valid kind fails here.
  if (f.kind == runnerproto::NativeStateUnavailableKind::kUnset ||
      f.reason == runnerproto::NativeStateUnavailableReason::kUnset) {
    return Unexpected("native state refusal requires kind and reason");
  }
  out.kind = f.kind;
  out.reason = f.reason;
  return Ok();
}

}  // namespace kelvara::base

namespace kelvara::runnerproto {

KV_JSON_DEFINE(NativeStateUnavailableErrorData);

}  // namespace kelvara::runnerproto
