// The conversation of a direct-model turn as it travels inside a
// dispatched turn. The keys are part of the engine link: they must not
// change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/go_type_name.h"
#include "base/json.h"

namespace kelvara::llm {

// One file attached to a user message. `data` stays unset (null on the
// wire) when the sender gave none, as Go's nil byte slice.
struct Attachment {
  std::string name;
  std::string mime_type;
  std::optional<std::vector<std::uint8_t>> data;

  bool operator==(const Attachment&) const = default;

  static constexpr auto JsonFields() {
    using T = Attachment;
    return base::JsonRecord("llm.Attachment", base::JsonField("name", &T::name),
                            base::JsonField("mime_type", &T::mime_type),
                            base::JsonField("data", &T::data));
  }
};
KV_JSON_DECLARE(Attachment);

// A tool call an assistant message asked for; `arguments` is the JSON
// object as the model wrote it (null when unset).
struct ToolCall {
  std::string id;
  std::string name;
  base::RawJSON arguments;

  bool operator==(const ToolCall&) const = default;

  static constexpr auto JsonFields() {
    using T = ToolCall;
    return base::JsonRecord("llm.ToolCall", base::JsonField("id", &T::id),
                            base::JsonField("name", &T::name),
                            base::JsonField("arguments", &T::arguments));
  }
};
KV_JSON_DECLARE(ToolCall);

// The answer a tool message carries. A non-empty `error` marks the call
// failed.
struct ToolResultData {
  std::string tool_call_id;
  std::string result;
  std::string error;

  bool operator==(const ToolResultData&) const = default;

  static constexpr auto JsonFields() {
    using T = ToolResultData;
    return base::JsonRecord("llm.ToolResultData",
                            base::JsonField("tool_call_id", &T::tool_call_id),
                            base::JsonField("result", &T::result),
                            base::JsonField("error", &T::error, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ToolResultData);

// One message of the conversation. `role` is "system", "user",
// "assistant" or "tool"; readers skip any other. A tool message's answer
// is read from `tool_result` only.
struct Message {
  std::string role;
  std::string content;
  std::vector<Attachment> attachments;
  std::string tool_call_id;
  std::string name;
  std::vector<ToolCall> tool_calls;
  std::optional<ToolResultData> tool_result;

  bool operator==(const Message&) const = default;

  static constexpr auto JsonFields() {
    using T = Message;
    return base::JsonRecord(
        "llm.Message", base::JsonField("role", &T::role),
        base::JsonField("content", &T::content),
        base::JsonField("attachments", &T::attachments, base::kOmitEmpty),
        base::JsonField("tool_call_id", &T::tool_call_id, base::kOmitEmpty),
        base::JsonField("name", &T::name, base::kOmitEmpty),
        base::JsonField("tool_calls", &T::tool_calls, base::kOmitEmpty),
        base::JsonField("tool_result", &T::tool_result, base::kNullable));
  }
};
KV_JSON_DECLARE(Message);

}  // namespace kelvara::llm
