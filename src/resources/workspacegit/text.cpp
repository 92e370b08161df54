/*
 * Cuts text into parts and folds its ASCII letters. Both splitters return views into the caller's
 * buffer, which must therefore outlive them, while the folding returns a string of its own.
 */
#include "resources/workspacegit/text.h"

#include "base/unicode.h"

namespace kelvara::workspacegit {

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    if (base::IsSpace(r.rune)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    // Advancing by the decoded width keeps a multi-byte character whole, so no view starts or ends
    // inside one.
    i += r.width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  // The rest is a part even when empty: "a," gives "a" and "", and "" gives one empty part.
  out.push_back(s);
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kelvara::workspacegit
