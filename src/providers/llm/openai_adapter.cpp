/*
 * Talks to an OpenAI-style chat completions endpoint and turns its chunked answer into stream
 * events. Stream has the body built by BuildParams and hands over a callback that runs RunStream,
 * which posts the request, collects each server-sent event into a StreamState and forwards text
 * and thinking as they arrive. Tool calls are held back until the answer has ended, because their
 * arguments come in fragments. An IdleWatchdog on a pool task cancels the request when chunks stop
 * making progress. RunStream closes the queue on both of its ways out, after at most one complete
 * or error event.
 */
#include "providers/llm/openai_adapter.h"

#include <algorithm>
#include <array>

#include "base/bounded_queue.h"
#include "base/duration.h"
#include "base/strconv.h"
#include "base/task.h"
#include "base/unicode.h"
#include "base/unicode_case.h"
#include "providers/llm/adapter_internal.h"

namespace kelvara::llm {
namespace {

using base::JsonValue;
using internal::IntMember;
using internal::StringMember;

constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1";

// Goes by prefix after lowering the case, so "O3-mini" counts and "openai/o3" does not. The answer
// changes the system role, the name of the token limit and whether a temperature is sent.
bool IsOSeriesModel(std::string_view model) {
  const std::string m = base::ToLower(model);
  return m.starts_with("o1") || m.starts_with("o3") || m.starts_with("o4");
}

// The search is case-sensitive; NormalizeOpenAIError lowers its text first, so the phrases it
// passes must be in lower case.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::ranges::any_of(phrases, [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// Content takes one of two shapes: a plain string when no attachment qualifies as an image,
// otherwise an array of parts with the images first and the text last. Images travel inline as
// data URLs, and other attachments are skipped.
JsonValue::Object UserContent(const Message& m) {
  JsonValue::Array parts;
  for (const Attachment& a : m.attachments) {
    if (!IsImageAttachment(a.name, a.mime_type, a.data)) continue;
    parts.push_back(JsonValue::Object{
        {"type", "image_url"},
        {"image_url", JsonValue::Object{{"url", "data:" + a.mime_type + ";base64," + internal::DataBase64(a.data)}}}});
  }
  if (parts.empty()) return {{"role", "user"}, {"content", m.content}};
  parts.push_back(JsonValue::Object{{"type", "text"}, {"text", m.content}});
  return {{"role", "user"}, {"content", std::move(parts)}};
}

// Keeps the order of the conversation. A message with an unknown role, or a tool message without a
// tool_result, adds nothing to the output.
JsonValue::Array ConvertMessages(const std::vector<Message>& messages, bool o_series) {
  JsonValue::Array out;
  for (const Message& m : messages) {
    if (m.role == "system") {
      out.push_back(JsonValue::Object{{"role", o_series ? "developer" : "system"}, {"content", m.content}});
    } else if (m.role == "user") {
      out.push_back(UserContent(m));
    } else if (m.role == "assistant" && !m.tool_calls.empty()) {
      JsonValue::Array calls;
      for (const ToolCall& c : m.tool_calls) {
        // The arguments go out as a string holding JSON text, not as a nested object, which is the
        // form this API uses.
        calls.push_back(JsonValue::Object{
            {"id", c.id},
            {"type", "function"},
            {"function", JsonValue::Object{{"name", c.name}, {"arguments", c.arguments.text}}}});
      }
      out.push_back(JsonValue::Object{{"role", "assistant"}, {"content", m.content}, {"tool_calls", std::move(calls)}});
    } else if (m.role == "assistant") {
      out.push_back(JsonValue::Object{{"role", "assistant"}, {"content", m.content}});
    } else if (m.role == "tool" && m.tool_result) {
      const ToolResultData& r = *m.tool_result;
      // One content field carries either outcome: a non-empty error replaces the result, so the
      // two are not sent together.
      out.push_back(JsonValue::Object{{"role", "tool"},
                                      {"tool_call_id", r.tool_call_id},
                                      {"content", r.error.empty() ? r.result : r.error}});
    }
  }
  return out;
}

JsonValue::Array ConvertTools(const std::vector<Tool>& tools) {
  JsonValue::Array out;
  for (const Tool& t : tools) {
    JsonValue::Object fn{{"name", t.name}, {"description", t.description}};
    // Without a usable schema object the `parameters` key is left out and the tool is still
    // offered.
    if (auto schema = internal::SchemaObject(t.input_schema)) fn.emplace("parameters", std::move(*schema));
    out.push_back(JsonValue::Object{{"type", "function"}, {"function", std::move(fn)}});
  }
  return out;
}

// Either mark is enough: a model named "keepalive" or an id containing that word, in any letter
// case. Such chunks must neither supply the message id nor reset the idle clock.
bool IsKeepaliveChunk(const JsonValue& chunk) {
  return base::ToLower(StringMember(chunk, "model")) == "keepalive" ||
         base::ToLower(StringMember(chunk, "id")).find("keepalive") != std::string::npos;
}

// A string member of a delta read from its raw object; anything else gives
// nothing.
std::string ExtraString(const JsonValue& object, std::string_view key) { return StringMember(object, key); }

// Ends the stream when no chunk made progress for the whole time-out.
class IdleWatchdog {
 public:
  // The watched context is a child of the caller's, so a cancelled caller ends the request too,
  // while the watchdog's own cancel leaves the caller's context untouched. The pool task uses
  // `this`, so the object must stay in place until Stop has returned.
  IdleWatchdog(const base::Context& parent, std::chrono::nanoseconds timeout) : progress_(1) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    base::RunOnPool([this, timeout] { Run(timeout); });
  }
  ~IdleWatchdog() { Stop(); }
  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  const base::Context& context() const { return ctx_; }
  // Never waits: a full queue means a restart is already pending.
  void MarkProgress() { progress_.TryOffer(true); }
  bool TimedOut() const { return timed_out_.Fired(); }
  // Cancels before waiting, since Run would otherwise sleep out its time-out. RunStream calls this
  // once and the destructor calls it again, so a second call has to be harmless.
  void Stop() {
    cancel_();
    done_.Wait();
  }

