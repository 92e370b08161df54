/*
 * Turns chunked reads from an input stream into single lines. Next first uses bytes left over from
 * the previous read, and reads again when these hold no line feed, collecting the pieces in line_.
 * The view in text_ points into line_, so both are reset together at the start of a call.
 */
#include "providers/acp/line_reader.h"

#include <cstring>
#include <limits>

namespace kelvara::acp {

LineReader::LineReader(InputStream& in, logging::Logger logger)
    : in_(in), logger_(std::move(logger)), buf_(kBufferBytes) {}

void LineReader::LogLong(std::string_view msg, std::size_t line_bytes,
                         std::optional<std::uint64_t> threshold) const {
  if (threshold) {
    logger_.Warn(msg, {{"line_bytes", static_cast<std::int64_t>(line_bytes)},
                       {"warn_threshold_bytes", static_cast<std::int64_t>(*threshold)}});
  } else {
    logger_.Warn(msg, {{"line_bytes", static_cast<std::int64_t>(line_bytes)}});
  }
}

namespace {

// The order matters: the carriage return is last only once the line feed is gone. One of each is
// removed, so "a\r\r\n" gives "a\r".
std::string_view TrimLineEnd(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<bool> LineReader::Next(const base::Context& ctx) {
  constexpr std::uint64_t kMaxThreshold = std::numeric_limits<std::int64_t>::max();
  line_.clear();
  text_ = {};
  std::uint64_t threshold = kLargeLineBytes;
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_.data() + start_;
      const void* lf = std::memchr(begin, '\n', end_ - start_);
      if (lf != nullptr) {
        // The count includes the line feed, so start_ moves past it. With "a\nb\n" buffered, n is
        // 2 and the next call finds "b" without reading.
        const std::size_t n = static_cast<const char*>(lf) - begin + 1;
        line_.append(begin, n);
        start_ += n;
        text_ = TrimLineEnd(line_);
        if (line_.size() >= kLargeLineBytes) {
          LogLong("large JSON-RPC stdout line completed", text_.size(), std::nullopt);
        }
        return false;
      }
      line_.append(begin, end_ - start_);
      start_ = end_ = 0;
      // A loop, since one chunk may pass several thresholds. A line growing to 3 MiB warns at 1
      // and 2 MiB and leaves the threshold at 4 MiB.
      while (line_.size() >= threshold) {
        LogLong("large JSON-RPC stdout line still waiting for newline", line_.size(), threshold);
        // Capping instead of doubling keeps the threshold within int64, which LogLong casts it to.
        if (threshold > kMaxThreshold / 2) {
          threshold = kMaxThreshold;
          break;
        }
        threshold *= 2;
      }
    }
    start_ = end_ = 0;
    // On a read error the partial line stays in line_ until the next call clears it, while text_
    // is already empty.
    KV_ASSIGN_OR_RETURN(std::size_t n, in_.Read(ctx, std::span<char>(buf_)));
    if (n == 0) {
      if (line_.empty()) return true;
      if (line_.size() >= kLargeLineBytes) {
        LogLong("large JSON-RPC stdout line ended at EOF", line_.size(), std::nullopt);
      }
      text_ = TrimLineEnd(line_);
      return true;
    }
    end_ = n;
  }
}

}  // namespace kelvara::acp
