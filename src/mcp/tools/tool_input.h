// Helpers shared by the built-in tools' handlers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/file_system.h"

namespace kelvara::tools {

// The call's arguments decoded leniently (unknown keys ignored, absent keys
// zero), or "invalid input: <decoder's message>".
template <typename T>
base::Result<T> DecodeInput(std::string_view arguments) {
  auto input = base::Decode<T>(arguments, base::DecodeMode::kLenient);
  if (!input) return base::Unexpected(base::Wrap(input.error(), "invalid input"));
  return input;
}

// Lines of a file split at "\n" with one "\r" before it dropped; the last
// line need not end with "\n". A line longer than kMaxLineBytes ends the
// reading with ErrLineTooLong().
class LineReader {
 public:
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;

  explicit LineReader(platform::File& file) : file_(file) {}

  // The next line into `line`: true, or false at the end of the file.
  base::Result<bool> Next(std::string& line);

 private:
  platform::File& file_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

const base::Error& ErrLineTooLong();  // "line too long"

// Closes `file` as soon as ctx ends, so that a blocked read returns, until
// the guard is dropped. The file is shared so that a late close finds it.
class CloseOnDone {
 public:
  CloseOnDone(const base::Context& ctx, std::shared_ptr<platform::File> file);
  ~CloseOnDone();
  CloseOnDone(const CloseOnDone&) = delete;
  CloseOnDone& operator=(const CloseOnDone&) = delete;

 private:
  std::function<bool()> stop_;
};

// A file larger than this is neither read nor searched.
inline constexpr int64_t kMaxFileBytes = 10 * 1024 * 1024;

}  // namespace kelvara::tools