 private:
  // Each round waits for one progress mark or the time-out. With a time-out of 60 s and a mark
  // after 59 s, a new 60 s wait begins.
  void Run(std::chrono::nanoseconds timeout) {
    for (;;) {
      auto [tick, stop_tick] = base::WithTimeout(ctx_, timeout);
      const bool progressed = progress_.Take(tick).has_value();
      stop_tick();
      if (progressed) continue;
      // No mark came. If the watched context is still live, the tick ran out by itself and this is
      // a real idle time-out; otherwise Stop or the caller ended the wait.
      if (!ctx_.Done()) {
        // Fired before the cancel, so that whoever sees the context end because of it already
        // finds TimedOut true.
        timed_out_.Fire();
        cancel_();
      }
      break;
    }
    done_.Fire();
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::BoundedQueue<bool> progress_;
  base::Signal timed_out_;
  base::Signal done_;
};

}  // namespace

namespace {
// Cache figures count as unreported until a report with a prompt count.
Usage UnreportedUsage() {
  Usage u;
  u.cache_unreported = true;
  return u;
}
}  // namespace

// What RunStream gathers from one answer. `pending` is keyed by the call's index, and being an
// ordered map it later gives the calls in index order, whatever order their fragments came in.
struct OpenAIAdapter::StreamState {
  std::string message_id;
  std::string finish_reason;
  std::string content;
  std::map<std::int64_t, internal::ToolCallDelta> pending;
  std::int64_t prompt = 0;
  std::int64_t completion = 0;
  Usage usage = UnreportedUsage();
  bool content_seen = false;
  bool finished = false;  // "[DONE]" arrived
  bool ended = false;     // the caller's context ended or the consumer left
};

// Classifies by wording alone, and the first match wins, so the order of the tests matters.
// "Invalid API key" must meet the authentication test before the general "invalid" one, and a 400
// that mentions the maximum context length must be classed as context_length before "400" makes it
// an invalid request. The original error is passed along as the cause.
base::Error NormalizeOpenAIError(std::string_view provider, const base::Error& err) {
  const std::string t = base::ToLower(err.Text());
  auto make = [&](std::string_view cat, int status, bool retry) {
    return internal::Classified(provider, cat, err.Text(), status, retry, err);
  };
  if (ContainsAny(t, {"authentication", "invalid api key", "unauthorized", "incorrect api key"})) {
    return make(kErrorAuthentication, 401, false);
  }
  if (ContainsAny(t, {"rate limit", "too many requests", "429"})) return make(kErrorRateLimit, 429, true);
  if (ContainsAny(t, {"context_length_exceeded", "maximum context length", "prompt exceeds max length",
                      "too many tokens"})) {
    return make(kErrorContextLength, 400, false);
  }
  if (ContainsAny(t, {"content_filter", "content policy"})) return make(kErrorContentFilter, 400, false);
  if (ContainsAny(t, {"500", "502", "503", "server error", "internal error"})) return make(kErrorServer, 500, true);
  if (ContainsAny(t, {"invalid", "bad request", "400"})) return make(kErrorInvalidRequest, 400, false);
  return make(kErrorUnknown, 0, false);
}

OpenAIOption WithOpenAIProviderName(std::string name) {
  return [name = std::move(name)](OpenAIConfig& c) { c.provider_name = name; };
}
OpenAIOption WithOpenAIBaseURL(std::string url) {
  return [url = std::move(url)](OpenAIConfig& c) { c.base_url = url; };
}
OpenAIOption WithOpenAIAllowMissingAPIKey() {
  return [](OpenAIConfig& c) { c.allow_missing_api_key = true; };
}
OpenAIOption WithOpenAIMetadata(ProviderMetadata metadata) {
  return [metadata = std::move(metadata)](OpenAIConfig& c) { c.metadata = metadata; };
}
OpenAIOption WithOpenAIStreamIdleTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](OpenAIConfig& c) { c.stream_idle_timeout = timeout; };
}

