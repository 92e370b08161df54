/*
 * Sends a conversation to Google's streamGenerateContent endpoint and turns the server-sent events
 * of the answer into queue events. Stream builds the payload, hands the HTTP exchange to a pool
 * task and blocks on a Handover until that task knows the outcome of the request. A failure
 * without a 200 status is thus returned by Stream itself, while a later one arrives as an event in
 * the queue. The task shares ownership of the adapter, the queue and the handover, and closes the
 * queue on each of its exits.
 */
#include "providers/llm/google_adapter.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strconv.h"
#include "base/task.h"
#include "base/unicode_case.h"
#include "base/uuid.h"
#include "providers/llm/adapter_internal.h"

namespace kelvara::llm {
namespace {

using base::JsonValue;
using internal::IntMember;
using internal::ObjectMember;
using internal::StringMember;

// Fixed name carried by most errors here; the configurable provider_name_ goes to the logs and to
// refusals of provider options.
constexpr std::string_view kProvider = "google";
constexpr std::string_view kAPIVersion = "v1beta";
// Line limit for the splitter: 1 << 20 is 1048576 bytes.
constexpr std::size_t kMaxLine = std::size_t{1} << 20;

// Returns the joined system text and the contents array. System messages are pulled out wherever
// they stand in the conversation, so their position among the turns is lost.
std::pair<std::string, JsonValue> ConvertMessages(const std::vector<Message>& messages) {
  std::string system;
  JsonValue::Array out;
  for (const Message& m : messages) {
    JsonValue::Array parts;
    std::string role = "model";
    if (m.role == "system") {
      if (!system.empty()) system += "\n\n";
      system += m.content;
      continue;
    }
    if (m.role == "user") {
      role = "user";
      for (const Attachment& a : m.attachments) {
        // Attachments that do not pass as images are left out without an error.
        if (!IsImageAttachment(a.name, a.mime_type, a.data)) continue;
        parts.push_back(JsonValue::Object{
            {"inlineData", JsonValue::Object{{"mimeType", a.mime_type}, {"data", internal::DataBase64(a.data)}}}});
      }
      if (!m.content.empty()) parts.push_back(JsonValue::Object{{"text", m.content}});
    } else if (m.role == "assistant") {
      if (!m.content.empty()) parts.push_back(JsonValue::Object{{"text", m.content}});
      for (const ToolCall& c : m.tool_calls) {
        JsonValue::Object call{{"name", c.name}};
        // Arguments that do not give an object leave the call without args instead of failing the
        // request.
        if (auto args = internal::SchemaObject(c.arguments)) call.emplace("args", std::move(*args));
        parts.push_back(JsonValue::Object{{"functionCall", std::move(call)}});
      }
    } else if (m.role == "tool" && m.tool_result) {
      const ToolResultData& r = *m.tool_result;
      // An error takes precedence over a result, so the error "denied" is sent as "Error: denied".
      // When both are empty, the fixed sentence below keeps the response from being blank.
      std::string text = r.error.empty() ? r.result : "Error: " + r.error;
      if (text.empty()) text = "Tool call completed.";
      parts.push_back(JsonValue::Object{
          {"functionResponse",
           JsonValue::Object{{"name", r.tool_call_id},
                             {"response", JsonValue::Object{{"content", JsonValue::Object{{"text", text}}}}}}}});
    } else {
      // Unrecognised roles, and tool messages that carry no result, contribute nothing.
      continue;
    }
    // A message that produced no parts is dropped, so no turn with an empty parts list is sent.
    if (!parts.empty()) out.push_back(JsonValue::Object{{"role", role}, {"parts", std::move(parts)}});
  }
  return {std::move(system), out.empty() ? JsonValue() : JsonValue(std::move(out))};
}

// Builds a classified error with no underlying cause, for refusals that came as an HTTP answer.
base::Error Refused(std::string_view category, std::string message, int status, bool retryable) {
  return internal::Classified(kProvider, category, std::move(message), status, retryable, std::nullopt);
}

}  // namespace

// Classifies an answer other than 200. The message is taken from error.message in a JSON body;
// failing that, status and raw body are combined, so a 502 with body "bad" reads "HTTP 502: bad".
base::Error HandleGoogleErrorResponse(int status, std::string_view body) {
  std::string message;
  if (auto v = JsonValue::Parse(body); v && v->IsObject()) {
    if (const JsonValue* e = ObjectMember(&*v, "error")) message = StringMember(*e, "message");
  }
  if (message.empty()) message = fmt::format("HTTP {}: {}", status, body);
  const std::string lower = base::ToLower(message);
  switch (status) {
    case 400:
      // Status 400 covers several causes that only the wording separates. The key check comes
      // first, so a message naming both an API key and a token counts as authentication and is
      // reported as 401.
      if (lower.find("api key") != std::string::npos) return Refused(kErrorAuthentication, message, 401, false);
      if (lower.find("token") != std::string::npos || lower.find("too long") != std::string::npos) {
        return Refused(kErrorContextLength, message, 400, false);
      }
      return Refused(kErrorInvalidRequest, message, 400, false);
    case 401:
    case 403:
      // A 403 is reported as 401 too, so callers see one status for authentication failures.
      return Refused(kErrorAuthentication, message, 401, false);
    case 429:
      return Refused(kErrorRateLimit, message, 429, true);
    case 500:
    case 502:
    case 503:
    case 504:
      return Refused(kErrorServer, message, status, true);
    default:
      // Any other status is reported as 0 and not retryable.
      return Refused(kErrorUnknown, message, 0, false);
  }
}

// Classifies failures that have no HTTP answer to judge by, such as a broken connection, from
// their lower-cased text. The status is therefore 0, and the original error is kept as the cause.
base::Error NormalizeGoogleError(const base::Error& err) {
  const std::string t = base::ToLower(err.Text());
  auto has = [&](std::string_view p) { return t.find(p) != std::string::npos; };
  // Cancellation and an expired deadline share one class, and both are marked retryable.
  if (has("context canceled") || has("context deadline exceeded")) {
    return internal::Classified(kProvider, kErrorExecution, "request cancelled", 0, true, err);
  }
  // curl words a refused connection and an unknown host its own way.
  if (has("connection refused") || has("no such host") || has("couldn't connect to server") ||
      has("could not resolve host") || has("couldn't resolve host")) {
    return internal::Classified(kProvider, kErrorServer, "connection failed", 0, true, err);
  }
  return internal::Classified(kProvider, kErrorUnknown, err.Text(), 0, false, err);
}

// Stream appends "/v1beta/models/..." to this URL, so it should have no trailing slash.
GoogleOption WithGoogleBaseURL(std::string url) {
  return [url = std::move(url)](GoogleConfig& c) { c.base_url = url; };
}
GoogleOption WithGoogleProviderName(std::string name) {
  return [name = std::move(name)](GoogleConfig& c) { c.provider_name = name; };
}

base::Result<std::shared_ptr<GoogleAdapter>> NewGoogleAdapter(std::string api_key, std::vector<GoogleOption> options) {
  // The key is checked before any option runs, so this refusal does not carry a custom provider
  // name.
  if (api_key.empty()) return base::Unexpected(internal::InvalidRequest(kProvider, "API key is required"));
  GoogleConfig cfg;
  // Options run in the given order, so a later one overrides an earlier one that sets the same
  // field.
  for (const GoogleOption& o : options) o(cfg);
  std::shared_ptr<GoogleAdapter> a(new GoogleAdapter());
  a->api_key_ = std::move(api_key);
  a->base_url_ = cfg.base_url;
  a->http_ = cfg.http;
  a->logger_ = cfg.logger;
  a->provider_name_ = cfg.provider_name;
  return a;
}

// Builds the request body without touching the network. It uses the temperature as given, and
// Stream fills in the model's default beforehand.
base::Result<JsonValue> GoogleAdapter::BuildPayload(const std::vector<Message>& messages,
                                                    const StreamOptions& options) const {
  auto [system, contents] = ConvertMessages(messages);
  JsonValue::Object body{{"contents", std::move(contents)}};
  if (!system.empty()) {
    body.emplace("system_instruction",
                 JsonValue::Object{{"parts", JsonValue::Array{JsonValue::Object{{"text", system}}}}});
  }
  if (!options.tools.empty()) {
    JsonValue::Array decls;
    for (const Tool& t : options.tools) {
      JsonValue::Object d{{"name", t.name}, {"description", t.description}};
      // A tool without a schema is declared by name and description alone.
      if (!t.input_schema.empty()) {
        // Sent as given; a schema that is not JSON fails the encoding.
        auto schema = JsonValue::Parse(t.input_schema.text, base::JsonNumberMode::kText);
        if (!schema) {
          return base::Unexpected(internal::InvalidRequest(kProvider, "failed to marshal request", schema.error()));
        }
        d.emplace("parametersJsonSchema", std::move(*schema));
      }
      decls.push_back(std::move(d));
    }
    // All functions are declared in a single tools entry, not one entry per function.
    body.emplace("tools", JsonValue::Array{JsonValue::Object{{"functionDeclarations", std::move(decls)}}});
  }
  JsonValue::Object generation;
  // A limit of zero or less counts as unset and is left out of the request.
  if (options.max_tokens > 0) generation.emplace("maxOutputTokens", internal::IntValue(options.max_tokens));
  if (auto t = internal::EffectiveTemperature(options)) generation.emplace("temperature", *t);
  // Both thinking options write the same thinkingConfig entry, so if both are given, the one
  // visited later replaces the other entirely. An unknown key fails the build.
  for (const auto& [key, value] : options.provider_options) {
    if (key == "thinking_level") {
      generation.insert_or_assign("thinkingConfig",
                                  JsonValue::Object{{"includeThoughts", true}, {"thinkingLevel", value}});
    } else if (key == "thinking_budget") {
      auto n = base::ParseInt(value, 10, 64);
      if (!n || *n <= 0) {
        // Only a parse failure has a cause to attach: "abc" carries the parser's error, while "0"
        // parses and is refused without one.
        return base::Unexpected(internal::InvalidRequest(
            provider_name_, "direct-model provider option thinking_budget must be a positive integer",
            n ? std::nullopt : std::optional<base::Error>(n.error())));
      }
      generation.insert_or_assign("thinkingConfig",
                                  JsonValue::Object{{"includeThoughts", true}, {"thinkingBudget", internal::IntValue(*n)}});
    } else {
      return base::Unexpected(internal::UnknownOption(provider_name_, key));
    }
  }
  if (!generation.empty()) body.emplace("generationConfig", std::move(generation));
  return JsonValue(std::move(body));
}

namespace {

// What the stream task tells Stream once the answer's status is known.
struct Handover {
  base::Mutex mu;
  base::CondVar cv;
  // Stays unset until the task reports, which is the condition Wait sleeps on.
  std::optional<base::Status> outcome KV_GUARDED_BY(mu);

