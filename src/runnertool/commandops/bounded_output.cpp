/*
 * Keeps output up to the limit and remembers a cut: with a limit of 4, "abc" then "def" leaves
 * "abcd" and sets truncated_.
 */
#include "runnertool/commandops/bounded_output.h"

namespace kelvara::commandops {

void BoundedOutput::Write(std::string_view chunk) {
  const std::int64_t room = max_ - static_cast<std::int64_t>(buf_.size());
  if (room <= 0) {
    // An empty chunk loses nothing, so it does not mark a full buffer as cut.
    if (!chunk.empty()) truncated_ = true;
    return;
  }
  if (room < static_cast<std::int64_t>(chunk.size())) {
    buf_.append(chunk.substr(0, static_cast<std::size_t>(room)));
    truncated_ = true;
    return;
  }
  buf_.append(chunk);
}

std::string BoundedOutput::String() const {
  if (!truncated_) return buf_;
  std::string out = buf_;
  out.append(kTruncationMarker);
  return out;
}

}  // namespace kelvara::commandops
