// What the three adapters share: the request failure they report, the
// HTTP exchange with a server-sent-event answer, and their log records.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "logging/logger.h"
#include "platform/http_client.h"
#include "providers/llm/adapter.h"

namespace kelvara::llm::internal {

// One tool call being assembled during a stream; pending calls are held
// by index.
struct ToolCallDelta {
  std::int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;  // the argument text received so far
};

// A ProviderError {"invalid_request", 400, not retryable}.
base::Error InvalidRequest(std::string_view provider, std::string message,
                           std::optional<base::Error> raw = std::nullopt);

// A ProviderError with the given class; `raw` becomes its cause.
base::Error Classified(std::string_view provider, std::string_view category, std::string message, int status,
                       bool retryable, std::optional<base::Error> raw);

// "unknown direct-model provider option <key>".
base::Error UnknownOption(std::string_view provider, std::string_view key);

// The temperature a request carries: the caller's, else the model's
// default.
std::optional<double> EffectiveTemperature(const StreamOptions& options);

// A JSON number from an integer, written exactly.
base::JsonValue IntValue(std::int64_t n);

// Members of a decoded vendor record: a string member ("" when absent or
// not a string), an integer member (nullopt when absent, null or not a
// number), an object or array member (nullptr otherwise).
std::string StringMember(const base::JsonValue& v, std::string_view key);
std::optional<std::int64_t> IntMember(const base::JsonValue* v, std::string_view key);
const base::JsonValue* ObjectMember(const base::JsonValue* v, std::string_view key);
const base::JsonValue::Array* ArrayMember(const base::JsonValue* v, std::string_view key);

// The input schema as a JSON object; nullopt when it is empty or is not
// one.
std::optional<base::JsonValue> SchemaObject(const base::RawJSON& schema);

// base64 of an attachment's data.
std::string DataBase64(const std::optional<std::vector<std::uint8_t>>& data);

// `base` without trailing slashes, "/" and `path`.
std::string JoinURL(std::string_view base, std::string_view path);

// Splits a body into lines (a "\r" before the "\n" dropped). A line longer
// than `max_line` fails with "bufio.Scanner: token too long".
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) { buf_.reserve(max_line); }
  using LineFunc = std::function<base::Status(std::string_view)>;
  base::Status Feed(std::string_view data, const LineFunc& on_line);
  // The last line when the body did not end with a line feed.
  base::Status Finish(const LineFunc& on_line);

 private:
  std::size_t max_line_;
  std::string buf_;
};

// One server-sent event: its `event:` name (may be empty) and its `data:`
// lines joined by line feeds.
struct SSEEvent {
  std::string event;
  std::string data;
};

// Assembles server-sent events from lines.
class SSEAssembler {
 public:
  using EventFunc = std::function<base::Status(const SSEEvent&)>;
  base::Status Line(std::string_view line, const EventFunc& on_event);
  base::Status Finish(const EventFunc& on_event);

 private:
  SSEEvent pending_;
  bool has_data_ = false;
};

// POSTs `body` as JSON and hands each event of a 2xx answer to `on_event`
// as it arrives. A refused answer fails with `POST "<url>": <status line>
// <body>` as the vendors' client libraries word it; a failed transfer with
// the HTTP client's error.
base::Status PostForEvents(const base::Context& ctx, const platform::HTTPClient& http, const std::string& url,
                           platform::HTTPHeaders headers, std::string body,
                           const SSEAssembler::EventFunc& on_event);

class AdapterLog;

// The common start of Stream for the adapters whose task does the whole
// exchange: defaults the temperature, builds the body (a refusal is
// returned), logs "stream starting", and runs `run` on a task of its own
// with the new queue, the encoded body and the model.
using BuildFunc = std::function<base::Result<base::JsonValue>(const StreamOptions&)>;
using RunFunc = std::function<void(const EventStream& queue, std::string body, std::string model)>;
base::Result<EventStream> StartStream(const AdapterLog& log, std::size_t message_count, const StreamOptions& options,
                                      const BuildFunc& build, RunFunc run);

// The log records every adapter writes; each carries `provider`.
class AdapterLog {
 public:
  AdapterLog(logging::Logger logger, std::string provider)
      : logger_(std::move(logger)), provider_(std::move(provider)) {}
  void StreamStarting(const std::string& model, std::size_t messages, bool has_tools) const;
  const logging::Logger& logger() const { return logger_; }
  const std::string& provider() const { return provider_; }

 private:
  logging::Logger logger_;
  std::string provider_;
};

}  // namespace kelvara::llm::internal
