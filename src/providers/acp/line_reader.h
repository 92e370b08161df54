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

// One line: the text without its line feed and one carriage return before
// it; `eof` when the stream ended right after it (a final partial line, or
// an empty line with nothing read).
struct Line {
  std::string_view text;  // valid until the next Next()
  bool eof = false;
};

// Reads through a 64 KiB buffer into one line buffer that is reused and
// grows to the longest line seen. Not thread-safe: one reader task.
class LineReader {
 public:
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  LineReader(InputStream& in, logging::Logger logger);

  // The next line. A read error other than the end of the stream is
  // returned as is, with no line. Logs (warn) "large JSON-RPC stdout line
  // still waiting for newline" each time a line being read reaches the
  // threshold, which starts at 1 MiB per line and doubles; "... completed"
  // or "... ended at EOF" for a line of at least 1 MiB.
  base::Result<Line> Next(const base::Context& ctx);

 private:
  void LogLong(std::string_view msg, std::size_t line_bytes,
               std::optional<std::uint64_t> threshold) const;

  InputStream& in_;
  logging::Logger logger_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
  std::string line_;
};

}  // namespace kelvara::acp
