// RawJSON: a JSON value carried through as its text (Go json.RawMessage).
#pragma once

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
  bool empty() const { return text.empty(); }
  bool operator==(const RawJSON&) const = default;
};

}  // namespace kelvara::base
