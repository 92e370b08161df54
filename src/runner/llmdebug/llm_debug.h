// The process-wide debug log of direct-model turns: one JSON line for
// every request a turn sends to a model and every answer it gets, with the
// secrets that commonly appear in prompts and tool output masked. The same
// records go, at info level, through the process-wide logger.
//
// Thread-safe: one package lock serialises Configure, Close and each
// line's write; the process-log step runs outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/websocket_client.h"
#include "providers/llm/message.h"
#include "providers/llm/tool.h"

namespace kelvara::llmdebug {

// An attachment as the log shows it: its size, never its data.
struct Attachment {
  std::string name{};
  std::string mime_type{};
  std::int64_t bytes = 0;

  static constexpr auto JsonFields() {
    using T = Attachment;
    return base::JsonRecord("llmdebug.Attachment", base::JsonField("name", &T::name),
                            base::JsonField("mime_type", &T::mime_type), base::JsonField("bytes", &T::bytes));
  }
};
KV_JSON_DECLARE(Attachment);

struct Message {
  std::string role{};
  std::string content{};
  std::vector<Attachment> attachments{};
  std::string tool_call_id{};
  std::string name{};
  std::vector<llm::ToolCall> tool_calls{};
  std::optional<llm::ToolResultData> tool_result{};

  static constexpr auto JsonFields() {
    using T = Message;
    return base::JsonRecord("llmdebug.Message", base::JsonField("role", &T::role),
                            base::JsonField("content", &T::content),
                            base::JsonField("attachments", &T::attachments, base::kOmitEmpty),
                            base::JsonField("tool_call_id", &T::tool_call_id, base::kOmitEmpty),
                            base::JsonField("name", &T::name, base::kOmitEmpty),
                            base::JsonField("tool_calls", &T::tool_calls, base::kOmitEmpty),
                            base::JsonField("tool_result", &T::tool_result, base::kNullable));
  }
};
KV_JSON_DECLARE(Message);

// The keys every record starts with, always written.
struct RecordHead {
  std::string type{};
  std::string event = "llm_communication";
  std::string phase{};
  std::string timestamp{};  // set when logged, if empty
  std::int64_t round = 0;
  std::string chat_id{};
  std::string session_id{};
  std::string turn_id{};
  std::string provider_type{};
  std::string provider_name{};
  std::string model{};

  static constexpr auto JsonFields() {
    using T = RecordHead;
    return base::JsonRecord(
        "llmdebug.RecordHead", base::JsonField("type", &T::type), base::JsonField("event", &T::event),
        base::JsonField("phase", &T::phase), base::JsonField("timestamp", &T::timestamp),
        base::JsonField("round", &T::round), base::JsonField("chat_id", &T::chat_id),
        base::JsonField("session_id", &T::session_id), base::JsonField("turn_id", &T::turn_id),
        base::JsonField("provider_type", &T::provider_type), base::JsonField("provider_name", &T::provider_name),
        base::JsonField("model", &T::model));
  }
};
KV_JSON_DECLARE(RecordHead);

// One round attempt's request. Every key is always written.
struct Request {
  RecordHead head{.type = "direct_llm_request", .phase = "request"};
  std::string workspace_path{};
  std::string system_prompt{};
  std::optional<std::vector<std::string>> tools{};  // null when none
  std::optional<std::vector<Message>> messages{};

  static constexpr auto JsonFields() {
    using T = Request;
    return base::JsonRecord("llmdebug.Request", base::JsonEmbedded(&T::head),
                            base::JsonField("workspace_path", &T::workspace_path),
                            base::JsonField("system_prompt", &T::system_prompt), base::JsonField("tools", &T::tools),
                            base::JsonField("messages", &T::messages));
  }
};
KV_JSON_DECLARE(Request);

// One round's answer or failure.
struct Response {
  RecordHead head{.type = "direct_llm_response", .phase = "response"};
  std::string content{};
  std::vector<llm::ToolCall> tool_calls{};
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::string error{};

  static constexpr auto JsonFields() {
    using T = Response;
    return base::JsonRecord("llmdebug.Response", base::JsonEmbedded(&T::head),
                            base::JsonField("content", &T::content, base::kOmitEmpty),
                            base::JsonField("tool_calls", &T::tool_calls, base::kOmitEmpty),
                            base::JsonField("input_tokens", &T::input_tokens, base::kOmitEmpty),
                            base::JsonField("output_tokens", &T::output_tokens, base::kOmitEmpty),
                            base::JsonField("error", &T::error, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(Response);

// Who a request belongs to.
struct TurnIdentity {
  std::string chat_id{};
  std::string session_id{};
  std::string turn_id{};
  std::string provider_type{};
  std::string provider_name{};
  std::string model{};
  std::string workspace_path{};
};

// "kelvara-llm-debug.log.jsonl" beside KELVARA_RUNNER_LOG_PATH when that is
// set, else the data environment's debug log file; empty when neither can
// be found (no file).
std::string ResolveLogPath(const platform::EnvLookup& lookup);

// Closes any open file, then opens `path` (trimmed) rotating at 50 MiB
// with 5 backups; an empty path only closes. Returns the opening error.
base::Status Configure(std::string_view path);
void Close();

Request NewRequest(std::int64_t round, const std::vector<llm::Message>& conversation,
                   const std::vector<llm::Tool>& tools, const TurnIdentity& turn);

// Neither reports failure: a record that cannot be encoded or written is
// logged at warning level and dropped.
void LogRequest(Request request);
void LogResponse(Response response);

// Masks bearer tokens, secret URL parameters and known vendor keys.
std::string RedactString(std::string_view text);

}  // namespace kelvara::llmdebug