base::Result<std::shared_ptr<OpenAIAdapter>> NewOpenAIAdapter(std::string api_key,
                                                              std::vector<OpenAIOption> options) {
  OpenAIConfig cfg;
  // Options run in the given order, so a later one overrides an earlier one. The key and the
  // time-out are checked only afterwards, because options can change what is acceptable.
  for (const OpenAIOption& o : options) o(cfg);
  if (api_key.empty() && !cfg.allow_missing_api_key) {
    return base::Unexpected(internal::InvalidRequest(cfg.provider_name, "API key is required"));
  }
  if (cfg.stream_idle_timeout <= std::chrono::nanoseconds::zero()) {
    return base::Unexpected(internal::InvalidRequest(cfg.provider_name, "stream idle timeout must be positive"));
  }
  // Has to be owned by a shared_ptr from the start, since Stream calls shared_from_this.
  std::shared_ptr<OpenAIAdapter> a(new OpenAIAdapter());
  // Without a key no authorization header of any origin is sent.
  if (!api_key.empty()) a->headers_.emplace_back("Authorization", "Bearer " + api_key);
  for (const auto& [k, v] : cfg.headers) {
    if (api_key.empty() && base::ToLower(k) == "authorization") continue;
    a->headers_.emplace_back(k, v);
  }
  a->http_ = cfg.http;
  // An option can set an empty base URL; that falls back to the default.
  a->url_ = internal::JoinURL(cfg.base_url.empty() ? kDefaultBaseURL : cfg.base_url, "chat/completions");
  a->logger_ = cfg.logger;
  a->provider_name_ = cfg.provider_name;
  a->stream_idle_timeout_ = cfg.stream_idle_timeout;
  a->metadata_ = cfg.metadata;
  a->capabilities_ = cfg.capabilities;
  return a;
}

