// The one streaming interface over the LLM wire protocols of direct-model
// turns: the adapter contract, its events, the provider error and the
// factory that picks an adapter by protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_raw.h"
#include "base/sync.h"
#include "providers/llm/message.h"
#include "providers/llm/provider_metadata.h"
#include "providers/llm/tool.h"
#include "providers/llm/usage.h"

namespace kelvara::llm {

// The options of one request. `provider` is carried for the caller: the
// adapters use their own provider name.
struct StreamOptions {
  std::string model{};
  std::string provider{};
  std::vector<Tool> tools{};
  // Vendor switches; each adapter accepts its own keys and refuses others.
  std::map<std::string, std::string> provider_options{};
  std::int64_t max_tokens = 0;  // 0 or less: not set
  std::optional<double> temperature{};
};

enum class EventType : int {
  kToken = 0,
  kToolCall = 1,
  kThinking = 2,
  kComplete = 3,
  kError = 4,
};

// One finished tool call of a stream. `input` may be empty when the model
// sent no argument text.
struct ToolCallData {
  std::string id{};
  std::string name{};
  base::RawJSON input{};

  bool operator==(const ToolCallData&) const = default;
};

// The end of a successful answer. The token counts equal
// usage->prompt_tokens and usage->completion_tokens.
struct CompleteData {
  std::string message_id{};
  std::string content{};
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<Usage> usage{};

  bool operator==(const CompleteData&) const = default;
};

// One item of a stream; only the member of its type is filled.
struct Event {
  EventType type = EventType::kToken;
  std::string token{};
  std::string thinking{};
  std::optional<ToolCallData> tool_call{};
  std::optional<CompleteData> complete{};
  std::optional<base::Error> error{};  // a ProviderError

  static Event OfToken(std::string token);
  static Event OfThinking(std::string thinking);
  static Event OfToolCall(ToolCallData call);
  static Event OfComplete(CompleteData complete);
  static Event OfError(base::Error error);
};

// The classes of provider failure.
using ErrorCategory = std::string;
inline constexpr std::string_view kErrorAuthentication = "authentication";
inline constexpr std::string_view kErrorRateLimit = "rate_limit";
inline constexpr std::string_view kErrorContextLength = "context_length";
inline constexpr std::string_view kErrorInvalidRequest = "invalid_request";
inline constexpr std::string_view kErrorServer = "server_error";
inline constexpr std::string_view kErrorContentFilter = "content_filter";
inline constexpr std::string_view kErrorExecution = "execution";
inline constexpr std::string_view kErrorUnknown = "unknown";

// The one error type adapters report. Carried as the detail of a
// base::Error (see ToError) that wraps `raw`, so Is() sees the cause.
struct ProviderError {
  ErrorCategory category{};
  std::string message{};
  int status_code = 0;
  bool retryable = false;
  std::optional<std::chrono::nanoseconds> retry_after{};
  std::string provider{};
  std::optional<base::Error> raw{};

  // "<provider>: <message> (status=<n>, retryable=<b>)", the status part
  // only when above 0, then ", retry after <duration in words>".
  std::string Text() const;
  base::Error ToError() const;
};

// "provider response stream idle timeout": the cause of the idle time-out
// error, found with base::Is.
const base::Error& ErrStreamIdleTimeout();

using Protocol = std::string;
inline constexpr std::string_view kProtocolOpenAI = "openai";
inline constexpr std::string_view kProtocolAnthropic = "anthropic";
inline constexpr std::string_view kProtocolGoogle = "google";

// The queue of one stream, Go's unbuffered channel: each Send waits until
// the consumer takes the event or the sender's context ends. One task
// sends and closes; the consumer reads until Receive gives nullopt or
// cancels the stream's context. Thread-safe.
class EventQueue {
 public:
  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // False when the event was not taken: ctx ended first (an event offered
  // after ctx ended reaches only a consumer already waiting) or the queue
  // is closed.
  bool Send(const base::Context& ctx, Event event);
  // The next event; nullopt once closed; ctx's error when ctx ends first.
  base::Result<std::optional<Event>> Receive(const base::Context& ctx);
  void Close();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<Event> slot_ KV_GUARDED_BY(mu_);
  std::uint64_t offered_ KV_GUARDED_BY(mu_) = 0;
  std::uint64_t taken_ KV_GUARDED_BY(mu_) = 0;
  int receivers_ KV_GUARDED_BY(mu_) = 0;
  bool closed_ KV_GUARDED_BY(mu_) = false;
};

using EventStream = std::shared_ptr<EventQueue>;

// A model API that streams answers. Implementations hold no mutable state
// between calls and may serve several streams at once.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Capabilities GetCapabilities() const = 0;
  virtual ProviderMetadata GetMetadata() const = 0;
  virtual base::Result<std::vector<Model>> ListModels(const base::Context& ctx) const = 0;
  virtual std::string Provider() const = 0;
  // Starts one answer. A request that cannot be built (and, for Gemini, a
  // failed connection or HTTP status) is returned at once; otherwise the
  // queue carries tokens, tool calls and thinking, then at most one
  // EventComplete or EventError, and closes.
  virtual base::Result<EventStream> Stream(const base::Context& ctx, const std::vector<Message>& messages,
                                           const StreamOptions& options) const = 0;
};

// The one argument of NewAdapter.
struct AdapterConfig {
  std::string provider{};
  std::string api_key{};
  std::string base_url{};
  Protocol protocol{};
  std::string display_name{};
  std::string description{};
  std::string default_model{};
  std::vector<Model> known_models{};
  bool allow_missing_api_key = false;
};

// The adapter for config.protocol. Fails with "provider is required",
// "base URL is required for provider <p>", "unsupported protocol: <p>"
// (plain errors) or the adapter constructor's ProviderError.
base::Result<std::shared_ptr<Adapter>> NewAdapter(const AdapterConfig& config);

// The temperature sent when the caller gives none, by model name; nullopt
// sends none.
std::optional<double> GetDefaultTemperature(std::string_view model);

// Whether an attachment is sent to a model: an image MIME type with data.
bool IsImageAttachment(std::string_view name, std::string_view mime_type,
                       const std::optional<std::vector<std::uint8_t>>& data);

}  // namespace kelvara::llm
