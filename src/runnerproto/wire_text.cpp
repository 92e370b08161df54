/*
 * Checks text by decoding it one rune at a time, and reads JSON strings into bounded text fields.
 * Each loop moves on by the width of the decoded rune.
 */
#include "runnerproto/wire_text.h"

#include "base/unicode.h"

namespace kelvara::runnerproto {

// Works on runes, not bytes: U+0085 encoded as C2 85 is found, while a lone byte 85 is merely
// invalid.
bool HasControlCharacter(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    // An invalid byte decodes as U+FFFD with width 1, which is not a control.
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) return true;
    s.remove_prefix(r.width);
  }
  return false;
}

std::size_t CharacterCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(base::DecodeRune(s).width);
    ++n;
  }
  return n;
}

bool IsPlainText(std::string_view s) {
  // Returns before the checks below, which decode a first and a last rune that empty text does not
  // have.
  if (s.empty()) return true;
  return base::ValidUTF8(s) && !HasControlCharacter(s) &&
         !base::IsSpace(base::DecodeRune(s).rune) && !base::IsSpace(base::DecodeLastRune(s).rune);
}

base::Status ReadWireText(base::JsonNodeRef v, std::string& out, std::string_view go_name) {
  if (v.IsNull()) return base::Ok();
  if (v.Kind() != base::JsonKind::kString) {
    return base::Unexpected("json: cannot unmarshal " + std::string(base::JsonKindWord(v.Kind())) +
                            " into Go value of type " + std::string(go_name));
  }
  out.assign(v.String());
  return base::Ok();
}

}  // namespace kelvara::runnerproto