// Unset capabilities or metadata read as default values, and ListModels likewise gives an empty
// list instead of an error.
Capabilities OpenAIAdapter::GetCapabilities() const { return capabilities_.value_or(Capabilities{}); }
ProviderMetadata OpenAIAdapter::GetMetadata() const { return metadata_.value_or(ProviderMetadata{}); }
base::Result<std::vector<Model>> OpenAIAdapter::ListModels(const base::Context&) const {
  if (metadata_ && metadata_->known_models) return *metadata_->known_models;
  return std::vector<Model>{};
}

// The model must equal a listed name or continue it with '-'. So "glm-4.6-x" matches, while
// "glm-5.10" does not: after "glm-5.1" comes '0', and after "glm-5" comes '.'.
bool OpenAIAdapter::SupportsZAIToolStreaming(std::string_view model) const {
  if (provider_name_ != "zai" && provider_name_ != "zai-coding-plan") return false;
  static constexpr std::array<std::string_view, 7> kModels = {"glm-4.6", "glm-4.7", "glm-5",  "glm-5.1",
                                                               "glm-5.2", "glm-5.3", "glm-5.4"};
  const std::string m = base::ToLower(model);
  return std::ranges::any_of(kModels, [&](std::string_view k) {
    return m == k || (m.starts_with(k) && m.size() > k.size() && m[k.size()] == '-');
  });
}

// Builds the body in two passes: first the fields from the common options, then the provider
// options, which may refuse the whole request. Nothing is sent from here.
base::Result<JsonValue> OpenAIAdapter::BuildParams(const std::vector<Message>& messages,
                                                   const StreamOptions& options) const {
  const bool o_series = IsOSeriesModel(options.model);
  JsonValue::Object body{{"model", options.model},
                         {"messages", ConvertMessages(messages, o_series)},
                         {"stream", true},
                         {"stream_options", JsonValue::Object{{"include_usage", true}}}};
  if (options.max_tokens > 0) {
    // The o-series takes its limit under another key, and zero or a negative limit sends neither.
    // The temperature below is left out for that series even when one is set.
    body.emplace(o_series ? "max_completion_tokens" : "max_tokens", internal::IntValue(options.max_tokens));
  }
  if (auto t = internal::EffectiveTemperature(options); t && !o_series) body.emplace("temperature", *t);
  if (!options.tools.empty()) {
    body.emplace("tools", ConvertTools(options.tools));
    if (SupportsZAIToolStreaming(options.model)) body.emplace("tool_stream", true);
  }
  for (const auto& [key, value] : options.provider_options) {
    if (key == "reasoning_effort") {
      if (!value.empty()) body.insert_or_assign("reasoning_effort", value);
    } else if (key == "openrouter_reasoning_budget") {
      auto n = base::ParseInt(value, 10, 64);
      // "abc" fails to parse and its parse error is attached as the cause; "0" parses but is below
      // 1, so it is refused without a cause.
      if (!n || *n < 1) {
        return base::Unexpected(internal::InvalidRequest(
            provider_name_, "direct-model provider option openrouter_reasoning_budget must be a positive integer",
            n ? std::nullopt : std::optional<base::Error>(n.error())));
      }
      body.insert_or_assign("reasoning", JsonValue::Object{{"max_tokens", internal::IntValue(*n)}});
    } else if (key == "openrouter_reasoning_effort") {
      // Shares the `reasoning` key with the budget option above, so if both are given, the one
      // visited later replaces the other.
      body.insert_or_assign("reasoning", JsonValue::Object{{"effort", value}});
    } else {
      return base::Unexpected(internal::UnknownOption(provider_name_, key));
    }
  }
  return JsonValue(std::move(body));
}

