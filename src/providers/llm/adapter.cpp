/*
 * Holds the provider-neutral side of talking to language models: stream events, provider failures
 * as error values, the hand-over of events between threads and the choice of an adapter by
 * protocol. EventQueue has a single slot: Send places an event and waits for Receive to take it,
 * so a producer cannot run ahead of its consumer. Both sides wait on one condition variable under
 * one mutex, which is why state changes signal all waiters.
 */
#include "providers/llm/adapter.h"

#include <fmt/format.h>

#include <cmath>

#include "base/unicode.h"
#include "base/unicode_case.h"
#include "providers/llm/anthropic_adapter.h"
#include "providers/llm/google_adapter.h"
#include "providers/llm/openai_adapter.h"

namespace kelvara::llm {
namespace {

// The advised wait in words: whole seconds, whole minutes, or hours to one
// decimal.
std::string FormatRetryAfter(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // The casts cut off rather than round: 59.9 seconds gives "59 seconds" and 119 seconds gives "1
  // minutes". Only hours keep a fraction, so 90 minutes gives "1.5 hours".
  if (d < minutes(1)) return fmt::format("{} seconds", duration_cast<seconds>(d).count());
  if (d < hours(1)) return fmt::format("{} minutes", duration_cast<minutes>(d).count());
  return fmt::format("{:.1f} hours", duration<double, std::ratio<3600>>(d).count());
}

}  // namespace

Event Event::OfToken(std::string token) {
  Event e;
  e.type = EventType::kToken;
  e.token = std::move(token);
  return e;
}
Event Event::OfThinking(std::string thinking) {
  Event e;
  e.type = EventType::kThinking;
  e.thinking = std::move(thinking);
  return e;
}
Event Event::OfToolCall(ToolCallData call) {
  Event e;
  e.type = EventType::kToolCall;
  e.tool_call = std::move(call);
  return e;
}
Event Event::OfComplete(CompleteData complete) {
  Event e;
  e.type = EventType::kComplete;
  e.complete = std::move(complete);
  return e;
}
Event Event::OfError(base::Error error) {
  Event e;
  e.type = EventType::kError;
  e.error = std::move(error);
  return e;
}

// The status is left out when it is zero or negative. With provider "p", message "m", status 429,
// retryable set and a wait of 30 seconds the text is "p: m (status=429, retryable=true), retry
// after 30 seconds".
std::string ProviderError::Text() const {
  std::string out = status_code > 0 ? fmt::format("{}: {} (status={}, retryable={})", provider, message,
                                                  status_code, retryable)
                                    : fmt::format("{}: {} (retryable={})", provider, message, retryable);
  if (retry_after) out += ", retry after " + FormatRetryAfter(*retry_after);
  return out;
}

// The error carries a copy of this struct as its detail, so callers can read the status and wait
// without parsing the text. The raw error, if there is one, becomes a cause and stays reachable
// through the chain.
base::Error ProviderError::ToError() const {
  std::vector<base::Error> causes;
  if (raw) causes.push_back(*raw);
  return base::Error::WithDetail(Text(), *this, std::move(causes));
}

const base::Error& ErrStreamIdleTimeout() {
  static const base::Error e("provider response stream idle timeout");
  return e;
}

bool EventQueue::Send(const base::Context& ctx, Event event) {
  base::MutexLock lock(mu_);
  // A context that already ended still hands the event to a consumer that
  // is waiting now, and to no one else.
  auto free_slot = [this]() KV_NO_THREAD_SAFETY_ANALYSIS { return closed_ || !slot_; };
  if (ctx.Done()) {
    if (receivers_ == 0 || closed_ || slot_) return false;
  } else if (!base::WaitCondition(ctx, mu_, cv_, free_slot) || closed_) {
    return false;
  }
  slot_ = std::move(event);
  const std::uint64_t mine = ++offered_;
  cv_.SignalAll();
  auto taken = [this, mine]() KV_NO_THREAD_SAFETY_ANALYSIS { return taken_ >= mine; };
  bool got = false;
  if (ctx.Done()) {
    // The context has already ended and can no longer bound the wait, so the departure of the last
    // receiver has to end it.
    auto taken_or_gone = [&]() KV_NO_THREAD_SAFETY_ANALYSIS { return taken() || receivers_ == 0; };
    cv_.Wait(mu_, taken_or_gone);
    got = taken();
  } else {
    // The event may have been taken just as the context ended; the second look keeps a delivered
    // event from being reported as unsent.
    got = base::WaitCondition(ctx, mu_, cv_, taken) || taken();
  }
  if (!got) {
    slot_.reset();
    cv_.SignalAll();
  }
  return got;
}

base::Result<std::optional<Event>> EventQueue::Receive(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  ++receivers_;
  cv_.SignalAll();
  auto ready = [this]() KV_NO_THREAD_SAFETY_ANALYSIS { return slot_.has_value() || closed_; };
  const bool ok = base::WaitCondition(ctx, mu_, cv_, ready);
  --receivers_;
  // The slot is looked at before `ok`, so an event that is already there is delivered even if the
  // context has ended or the queue was closed.
  if (slot_) {
    std::optional<Event> ev = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.SignalAll();
    return ev;
  }
  // Wakes a Send that waits with an ended context for the last receiver to leave.
  cv_.SignalAll();
  if (!ok) return base::Unexpected(*ctx.Err());
  // An empty optional means closed with nothing left to deliver, which keeps the end of the stream
  // apart from an error.
  return std::optional<Event>();
}

// An event already in the slot stays there and can still be received; a Send that has not yet
// placed its event is refused.
void EventQueue::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  cv_.SignalAll();
}

