/*
 * Turns one model request into a server-sent-event exchange that runs on a pool task, and supplies
 * the JSON, error and URL helpers used on the way. StartStream builds and encodes the body in the
 * caller's own call, then hands it with a new queue to the adapter's run function. PostForEvents
 * sends such a body and pushes the answer through LineSplitter into SSEAssembler, which calls back
 * once per finished event. Both stages keep partial input between calls, so a pair belongs to one
 * exchange and is finished in that order.
 */
#include "providers/llm/adapter_internal.h"

#include <fmt/format.h>

#include <cmath>

#include "base/base64.h"
#include "base/task.h"

namespace kelvara::llm::internal {

// retry_after stays unset, so errors made here carry no waiting time.
base::Error Classified(std::string_view provider, std::string_view category, std::string message, int status,
                       bool retryable, std::optional<base::Error> raw) {
  ProviderError pe;
  pe.category = std::string(category);
  pe.message = std::move(message);
  pe.status_code = status;
  pe.retryable = retryable;
  pe.provider = std::string(provider);
  pe.raw = std::move(raw);
  return pe.ToError();
}

base::Error InvalidRequest(std::string_view provider, std::string message, std::optional<base::Error> raw) {
  return Classified(provider, kErrorInvalidRequest, std::move(message), 400, false, std::move(raw));
}

base::Error UnknownOption(std::string_view provider, std::string_view key) {
  return InvalidRequest(provider, "unknown direct-model provider option " + std::string(key));
}

std::optional<double> EffectiveTemperature(const StreamOptions& options) {
  // Tests for presence, not value, so a caller's explicit 0 is kept.
  return options.temperature ? options.temperature : GetDefaultTemperature(options.model);
}

// Goes through decimal text because a double would round integers above 2^53, such as
// 9007199254740993.
base::JsonValue IntValue(std::int64_t n) { return base::JsonValue::NumberText(std::to_string(n)); }

std::string StringMember(const base::JsonValue& v, std::string_view key) {
  const base::JsonValue* m = v.Find(key);
  return m != nullptr && m->IsString() ? m->AsString() : std::string();
}

std::optional<std::int64_t> IntMember(const base::JsonValue* v, std::string_view key) {
  const base::JsonValue* m = v != nullptr ? v->Find(key) : nullptr;
  if (m == nullptr || !m->IsNumber()) return std::nullopt;
  // Read through a double and rounded to the nearest integer, halves away from zero: 12.0 gives 12
  // and 2.5 gives 3.
  return static_cast<std::int64_t>(std::llround(m->AsDouble()));
}

// A null `v` is accepted so that lookups can be chained without a check at each level. The result
// points into `v` and lives no longer than it.
const base::JsonValue* ObjectMember(const base::JsonValue* v, std::string_view key) {
  const base::JsonValue* m = v != nullptr ? v->Find(key) : nullptr;
  return m != nullptr && m->IsObject() ? m : nullptr;
}

const base::JsonValue::Array* ArrayMember(const base::JsonValue* v, std::string_view key) {
  const base::JsonValue* m = v != nullptr ? v->Find(key) : nullptr;
  return m != nullptr && m->IsArray() ? &m->AsArray() : nullptr;
}

std::optional<base::JsonValue> SchemaObject(const base::RawJSON& schema) {
  if (schema.empty()) return std::nullopt;
  auto v = base::JsonValue::Parse(schema.text, base::JsonNumberMode::kText);
  if (!v || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

std::string DataBase64(const std::optional<std::vector<std::uint8_t>>& data) {
  if (!data) return std::string();
  return base::Base64StdEncode(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

std::string JoinURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/" + std::string(path);
}

// buf_ holds only the unfinished tail of earlier pieces; a line that lies whole inside `data` is
// passed on without a copy. Feeding "ab" and then "c\r\nd\n" reports "abc" and "d". The view given
// to on_line is valid only during that call.
base::Status LineSplitter::Feed(std::string_view data, const LineFunc& on_line) {
  while (!data.empty()) {
    const std::size_t nl = data.find('\n');
    const std::string_view piece = data.substr(0, nl);
    // Checked before anything is appended, so buf_ never grows past max_line_. A trailing "\r"
    // still counts towards the length here.
    if (buf_.size() + piece.size() > max_line_) return base::Unexpected("bufio.Scanner: token too long");
    if (nl == std::string_view::npos) {
      buf_.append(piece);
      return base::Ok();
    }
    std::string_view line = piece;
    if (!buf_.empty()) {
      buf_.append(piece);
      line = buf_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    base::Status st = on_line(line);
    // Cleared only after the callback, since `line` may view buf_, but before the status check, so
    // a failed callback leaves no reported line behind.
    buf_.clear();
    if (!st) return st;
    data.remove_prefix(nl + 1);
  }
  return base::Ok();
}

base::Status LineSplitter::Finish(const LineFunc& on_line) {
  if (buf_.empty()) return base::Ok();
  std::string last = std::move(buf_);
  buf_.clear();
  if (last.back() == '\r') last.pop_back();
  return on_line(last);
}

base::Status SSEAssembler::Line(std::string_view line, const EventFunc& on_event) {
  // A blank line ends an event.
  if (line.empty()) return Finish(on_event);
  if (line.front() == ':') return base::Ok();  // a comment
  const std::size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  // A line without a colon is a field name with an empty value, so a bare "data" still adds an
  // empty data line.
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  // Just one space is dropped: "data:  x" keeps " x".
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    pending_.event = std::string(value);
  } else if (field == "data") {
    // The flag, not the text, tells whether a data line came before: "data:" followed by "data: x"
    // must give "\nx".
    if (has_data_) pending_.data += '\n';
    pending_.data.append(value);
    has_data_ = true;
  }
  return base::Ok();
}

base::Status SSEAssembler::Finish(const EventFunc& on_event) {
  // An event without data is not reported, and its name is cleared so that it cannot stick to the
  // next event.
  if (!has_data_) {
    pending_ = SSEEvent{};
    return base::Ok();
  }
  // The state is reset before the callback runs, so the next event starts empty even if on_event
  // fails.
  SSEEvent ev = std::move(pending_);
  pending_ = SSEEvent{};
  has_data_ = false;
  return on_event(ev);
}

base::Status PostForEvents(const base::Context& ctx, const platform::HTTPClient& http, const std::string& url,
                           platform::HTTPHeaders headers, std::string body,
                           const SSEAssembler::EventFunc& on_event) {
  platform::HTTPRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "text/event-stream");
  req.body = std::move(body);

  // Stays 0 until on_response runs; data arriving under a status outside 200 to 299 is never
  // parsed as events.
  int status = 0;
  std::string status_line;
  std::string refused_body;
  LineSplitter lines(std::size_t{1} << 20);
  SSEAssembler events;
  auto on_line = [&](std::string_view line) { return events.Line(line, on_event); };
  platform::HTTPStreamHandler handler;
  handler.on_response = [&](const platform::HTTPResponse& r) {
    status = r.status_code;
    status_line = r.status;
    return base::Ok();
  };
  handler.on_data = [&](std::string_view data) -> base::Status {
    if (status < 200 || status > 299) {
      refused_body.append(data);
      // Ok keeps the transfer going, so the error built below can quote the whole refused body.
      return base::Ok();
    }
    return lines.Feed(data, on_line);
  };
  KV_RETURN_IF_ERROR(http.Do(ctx, req, handler));
  if (status < 200 || status > 299) {
    return base::Unexpected(fmt::format("POST \"{}\": {} {}", url, status_line, refused_body));
  }
  // The lines go first: a last data line without a line feed has to reach the assembler before the
  // pending event is flushed. Neither flush happens after a failed transfer.
  KV_RETURN_IF_ERROR(lines.Finish(on_line));
  return events.Finish(on_event);
}

base::Result<EventStream> StartStream(const AdapterLog& log, std::size_t message_count, const StreamOptions& options,
                                      const BuildFunc& build, RunFunc run) {
  StreamOptions opts = options;
  if (!opts.temperature) opts.temperature = GetDefaultTemperature(opts.model);
  // Build and encoding failures return from here, before the log record, the queue or the task
  // exists.
  KV_ASSIGN_OR_RETURN(base::JsonValue params, build(opts));
  auto body = params.Encode();
  if (!body) return base::Unexpected(InvalidRequest(log.provider(), body.error().Text(), body.error()));
  log.StreamStarting(opts.model, message_count, !opts.tools.empty());
  auto queue = std::make_shared<EventQueue>();
  // The task and the caller share ownership of the queue. Nothing here closes it, so `run` has to
  // do so on each of its paths.
  base::RunOnPool([run = std::move(run), queue, body = std::move(*body), model = opts.model]() mutable {
    run(queue, std::move(body), std::move(model));
  });
  return queue;
}

void AdapterLog::StreamStarting(const std::string& model, std::size_t messages, bool has_tools) const {
  logger_.Info("stream starting", {{"provider", provider_},
                                   {"model", model},
                                   {"message_count", static_cast<std::int64_t>(messages)},
                                   {"has_tools", has_tools}});
}

}  // namespace kelvara::llm::internal
