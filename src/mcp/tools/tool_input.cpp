#include "mcp/tools/tool_input.h"

#include <array>
#include <span>

namespace kelvara::tools {

const base::Error& ErrLineTooLong() {
  static const base::Error* err = new base::Error("line too long");
  return *err;
}

base::Result<bool> LineReader::Next(std::string& line) {
  // The content of a line without its "\n" and the one "\r" before it.
  auto take = [&](std::size_t end, std::size_t next) -> base::Result<bool> {
    if (end > pos_ && buf_[end - 1] == '\r') --end;
    if (end - pos_ > kMaxLineBytes) return base::Unexpected(ErrLineTooLong());
    line.assign(buf_, pos_, end - pos_);
    pos_ = next;
    return true;
  };
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) return take(nl, nl + 1);
    // One byte more than a line may hold could still be its "\r".
    if (buf_.size() - pos_ > kMaxLineBytes + 1) return base::Unexpected(ErrLineTooLong());
    if (eof_) {
      if (pos_ >= buf_.size()) return false;
      return take(buf_.size(), buf_.size());
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    std::array<char, 32 * 1024> chunk;
    KV_ASSIGN_OR_RETURN(std::size_t n, file_.Read(std::span<char>(chunk)));
    if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk.data(), n);
    }
  }
}

CloseOnDone::CloseOnDone(const base::Context& ctx, std::shared_ptr<platform::File> file) {
  if (ctx.CanEnd()) {
    stop_ = base::AfterFunc(ctx, [file = std::move(file)] { (void)file->Close(); });
  }
}

CloseOnDone::~CloseOnDone() {
  if (stop_) stop_();
}

}  // namespace kelvara::tools