  void Set(base::Status st) {
    base::MutexLock lock(mu);
    // The first outcome stands, so a later call cannot change what Stream was told.
    if (!outcome) outcome = std::move(st);
    cv.SignalAll();
  }
  // Has no timeout of its own, so every path through the task must reach Set or Stream blocks
  // forever.
  base::Status Wait() {
    base::MutexLock lock(mu);
    cv.Wait(mu, [this]() KV_REQUIRES(mu) { return outcome.has_value(); });
    return *outcome;
  }
};

// The per-stream state of the task: the answer, the counts and the usage.
struct GoogleStream {
  // Gathers all the text sent as tokens, because the completion event repeats the whole answer.
  std::string content;
  std::int64_t input = 0;
  // Includes the thinking tokens as well as the visible answer.
  std::int64_t output = 0;
  Usage usage;
  // Set once the queue refuses an event or a cancellation has been handled; after that no closing
  // event is sent.
  bool ended = false;
};

}  // namespace

base::Result<EventStream> GoogleAdapter::Stream(const base::Context& ctx, const std::vector<Message>& messages,
                                                const StreamOptions& options) const {
  // Works on a copy because the caller's options are const and the temperature may need its
  // default.
  StreamOptions opts = options;
  if (!opts.temperature) opts.temperature = GetDefaultTemperature(opts.model);
  KV_ASSIGN_OR_RETURN(JsonValue payload, BuildPayload(messages, opts));
  internal::AdapterLog(logger_, provider_name_).StreamStarting(opts.model, messages.size(), !opts.tools.empty());
  auto body = payload.Encode();
  if (!body) return base::Unexpected(internal::InvalidRequest(kProvider, "failed to marshal request", body.error()));

  platform::HTTPRequest req;
  req.method = "POST";
  // The alt=sse parameter asks for server-sent events, the "data: " lines that the task parses.
  req.url = fmt::format("{}/{}/models/{}:streamGenerateContent?alt=sse", base_url_, kAPIVersion, opts.model);
  req.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", api_key_}};
  req.body = std::move(*body);

  auto queue = std::make_shared<EventQueue>();
  auto handover = std::make_shared<Handover>();
  // The task can outlive both this call and the caller's reference to the adapter, so it holds its
  // own.
  auto self = shared_from_this();
  base::RunOnPool([self, ctx, queue, handover, req = std::move(req), model = opts.model] {
    GoogleStream st;
    // Zero means no response has arrived, which the check after Do handles like any status other
    // than 200.
    int status = 0;
    std::string refused;
    internal::LineSplitter lines(kMaxLine);
    // Returns false once the queue has refused an event, and records that in ended so the callers
    // can stop.
    auto send = [&](Event ev) {
      if (!queue->Send(ctx, std::move(ev))) st.ended = true;
      return !st.ended;
    };
    auto on_line = [&](std::string_view line) -> base::Status {
      if (ctx.Done()) {
        send(Event::OfError(internal::Classified(kProvider, kErrorExecution, "context cancelled", 0, true, *ctx.Err())));
        // Set even if the error was delivered; otherwise the closing block would report the same
        // cancellation a second time.
        st.ended = true;
        return base::Unexpected(*ctx.Err());
      }
      // Blank lines, comments and other fields of the event stream are skipped here.
      if (!line.starts_with("data: ")) return base::Ok();
      const std::string_view data = line.substr(6);
      if (data.empty() || data == "[DONE]") return base::Ok();
      auto ev = JsonValue::Parse(data);
      if (!ev || !ev->IsObject()) {
        const base::Error err = ev ? base::Error("data is not a JSON object") : ev.error();
        self->logger_.Warn("failed to parse SSE data", {{"provider", self->provider_name_}, {"error", err}, {"data", data}});
        // A malformed event is logged and skipped, and the stream goes on.
        return base::Ok();
      }
      // Each usage report overwrites the previous one rather than adding to it, so the last report
      // decides the totals.
      if (const JsonValue* u = ObjectMember(&*ev, "usageMetadata")) {
        st.usage.cache_read_tokens = IntMember(u, "cachedContentTokenCount").value_or(0);
        st.usage.reasoning_tokens = IntMember(u, "thoughtsTokenCount").value_or(0);
        st.input = IntMember(u, "promptTokenCount").value_or(0);
        // Thinking tokens are added to the output: 30 candidate tokens and 12 thinking tokens give
        // 42. The reasoning count was set just above, so it can be dereferenced.
        st.output = IntMember(u, "candidatesTokenCount").value_or(0) + *st.usage.reasoning_tokens;
      }
      const JsonValue::Array* candidates = internal::ArrayMember(&*ev, "candidates");
      // A missing array becomes an empty temporary, which the loop keeps alive, so events without
      // candidates simply do nothing.
      for (const JsonValue& cand : candidates ? *candidates : JsonValue::Array{}) {
        const JsonValue::Array* parts = internal::ArrayMember(ObjectMember(&cand, "content"), "parts");
        for (const JsonValue& part : parts ? *parts : JsonValue::Array{}) {
          if (std::string text = StringMember(part, "text"); !text.empty()) {
            // Must come before the send, which moves the text away.
            st.content += text;
            if (!send(Event::OfToken(std::move(text)))) {
              return base::Unexpected("stream consumer is gone");
            }
          }
          if (const JsonValue* call = ObjectMember(&part, "functionCall")) {
            // Missing, null or unencodable arguments become an empty object, so the tool call
            // always carries some JSON.
            std::string input = "{}";
            if (const JsonValue* args = call->Find("args"); args != nullptr && !args->IsNull()) {
              input = args->Encode().value_or("{}");
            }
            // The call's id is generated here and not read from the answer.
            if (!send(Event::OfToolCall(ToolCallData{base::NewUUID(), StringMember(*call, "name"),
                                                      base::RawJSON(std::move(input))}))) {
              return base::Unexpected("stream consumer is gone");
            }
          }
        }
      }
      return base::Ok();
    };
    platform::HTTPStreamHandler handler;
    handler.on_response = [&](const platform::HTTPResponse& r) {
      status = r.status_code;
      // Only a 200 releases Stream at this point. Any other status waits until the body has been
      // read, since the error message comes from it.
      if (status == 200) handover->Set(base::Ok());
      return base::Ok();
    };
    handler.on_data = [&](std::string_view data) -> base::Status {
      // An error body is collected whole, because it is parsed as one JSON document and not line
      // by line.
      if (status != 200) {
        refused.append(data);
        return base::Ok();
      }
      return lines.Feed(data, on_line);
    };
    // The handlers refer to this task's local variables, so they must not be called after Do has
    // returned.
    auto result = self->http_->Do(ctx, req, handler);
    if (status != 200) {
      // A transport error takes precedence over the status. Nothing is put in the queue, because
      // Stream returns this error to its caller.
      handover->Set(!result                 ? base::Status(base::Unexpected(NormalizeGoogleError(result.error())))
                                            : base::Status(base::Unexpected(HandleGoogleErrorResponse(status, refused))));
      queue->Close();
      return;
    }
    // Finish may still pass a line to on_line, so ended is examined only after it. A failed
    // transfer skips it and keeps its own error.
    base::Status read = result ? lines.Finish(on_line) : base::Status(base::Unexpected(result.error()));
    if (!st.ended) {
      if (!read) {
        // Stream has already returned the queue by now, so the failure can only be reported as an
        // event.
        send(Event::OfError(NormalizeGoogleError(read.error())));
      } else {
        self->logger_.Info("stream complete", {{"provider", self->provider_name_},
                                               {"model", model},
                                               {"input_tokens", st.input},
                                               {"output_tokens", st.output}});
        st.usage.prompt_tokens = st.input;
        st.usage.completion_tokens = st.output;
        send(Event::OfComplete(CompleteData{base::NewUUID(), st.content, st.input, st.output, st.usage}));
      }
    }
    queue->Close();
  });
  // Waits for the status; on failure the queue is never handed to the caller.
  KV_RETURN_IF_ERROR(handover->Wait());
  return queue;
}

}  // namespace kelvara::llm
