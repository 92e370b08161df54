/*
 * Checks model ids and ties that check to JSON in both directions. Write validates before it emits
 * the string, and Read validates before it stores one, so both report the same
 * InvalidNativeModelIDError.
 */
#include "runnerproto/native_model_id.h"

#include "base/unicode.h"
#include "runnerproto/validation_errors.h"

namespace kelvara::runnerproto {

base::Status NativeModelID::Validate() const {
  if (value.empty()) return base::Unexpected(MakeInvalidNativeModelIDError("it is empty"));
  // Comes before the loop so that only well-formed sequences are decoded and counted.
  if (!base::ValidUTF8(value)) {
    return base::Unexpected(MakeInvalidNativeModelIDError("it is not valid UTF-8"));
  }
  std::size_t runes = 0;
  for (std::string_view rest = value; !rest.empty();) {
    base::DecodedRune r = base::DecodeRune(rest);
    // Covers C0, DEL and C1: the bytes C2 85 decode to U+0085 and are refused.
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) {
      return base::Unexpected(MakeInvalidNativeModelIDError("it contains a control character"));
    }
    rest.remove_prefix(r.width);
    ++runes;
  }
  // Runs after the control check, so a trailing tab is reported as a control character, not as
  // whitespace.
  if (base::IsSpace(base::DecodeRune(value).rune) ||
      base::IsSpace(base::DecodeLastRune(value).rune)) {
    return base::Unexpected(MakeInvalidNativeModelIDError("it starts or ends with whitespace"));
  }
  // Counts code points, not bytes: 200 pass, 201 fail.
  if (runes > WireTextMaxLength()) {
    return base::Unexpected(MakeInvalidNativeModelIDError(
        "it is longer than " + std::to_string(WireTextMaxLength()) + " characters"));
  }
  return base::Ok();
}

}  // namespace kelvara::runnerproto

namespace kelvara::base {

Status JsonCodec<runnerproto::NativeModelID>::Write(JsonWriter& w,
                                                    const runnerproto::NativeModelID& v) {
  KV_RETURN_IF_ERROR(v.Validate());
  w.String(v.value);
  return Ok();
}

Status JsonCodec<runnerproto::NativeModelID>::Read(JsonNodeRef v,
                                                   runnerproto::NativeModelID& out) {
  if (v.IsNull()) return Ok();
  if (v.Kind() != JsonKind::kString) {
    return Unexpected("json: cannot unmarshal " + std::string(JsonKindWord(v.Kind())) +
                      " into Go value of type string");
  }
  // Validated in a temporary, so a refused id leaves out unchanged.
  runnerproto::NativeModelID id(std::string(v.String()));
  KV_RETURN_IF_ERROR(id.Validate());
  out = std::move(id);
  return Ok();
}

}  // namespace kelvara::base
