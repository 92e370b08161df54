// Helpers of this folder's tests: reading a whole stream, serving a
// scripted server-sent-event answer, and reading the requests' bodies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/json_value.h"
#include "base/task.h"
#include "platform/loopback_http_server_testing.h"
#include "providers/llm/adapter.h"

namespace kelvara::llm::testing {

inline Message Msg(std::string role, std::string content, std::vector<Attachment> attachments = {},
                   std::vector<ToolCall> tool_calls = {}, std::optional<ToolResultData> tool_result = std::nullopt) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.attachments = std::move(attachments);
  m.tool_calls = std::move(tool_calls);
  m.tool_result = std::move(tool_result);
  return m;
}

inline Tool ToolNamed(std::string name, base::RawJSON input_schema = base::RawJSON(), std::string description = "") {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = std::move(input_schema);
  return t;
}

// Every event of a stream, read until it closes.
inline std::vector<Event> Drain(const EventStream& stream) {
  std::vector<Event> out;
  for (;;) {
    auto ev = stream->Receive(base::Context::Background());
    if (!ev || !*ev) return out;
    out.push_back(std::move(**ev));
  }
}

// One piece of a scripted answer: bytes to write after a pause.
struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};

// A server that answers every request with `status` and the pieces. Firing
// `stop` cuts the pauses short (so that a server can be torn down).
inline platform::testing::LoopbackHandler Scripted(std::vector<Piece> pieces, int status = 200,
                                                   std::shared_ptr<base::Signal> stop = nullptr) {
  if (!stop) stop = std::make_shared<base::Signal>();
  return [pieces = std::move(pieces), status, stop](platform::testing::LoopbackConn& c,
                                                    const platform::testing::LoopbackRequest&) {
    if (status != 200) {
      std::string body;
      for (const Piece& p : pieces) body += p.bytes;
      c.WriteAnswer(status, "Refused", body);
      return;
    }
    if (!c.WriteStreamHead(200, "text/event-stream")) return;
    for (const Piece& p : pieces) {
      if (p.pause.count() > 0 && stop->WaitFor(p.pause)) return;
      if (!c.Write(p.bytes)) return;
    }
  };
}

// "data: <json>\n\n".
inline Piece Data(std::string json, std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  return Piece{"data: " + json + "\n\n", pause};
}

inline base::JsonValue Body(const platform::testing::LoopbackRequest& r) {
  auto v = base::JsonValue::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : base::JsonValue();
}

inline std::string Encoded(const base::JsonValue& v) { return v.Encode().value_or("<unencodable>"); }

inline const ProviderError* Provider(const Event& ev) {
  return ev.error ? base::As<ProviderError>(*ev.error) : nullptr;
}

}  // namespace kelvara::llm::testing
