// Reading an agent's output one line at a time, with no limit on a line's
// length and warnings while a very long line is still arriving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "providers/acp/stream.h"

namespace kelvara::acp {

// Lines from the size of which on the reader warns.
inline constexpr std::size_t kLargeLineBytes = 1 << 20;

// Reads through a 64 KiB buffer into one line buffer that is reused and
// grows to the longest line seen. Not thread-safe: one reader task.
class LineReader {
 public:
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  LineReader(InputStream& in, logging::Logger logger);

  // Reads the next line into Text() and returns whether the stream ended
  // right after it (a final partial line, or an empty one with nothing
  // read). A read error other than the end of the stream is returned as
  // is, with no line. Logs (warn) "large JSON-RPC stdout line
  // still waiting for newline" each time a line being read reaches the
  // threshold, which starts at 1 MiB per line and doubles; "... completed"
  // or "... ended at EOF" for a line of at least 1 MiB.
  base::Result<bool> Next(const base::Context& ctx);
  // The last line read, without its line feed and one carriage return
  // before it; valid until the next Next().
  std::string_view Text() const { return text_; }

 private:
  void LogLong(std::string_view msg, std::size_t line_bytes,
               std::optional<std::uint64_t> threshold) const;

  InputStream& in_;
  logging::Logger logger_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
  std::string line_;
  std::string_view text_;
};

}  // namespace kelvara::acp
