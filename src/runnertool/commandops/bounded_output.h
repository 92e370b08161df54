// One output stream of a command run, kept up to a size limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvara::commandops {

// Appended after a stream that was cut.
inline constexpr std::string_view kTruncationMarker = "\n\n[output truncated]";

// Keeps the first `max` bytes written to it, as they come (a cut may fall
// inside a character), and whether any byte was dropped. The buffer grows
// with the data; nothing is reserved up front. Written by one copier at a
// time; not safe for concurrent use.
class BoundedOutput {
 public:
  explicit BoundedOutput(std::int64_t max) : max_(max) {}

  // Takes the chunk, keeping what fits; never fails.
  void Write(std::string_view chunk);
  // The kept bytes, then the marker when truncated.
  std::string String() const;
  bool truncated() const { return truncated_; }

 private:
  std::int64_t max_;
  std::string buf_;
  bool truncated_ = false;
};

}  // namespace kelvara::commandops