base::Result<EventStream> OpenAIAdapter::Stream(const base::Context& ctx, const std::vector<Message>& messages,
                                                const StreamOptions& options) const {
  // The callback holds this pointer, which keeps the adapter alive while its stream runs even if
  // the caller drops its own. It copies `ctx` for the same reason, whereas the messages are needed
  // only to build the body.
  auto self = shared_from_this();
  return internal::StartStream(
      internal::AdapterLog(logger_, provider_name_), messages.size(), options,
      [&](const StreamOptions& o) { return BuildParams(messages, o); },
      [self, ctx](const EventStream& queue, std::string body, std::string model) {
        self->RunStream(ctx, queue, std::move(body), std::move(model));
      });
}

// Runs one answer from request to closed queue. The lambdas share `st` by reference, so it is
// complete once PostForEvents has returned and the outcome can be chosen from it.
void OpenAIAdapter::RunStream(const base::Context& ctx, const EventStream& queue, std::string body,
                              std::string model) const {
  StreamState st;
  IdleWatchdog watchdog(ctx, stream_idle_timeout_);
  // A failed send is remembered in `ended`, and from then on no closing event is attempted.
  auto send = [&](Event ev) {
    if (!queue->Send(ctx, std::move(ev))) st.ended = true;
    return !st.ended;
  };
  auto on_event = [&](const internal::SSEEvent& sse) -> base::Status {
    // Whatever follows "[DONE]" is ignored without being parsed.
    if (st.finished) return base::Ok();
    if (sse.data == "[DONE]") {
      st.finished = true;
      return base::Ok();
    }
    KV_ASSIGN_OR_RETURN(JsonValue chunk, JsonValue::Parse(sse.data));
    // An error can arrive inside a stream that began with status 200. Its message is kept in the
    // returned text, which NormalizeOpenAIError can then classify by its wording.
    if (const JsonValue* e = internal::ObjectMember(&chunk, "error")) {
      return base::Unexpected("received error while streaming: " + StringMember(*e, "message"));
    }
    if (ctx.Done()) {
      st.ended = true;
      return base::Unexpected(*ctx.Err());
    }
    const bool keepalive = IsKeepaliveChunk(chunk);
    // The first id from a chunk that is not a keepalive stays for the whole answer.
    if (st.message_id.empty() && !keepalive) st.message_id = StringMember(chunk, "id");
    // Events are collected first and sent after the whole chunk is read, so the progress mark is
    // set before a send can block on a slow consumer.
    std::vector<Event> events;
    bool progress_marks = false;
    if (const JsonValue::Array* choices = internal::ArrayMember(&chunk, "choices")) {
      for (const JsonValue& choice : *choices) {
        if (std::string fr = StringMember(choice, "finish_reason"); !fr.empty()) {
          st.finish_reason = fr;
          progress_marks = true;
        }
        const JsonValue* delta = internal::ObjectMember(&choice, "delta");
        if (delta == nullptr) continue;
        if (std::string text = StringMember(*delta, "content"); !text.empty()) {
          st.content += text;
          events.push_back(Event::OfToken(std::move(text)));
        }
        if (std::string thinking = ExtraString(*delta, "reasoning_content"); !thinking.empty()) {
          events.push_back(Event::OfThinking(std::move(thinking)));
        }
        if (const JsonValue::Array* calls = internal::ArrayMember(delta, "tool_calls")) {
          for (const JsonValue& call : *calls) {
            progress_marks = true;
            const std::int64_t index = IntMember(&call, "index").value_or(0);
            const JsonValue* fn = internal::ObjectMember(&call, "function");
            if (std::string id = StringMember(call, "id"); !id.empty()) {
              // A delta with an id opens the entry for its index, and later deltas with the same
              // index add text. For example, `{"a"` followed by `:1}` under index 0 gives
              // `{"a":1}`. Fragments whose index was never opened are dropped.
              st.pending[index] = internal::ToolCallDelta{index, std::move(id), fn ? StringMember(*fn, "name") : "", ""};
            }
            if (std::string args = fn ? StringMember(*fn, "arguments") : ""; !args.empty()) {
              if (auto it = st.pending.find(index); it != st.pending.end()) it->second.arguments += args;
            }
          }
        }
      }
    }
    const JsonValue* usage = internal::ObjectMember(&chunk, "usage");
    const auto prompt = IntMember(usage, "prompt_tokens");
    const auto completion = IntMember(usage, "completion_tokens");
    // Bytes alone are not progress: a chunk needs text, thinking, a finish reason, a tool call or
    // a positive token count. Empty deltas and keepalives leave the idle clock running.
    if (!keepalive && (!events.empty() || progress_marks || completion.value_or(0) > 0 || prompt.value_or(0) > 0)) {
      watchdog.MarkProgress();
    }
    for (Event& ev : events) {
      const std::string& text = ev.type == EventType::kToken ? ev.token : ev.thinking;
      // Whitespace alone does not count as a response, though it is still forwarded. The check
      // must come before the event is moved away.
      if (!base::TrimSpace(text).empty()) st.content_seen = true;
      if (!send(std::move(ev))) return base::Unexpected("stream consumer is gone");
    }
    // Reports replace the earlier figures and are not added up. A cached count of 0 is a reported
    // value; the cache is flagged unreported only when that member is missing.
    if (prompt) {
      st.prompt = *prompt;
      st.usage.cache_read_tokens = IntMember(internal::ObjectMember(usage, "prompt_tokens_details"), "cached_tokens");
      st.usage.reasoning_tokens =
          IntMember(internal::ObjectMember(usage, "completion_tokens_details"), "reasoning_tokens");
      st.usage.cache_unreported = !st.usage.cache_read_tokens;
    }
    if (completion) st.completion = *completion;
    return base::Ok();
  };
  // The request runs under the watchdog's context, while sends use the caller's, so an idle
  // time-out stops the request and still lets the error event through.
  base::Status result = internal::PostForEvents(watchdog.context(), *http_, url_, headers_, std::move(body), on_event);
  // Run has finished after this, so TimedOut can no longer change while the outcome is chosen.
  watchdog.Stop();
  if (st.ended) {
    queue->Close();
    return;
  }
  // Tested before `result`, because the watchdog's cancel can also make the request fail, and that
  // failure would hide the real cause. The time-out is marked retryable.
  if (watchdog.TimedOut()) {
    const std::string idle = base::Duration(stream_idle_timeout_).String();
    logger_.Warn("stream idle timeout", {{"provider", provider_name_},
                                         {"model", model},
                                         {"idle_timeout", idle},
                                         {"failure_code", "model_stream_idle_timeout"}});
    send(Event::OfError(internal::Classified(provider_name_, kErrorExecution,
                                             "model response stream made no progress for " + idle, 0, true,
                                             ErrStreamIdleTimeout())));
  } else if (ctx.Done()) {
    // The consumer learns of it from its own context.
  } else if (!result) {
    send(Event::OfError(NormalizeOpenAIError(provider_name_, result.error())));
  } else {
    bool sent_call = false;
    // The fragments are joined by now, so each call goes out once with its full arguments and
    // before the complete event.
    for (auto& [index, call] : st.pending) {
      sent_call = true;
      if (!send(Event::OfToolCall(ToolCallData{call.id, call.name, base::RawJSON(call.arguments)}))) {
        break;
      }
    }
    st.pending.clear();
    if (st.ended) {
      // The consumer left.
    } else if (sent_call || st.content_seen) {
      logger_.Info("stream complete", {{"provider", provider_name_},
                                       {"model", model},
                                       {"input_tokens", st.prompt},
                                       {"output_tokens", st.completion},
                                       {"finish_reason", st.finish_reason}});
      st.usage.prompt_tokens = st.prompt;
      st.usage.completion_tokens = st.completion;
      send(Event::OfComplete(CompleteData{st.message_id, st.content, st.prompt, st.completion, st.usage}));
    } else {
      send(Event::OfError(internal::Classified(provider_name_, kErrorExecution,
                                               "model completed without returning a response", 0, true,
                                               std::nullopt)));
    }
  }
  // Closing comes last, so a consumer reading until the close has been offered the final event
  // first.
  queue->Close();
}

}  // namespace kelvara::llm
