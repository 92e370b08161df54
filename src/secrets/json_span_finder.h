// Finds the JSON arrays and objects embedded in a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace kelvara::secrets {

// Tells where a JSON array or object that starts at a given position ends,
// with the reader's grammar (Go's rules, nesting at most 10000 deep).
//
// Trying every "{" and "[" of a text with the full reader costs quadratic
// time on text such as "[[[[..." (each attempt reads to the end). The finder
// remembers the outcome of every array and object it passes, so that each
// later question about one of them is answered at once and each byte is
// scanned about once. The text must outlive the finder. Not thread-safe.
class JsonSpanFinder {
 public:
  explicit JsonSpanFinder(std::string_view text) : text_(text) {}

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The offset just after the value that starts at `start` (where the text
  // holds "{" or "["), or kNone when no JSON value can be read there.
  std::size_t End(std::size_t start);

 private:
  struct Outcome {
    std::size_t end;     // kNone for a failure
    std::uint32_t depth; // nesting depth of a value that was read
  };

  Outcome Scan(std::size_t start);

  std::string_view text_;
  std::unordered_map<std::size_t, Outcome> known_;
};

}  // namespace kelvara::secrets
