// RawJSON: a JSON value carried through as its text (Go json.RawMessage).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kelvara::base {

// A JSON value kept as text. Read: the exact source bytes of the value
// (`null` included, as "null"). Written: an empty text is `null`; any other
// text is validated, compacted and escaped as Go's Marshal does (so the
// output is canonical even when the input had white space); invalid text
// makes the encoding fail. Omitted-when-empty fields leave out only an
// empty text.
struct RawJSON {
  std::string text;

  RawJSON() = default;
  explicit RawJSON(std::string t) : text(std::move(t)) {}
  // Text this program's encoder wrote, which is already in the written
  // form: it is written as it is, without the check. The mark holds only
  // while the text keeps its length; a change that keeps it must start
  // from a new RawJSON.
  static RawJSON FromEncoder(std::string t) {
    RawJSON raw(std::move(t));
    raw.encoded_size_ = raw.text.size();
    return raw;
  }
  bool FromEncoderIntact() const { return encoded_size_ != kNotEncoded && text.size() == encoded_size_; }

  bool empty() const { return text.empty(); }
  bool operator==(const RawJSON& other) const { return text == other.text; }

 private:
  static constexpr std::size_t kNotEncoded = static_cast<std::size_t>(-1);
  std::size_t encoded_size_ = kNotEncoded;
};

}  // namespace kelvara::base