// The common fields are checked before the protocol, so a config with an empty provider and an
// unknown protocol reports the provider. The API key is not checked here but passed on to the
// chosen constructor.
base::Result<std::shared_ptr<Adapter>> NewAdapter(const AdapterConfig& config) {
  if (config.provider.empty()) return base::Unexpected("provider is required");
  if (config.base_url.empty()) {
    return base::Unexpected(fmt::format("base URL is required for provider {}", config.provider));
  }
  if (config.protocol == kProtocolGoogle) {
    KV_ASSIGN_OR_RETURN(auto a, NewGoogleAdapter(config.api_key, {WithGoogleBaseURL(config.base_url),
                                                                   WithGoogleProviderName(config.provider)}));
    return std::shared_ptr<Adapter>(std::move(a));
  }
  if (config.protocol == kProtocolOpenAI) {
    std::vector<OpenAIOption> options = {WithOpenAIProviderName(config.provider),
                                         WithOpenAIBaseURL(config.base_url)};
    if (config.allow_missing_api_key) options.push_back(WithOpenAIAllowMissingAPIKey());
    // One filled field is enough to send the whole metadata, with the other fields as they are,
    // empty ones included. With none filled the option is left out.
    if (!config.display_name.empty() || !config.description.empty() || !config.default_model.empty() ||
        !config.known_models.empty()) {
      ProviderMetadata meta;
      meta.name = config.provider;
      meta.display_name = config.display_name;
      meta.description = config.description;
      meta.default_model = config.default_model;
      meta.known_models = config.known_models;
      options.push_back(WithOpenAIMetadata(meta));
    }
    KV_ASSIGN_OR_RETURN(auto a, NewOpenAIAdapter(config.api_key, std::move(options)));
    return std::shared_ptr<Adapter>(std::move(a));
  }
  if (config.protocol == kProtocolAnthropic) {
    KV_ASSIGN_OR_RETURN(auto a, NewAnthropicAdapter(config.api_key, {WithAnthropicBaseURL(config.base_url),
                                                                      WithAnthropicProviderName(config.provider)}));
    return std::shared_ptr<Adapter>(std::move(a));
  }
  return base::Unexpected(fmt::format("unsupported protocol: {}", config.protocol));
}

// Matches parts of the lower-cased name, and the first hit wins, so the order counts: a name with
// both "deepseek" and "qwen" gets 0.55. The narrower test for "kimi" with "thinking" has to
// precede plain "kimi", or such models would get 0.6 instead of 1.0. No match gives no value
// rather than a general default.
std::optional<double> GetDefaultTemperature(std::string_view model) {
  const std::string m = base::ToLower(model);
  auto has = [&](std::string_view s) { return m.find(s) != std::string::npos; };
  if (has("qwen")) return 0.55;
  if (has("gemini")) return 1.0;
  if (has("kimi") && has("thinking")) return 1.0;
  if (has("kimi")) return 0.6;
  if (has("deepseek")) return 0.7;
  return std::nullopt;
}

// The first argument plays no part in the decision. " Image/PNG " with one byte of data counts as
// an image, while the same type with absent or empty data does not.
bool IsImageAttachment(std::string_view, std::string_view mime_type,
                       const std::optional<std::vector<std::uint8_t>>& data) {
  const std::string m = base::ToLower(base::TrimSpace(mime_type));
  return m.starts_with("image/") && data && !data->empty();
}

}  // namespace kelvara::llm
