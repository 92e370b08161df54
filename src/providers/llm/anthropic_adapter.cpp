/*
 * Streams answers from the Anthropic Messages API and translates them into the common events.
 * BuildParams turns the conversation, tools and provider options into the JSON body, and refuses
 * bad options before anything is sent. Stream passes that step and RunStream to the shared
 * starter, which runs the exchange on a pool task. RunStream then reads each server event,
 * forwards text at once, gathers tool arguments until their block stops and collects token counts.
 * It ends with one completion or normalized error, unless the stream was already ended, and closes
 * the queue.
 */
#include "providers/llm/anthropic_adapter.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/strconv.h"
#include "base/unicode_case.h"
#include "providers/llm/adapter_internal.h"

namespace kelvara::llm {
namespace {

using base::JsonValue;
using internal::IntMember;
using internal::ObjectMember;
using internal::StringMember;

constexpr std::string_view kDefaultBaseURL = "https://api.anthropic.com";
// Errors made by NormalizeAnthropicError carry this name even when the adapter was configured with
// another one.
constexpr std::string_view kDefaultProvider = "anthropic";
constexpr std::int64_t kDefaultMaxTokens = 4096;
// The refusal text in BuildParams spells out 1024 as well, so the two have to change together.
constexpr std::int64_t kMinThinkingBudget = 1024;

JsonValue Ephemeral() { return JsonValue::Object{{"type", "ephemeral"}}; }

JsonValue TextBlock(const std::string& text, bool cache) {
  JsonValue::Object b{{"type", "text"}, {"text", text}};
  if (cache) b.emplace("cache_control", Ephemeral());
  return b;
}

// The system text and the messages; the text blocks of the first two
// conversation messages carry cache breakpoints.
std::pair<std::string, JsonValue::Array> ConvertMessages(const std::vector<Message>& messages) {
  std::string system;
  JsonValue::Array out;
  int position = 0;
  for (const Message& m : messages) {
    // System messages are lifted out wherever they stand and joined by a blank line: "A" and "B"
    // become "A\n\nB". They do not advance `position`.
    if (m.role == "system") {
      if (!system.empty()) system += "\n\n";
      system += m.content;
      continue;
    }
    if (m.role != "user" && m.role != "assistant" && m.role != "tool") continue;
    // Counts each user, assistant or tool message, even one that yields no text block, so a tool
    // message among the first two uses up a place without setting a breakpoint. With the one on
    // the system text, a request carries at most three.
    const bool cache = position < 2;
    ++position;
    if (m.role == "user") {
      JsonValue::Array blocks;
      for (const Attachment& a : m.attachments) {
        if (!IsImageAttachment(a.name, a.mime_type, a.data)) continue;
        blocks.push_back(JsonValue::Object{
            {"type", "image"},
            {"source", JsonValue::Object{{"type", "base64"},
                                         {"media_type", a.mime_type},
                                         {"data", internal::DataBase64(a.data)}}}});
      }
      blocks.push_back(TextBlock(m.content, cache));
      out.push_back(JsonValue::Object{{"role", "user"}, {"content", std::move(blocks)}});
    } else if (m.role == "assistant") {
      JsonValue::Array blocks;
      // Empty text is left out because an assistant turn may consist of tool calls alone; a turn
      // with neither adds no message.
      if (!m.content.empty()) blocks.push_back(TextBlock(m.content, cache));
      for (const ToolCall& c : m.tool_calls) {
        JsonValue input;
        if (!c.arguments.empty()) {
          if (auto v = JsonValue::Parse(c.arguments.text, base::JsonNumberMode::kText)) input = std::move(*v);
        }
        blocks.push_back(
            JsonValue::Object{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", std::move(input)}});
      }
      if (!blocks.empty()) out.push_back(JsonValue::Object{{"role", "assistant"}, {"content", std::move(blocks)}});
    } else if (m.tool_result) {
      const ToolResultData& r = *m.tool_result;
      // A non-empty error takes the place of the result text and also sets is_error. The block
      // travels in a message of role "user", tied to its call by tool_use_id.
      JsonValue::Array content{TextBlock(r.error.empty() ? r.result : r.error, false)};
      out.push_back(JsonValue::Object{
          {"role", "user"},
          {"content", JsonValue::Array{JsonValue::Object{{"type", "tool_result"},
                                                         {"tool_use_id", r.tool_call_id},
                                                         {"content", std::move(content)},
                                                         {"is_error", !r.error.empty()}}}}});
    }
  }
  return {std::move(system), std::move(out)};
}

// A tool without a schema gets {"type": "object"}. One unusable schema refuses the whole request.
base::Result<JsonValue::Array> ConvertTools(std::string_view provider, const std::vector<Tool>& tools) {
  JsonValue::Array out;
  for (const Tool& t : tools) {
    JsonValue::Object schema;
    if (!t.input_schema.empty()) {
      auto v = JsonValue::Parse(t.input_schema.text, base::JsonNumberMode::kText);
      if (!v || !v->IsObject()) {
        return base::Unexpected(internal::InvalidRequest(provider, "Tool input schema must be a JSON object"));
      }
      schema = std::move(v->AsObject());
    }
    // Overwrites whatever "type" the schema had, so the top level is "object" in each tool sent.
    schema.insert_or_assign("type", "object");
    out.push_back(JsonValue::Object{{"name", t.name}, {"description", t.description}, {"input_schema", schema}});
  }
  return out;
}

// Plain, case-sensitive search: the caller lowers the text first, so the phrases must be written
// in lower case.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::ranges::any_of(phrases, [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

}  // namespace

// Adds the cached counts to the prompt total, since the service reports them apart from
// input_tokens. With input 10, read 200, write 1000 and one_hour 400, prompt_tokens is 1210, the
// five-minute share 600 and the lifetime 300 seconds.
Usage AnthropicStreamUsage::Complete() const {
  Usage u;
  std::optional<std::int64_t> five_minutes;
  if (write) five_minutes = *write - one_hour.value_or(0);
  // True only when the whole write went to the one-hour cache: write 500 with one_hour 500 leaves
  // 0 for five minutes and gives 3600.
  const bool hour_only = one_hour && *one_hour > 0 && five_minutes.value_or(0) == 0;
  // A reported 0 counts as reported; only an absent number sets this.
  u.cache_unreported = !read || !write;
  u.prompt_tokens = input + read.value_or(0) + write.value_or(0);
  u.completion_tokens = output;
  u.cache_read_tokens = read;
  u.cache_write_5m_tokens = five_minutes;
  u.cache_write_1h_tokens = one_hour;
  u.cache_lifetime_seconds = hour_only ? 3600 : 300;
  return u;
}

// Classifies by searching the lowered error text, and the first match wins, so the order of the
// tests is part of the result. The status is the one chosen for the class, not one read from the
// answer: a text with "502" gives 500. The original text stays the message and the original error
// the cause.
base::Error NormalizeAnthropicError(const base::Error& err) {
  const std::string t = base::ToLower(err.Text());
  auto make = [&](std::string_view cat, int status, bool retry) {
    return internal::Classified(kDefaultProvider, cat, err.Text(), status, retry, err);
  };
  // Has to precede the general "invalid" test below, which would turn "invalid api key" into an
  // invalid request.
  if (ContainsAny(t, {"authentication", "invalid api key", "unauthorized"})) {
    return make(kErrorAuthentication, 401, false);
  }
  // Must come before the context-length test, whose "too many" also matches "too many requests"
  // and would make a retryable error final.
  if (ContainsAny(t, {"rate limit", "too many requests", "429"})) return make(kErrorRateLimit, 429, true);
  // "maximum.*token" is matched as plain text.
  if (ContainsAny(t, {"too long", "too many", "context length", "maximum.*token"})) {
    return make(kErrorContextLength, 400, false);
  }
  // A streamed error of type "overloaded_error" ends up here and is retryable.
  if (ContainsAny(t, {"overloaded"})) return make(kErrorServer, 529, true);
  if (ContainsAny(t, {"gateway timeout", "504"})) return make(kErrorServer, 504, true);
  if (ContainsAny(t, {"500", "502", "503", "server error", "internal error"})) return make(kErrorServer, 500, true);
  if (ContainsAny(t, {"invalid", "bad request", "400"})) return make(kErrorInvalidRequest, 400, false);
  return make(kErrorUnknown, 0, false);
}

// The closure owns the string until NewAnthropicAdapter applies it. Options run in the order
// given, so the last one to set a field wins.
AnthropicOption WithAnthropicBaseURL(std::string url) {
  return [url = std::move(url)](AnthropicConfig& c) { c.base_url = url; };
}
AnthropicOption WithAnthropicProviderName(std::string name) {
  return [name = std::move(name)](AnthropicConfig& c) { c.provider_name = name; };
}

base::Result<std::shared_ptr<AnthropicAdapter>> NewAnthropicAdapter(std::string api_key,
                                                                    std::vector<AnthropicOption> options) {
  // Checked before the options are applied, so this error names the default provider.
  if (api_key.empty()) return base::Unexpected(internal::InvalidRequest(kDefaultProvider, "API key is required"));
  AnthropicConfig cfg;
  for (const AnthropicOption& o : options) o(cfg);
  std::shared_ptr<AnthropicAdapter> a(new AnthropicAdapter());
  a->headers_ = {{"X-Api-Key", api_key}, {"anthropic-version", "2023-06-01"}};
  a->http_ = cfg.http;
  a->url_ = internal::JoinURL(cfg.base_url.empty() ? kDefaultBaseURL : cfg.base_url, "v1/messages");
  a->logger_ = cfg.logger;
  a->provider_name_ = cfg.provider_name;
  return a;
}

base::Result<JsonValue> AnthropicAdapter::BuildParams(const std::vector<Message>& messages,
                                                      const StreamOptions& options) const {
  auto [system, converted] = ConvertMessages(messages);
  // Values below 1 mean not set. The number is kept out of the body for now because a thinking
  // budget may still raise it.
  std::int64_t max_tokens = options.max_tokens >= 1 ? options.max_tokens : kDefaultMaxTokens;
  JsonValue::Object body{{"model", options.model}, {"messages", std::move(converted)}, {"stream", true}};
  if (!system.empty()) body.emplace("system", JsonValue::Array{TextBlock(system, true)});
  if (auto t = internal::EffectiveTemperature(options)) body.emplace("temperature", *t);
  if (!options.tools.empty()) {
    KV_ASSIGN_OR_RETURN(JsonValue::Array tools, ConvertTools(provider_name_, options.tools));
    body.emplace("tools", std::move(tools));
  }
  // The request's own thinking setting; the effort option adds its own as
  // an extra body field, and the budget's is applied after it.
  std::optional<JsonValue> thinking;
  for (const auto& [key, value] : options.provider_options) {
    if (key == "anthropic_effort") {
      // Together with a thinking budget only output_config survives from this option, since the
      // budget's own "thinking" replaces the adaptive one after the loop.
      body.insert_or_assign("thinking", JsonValue::Object{{"type", "adaptive"}});
      body.insert_or_assign("output_config", JsonValue::Object{{"effort", value}});
    } else if (key == "anthropic_thinking_budget") {
      auto n = base::ParseInt(value, 10, 64);
      // The largest 64-bit value is refused because `*n + 1` below would overflow. When the text
      // is not a number at all, the parse error is kept as the cause.
      if (!n || *n < kMinThinkingBudget || *n == std::numeric_limits<std::int64_t>::max()) {
        return base::Unexpected(internal::InvalidRequest(
            provider_name_,
            "direct-model provider option anthropic_thinking_budget must be at least 1024 and fit the output limit",
            n ? std::nullopt : std::optional<base::Error>(n.error())));
      }
      // The output limit must exceed the budget. A caller's own limit is never changed, so 4096
      // with a budget of 4096 is refused. Without one, a budget of 8000 raises the default to
      // 8001, while 2000 leaves it at 4096.
      if (*n >= max_tokens) {
        if (options.max_tokens >= 1) {
          return base::Unexpected(
              internal::InvalidRequest(provider_name_, "anthropic_thinking_budget must be less than explicit max_tokens"));
        }
        max_tokens = *n + 1;
      }
      thinking = JsonValue::Object{{"type", "enabled"}, {"budget_tokens", internal::IntValue(*n)}};
    } else {
      return base::Unexpected(internal::UnknownOption(provider_name_, key));
    }
  }
  if (thinking) body.insert_or_assign("thinking", std::move(*thinking));
  // Written last, once the options have settled the limit.
  body.insert_or_assign("max_tokens", internal::IntValue(max_tokens));
  return JsonValue(std::move(body));
}

base::Result<EventStream> AnthropicAdapter::Stream(const base::Context& ctx, const std::vector<Message>& messages,
                                                   const StreamOptions& options) const {
  // The task may outlive the caller's handle to the adapter, so it holds a reference of its own.
  auto self = shared_from_this();
  return internal::StartStream(
      internal::AdapterLog(logger_, provider_name_), messages.size(), options,
      [&](const StreamOptions& o) { return BuildParams(messages, o); },
      [self, ctx](const EventStream& queue, std::string body, std::string model) {
        self->RunStream(ctx, queue, std::move(body), std::move(model));
      });
}

// Runs on the pool task and is the queue's only sender. Its lambdas share the locals below, and
// the event handler reports trouble by returning an error, which stops the parsing and comes back
// as the result of PostForEvents.
void AnthropicAdapter::RunStream(const base::Context& ctx, const EventStream& queue, std::string body,
                                 std::string model) const {
  std::string message_id;
  std::string content;
  // Tool calls still receiving arguments, keyed by the index of their content block, so that
  // fragments of different blocks do not mix.
  std::map<std::int64_t, internal::ToolCallDelta> pending;
  AnthropicStreamUsage usage;
  // Set once no further event may be sent: an event was not taken, or the cancellation has been
  // reported.
  bool ended = false;
  auto send = [&](Event ev) {
    if (!queue->Send(ctx, std::move(ev))) ended = true;
    return !ended;
  };
  // Counts replace earlier ones instead of adding up: an output of 1 at the start and 50 in a
  // later delta gives 50. Absent members leave the input and output counts as they were.
  auto take_usage = [&](const JsonValue* u, bool start) {
    if (auto v = IntMember(u, "input_tokens")) usage.input = *v;
    if (auto v = IntMember(u, "output_tokens")) usage.output = *v;
    auto read = IntMember(u, "cache_read_input_tokens");
    auto write = IntMember(u, "cache_creation_input_tokens");
    if (start) {
      usage.read = read;
      usage.write = write;
      auto hour = IntMember(ObjectMember(u, "cache_creation"), "ephemeral_1h_input_tokens");
      // The one-hour share is read only at the start and kept only beside a write total, because
      // Complete subtracts it from that total.
      usage.one_hour = write && hour ? hour : std::nullopt;
      return;
    }
    // A later delta may leave out the cache counts, which must not erase those from the start.
    if (read) usage.read = read;
    if (write) usage.write = write;
  };
  auto on_event = [&](const internal::SSEEvent& sse) -> base::Status {
    // Checked at each event, so a cancelled stream stops at the next one. The send can still reach
    // a consumer that is already waiting.
    if (ctx.Done()) {
      send(Event::OfError(internal::Classified(kDefaultProvider, kErrorExecution, "context cancelled", 0, true,
                                               *ctx.Err())));
      ended = true;
      return base::Unexpected(*ctx.Err());
    }
    KV_ASSIGN_OR_RETURN(JsonValue ev, JsonValue::Parse(sse.data));
    // The type comes from the JSON data; the name on the `event:` line is not used. Types not
    // handled below are passed over without an error.
    const std::string type = StringMember(ev, "type");
    const std::int64_t index = IntMember(&ev, "index").value_or(0);
    if (type == "error") {
      const JsonValue* e = ObjectMember(&ev, "error");
      // The type and message go into the text because NormalizeAnthropicError classifies by
      // wording.
      return base::Unexpected("received error while streaming: " +
                              (e != nullptr ? StringMember(*e, "type") + ": " + StringMember(*e, "message")
                                            : sse.data));
    }
    if (type == "message_start") {
      const JsonValue* msg = ObjectMember(&ev, "message");
      message_id = msg != nullptr ? StringMember(*msg, "id") : "";
      take_usage(ObjectMember(msg, "usage"), true);
    } else if (type == "message_delta") {
      take_usage(ObjectMember(&ev, "usage"), false);
    } else if (type == "content_block_start") {
      const JsonValue* block = ObjectMember(&ev, "content_block");
      // Only tool_use blocks are tracked, so the later delta and stop events of other blocks find
      // no entry and do nothing.
      if (block != nullptr && StringMember(*block, "type") == "tool_use") {
        pending[index] = internal::ToolCallDelta{index, StringMember(*block, "id"), StringMember(*block, "name"), ""};
      }
    } else if (type == "content_block_delta") {
      const JsonValue* delta = ObjectMember(&ev, "delta");
      const std::string dtype = delta != nullptr ? StringMember(*delta, "type") : "";
      if (dtype == "text_delta") {
        std::string text = StringMember(*delta, "text");
        // Kept as well as sent, since the completion event repeats the whole answer.
        content += text;
        if (!send(Event::OfToken(std::move(text)))) {
          return base::Unexpected("stream consumer is gone");
        }
      } else if (dtype == "input_json_delta") {
        // Fragments are joined unparsed: one alone, such as {"pa, need not be valid JSON.
        if (auto it = pending.find(index); it != pending.end()) it->second.arguments += StringMember(*delta, "partial_json");
      }
    } else if (type == "content_block_stop") {
      if (auto it = pending.find(index); it != pending.end()) {
        internal::ToolCallDelta call = std::move(it->second);
        // Removed before sending, so a call is handed over at most once. A tool without arguments
        // is sent with an empty input.
        pending.erase(it);
        if (!send(Event::OfToolCall(ToolCallData{call.id, call.name, base::RawJSON(call.arguments)}))) {
          return base::Unexpected("stream consumer is gone");
        }
      }
    }
    return base::Ok();
  };
  base::Status result = internal::PostForEvents(ctx, *http_, url_, headers_, std::move(body), on_event);
  // When the stream has already ended, neither an error nor a completion may follow.
  if (!ended) {
    if (!result) {
      send(Event::OfError(NormalizeAnthropicError(result.error())));
    } else {
      // Complete sets both token counts, so reading them through `*` is valid here.
      Usage u = usage.Complete();
      logger_.Info("stream complete", {{"provider", provider_name_},
                                       {"model", model},
                                       {"input_tokens", *u.prompt_tokens},
                                       {"output_tokens", *u.completion_tokens}});
      send(Event::OfComplete(CompleteData{message_id, content, *u.prompt_tokens, *u.completion_tokens, u}));
    }
  }
  // Reached on success, failure and cancellation alike; it tells the consumer that nothing more
  // will come.
  queue->Close();
}

}  // namespace kelvara::llm
