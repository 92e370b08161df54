// The checks the protocol fuzz target runs on each input; the corpus replay
// test runs the same ones. The input is an agent's output: it is split into
// lines by the line reader (fed in uneven chunks), each line is classified,
// and every notification's parameters go through ParseSessionUpdate and
// tool content derivation. A broken invariant aborts.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "providers/acp/message.h"
#include "providers/acp/events.h"
#include "providers/acp/line_reader.h"

namespace kelvara::acp::protocol_fuzz {

// Hands out the input in chunks of varying size, then the end of stream.
class ChunkedInput final : public InputStream {
 public:
  explicit ChunkedInput(std::string_view data) : data_(data) {}
  base::Result<std::size_t> Read(const base::Context&, std::span<char> buf) override {
    const std::size_t want = 1 + (step_++ * 7919) % 4099;
    const std::size_t n = std::min({want, buf.size(), data_.size()});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t step_ = 0;
};

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline void RunOne(std::string_view input) {
  ChunkedInput in(input);
  LineReader reader(in, logging::Logger());
  std::size_t consumed = 0;
  for (;;) {
    auto eof = reader.Next(base::Context::Background());
    Check(eof.has_value());
    const std::string_view text = reader.Text();
    Check(text.find('\n') == std::string_view::npos);
    consumed += text.size();
    Check(consumed <= input.size());
    if (!text.empty()) {
      if (auto msg = ParseMessage(text)) {
        Check(msg->request.has_value() != msg->response.has_value());
        if (msg->request && !msg->request->params.empty()) {
          if (auto ev = ParseSessionUpdate(msg->request->params.text); ev && *ev) {
            Check(!ACPEventTypeText((*ev)->type).empty());
          }
          (void)RawOutputToContent(msg->request->params);
        }
      }
    }
    if (*eof) break;
  }
}

}  // namespace kelvara::acp::protocol_fuzz
