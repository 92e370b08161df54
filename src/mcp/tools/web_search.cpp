/*
 * Answers a web search call by asking one of two services and giving the model a numbered Markdown
 * list inside the external-content envelope. The handler decodes the arguments, bounds the result
 * count, calls the provider's Search, then formats and wraps what comes back. Both providers check
 * their URL, put their own timeout over the caller's context, send through the shared HTTP client
 * and treat a status other than 200 as a failure. Brave yields one result per hit, while Exa
 * yields a single result whose snippet is the text that ParseExaSSEResponse finds in the answer.
 */
#include "mcp/tools/web_search.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/quote.h"
#include "base/url.h"
#include "mcp/tools/handlers.h"
#include "mcp/tools/tool_input.h"
#include "mcp/tools/web_content.h"
#include "platform/http_client.h"

namespace kelvara::tools {

KV_JSON_DEFINE(SearchOptions);
KV_JSON_DEFINE(SearchResult);

namespace {

constexpr auto kBraveTimeout = std::chrono::seconds(15);
constexpr auto kExaTimeout = std::chrono::seconds(25);
constexpr std::size_t kBraveBodyLimit = 512 * 1024;
constexpr std::size_t kExaBodyLimit = 1024 * 1024;
// Shortens the error message alone; how much of the body is read is set by the provider's own body
// limit.
constexpr std::size_t kErrorBodyLimit = 1024;
// Counted in bytes, without the "..." that FormatSearchResults appends.
constexpr std::size_t kSnippetLimit = 500;

// Decoded leniently, so an absent query arrives as an empty string and an absent num_results as 0.
// The handler refuses the first and turns the second into the default count.
struct WebSearchInput {
  std::string query;
  int64_t num_results = 0;

  static constexpr auto JsonFields() {
    using T = WebSearchInput;
    return base::JsonRecord("tools.WebSearchInput", base::JsonField("query", &T::query),
                            base::JsonField("num_results", &T::num_results));
  }
};
KV_JSON_DECLARE(WebSearchInput);
KV_JSON_DEFINE(WebSearchInput);

struct BraveResult {
  std::string title;
  std::string url;
  std::string description;

  static constexpr auto JsonFields() {
    using T = BraveResult;
    return base::JsonRecord("tools.braveResult", base::JsonField("title", &T::title),
                            base::JsonField("url", &T::url),
                            base::JsonField("description", &T::description));
  }
};
KV_JSON_DECLARE(BraveResult);
KV_JSON_DEFINE(BraveResult);

struct BraveWeb {
  // Optional, so that an answer without a result list can still be represented; Search treats that
  // like an empty list.
  std::optional<std::vector<BraveResult>> results;
  static constexpr auto JsonFields() {
    return base::JsonRecord("tools.braveWeb", base::JsonField("results", &BraveWeb::results));
  }
};
KV_JSON_DECLARE(BraveWeb);
KV_JSON_DEFINE(BraveWeb);

struct BraveAnswer {
  BraveWeb web;
  static constexpr auto JsonFields() {
    return base::JsonRecord("tools.braveSearchResponse", base::JsonField("web", &BraveAnswer::web));
  }
};
KV_JSON_DECLARE(BraveAnswer);
KV_JSON_DEFINE(BraveAnswer);

// The arguments of Exa's search tool, under the camelCase names the service reads.
// ExaSearchProvider::Search gives each optional field a non-empty value, so kOmitEmpty drops none
// of them there.
struct ExaSearchArgs {
  std::string query;
  int64_t num_results = 0;
  std::string livecrawl;
  std::string type;
  int64_t context_max_characters = 0;

  static constexpr auto JsonFields() {
    using T = ExaSearchArgs;
    return base::JsonRecord(
        "tools.exaSearchArgs", base::JsonField("query", &T::query),
        base::JsonField("numResults", &T::num_results, base::kOmitEmpty),
        base::JsonField("livecrawl", &T::livecrawl, base::kOmitEmpty),
        base::JsonField("type", &T::type, base::kOmitEmpty),
        base::JsonField("contextMaxCharacters", &T::context_max_characters, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(ExaSearchArgs);
KV_JSON_DEFINE(ExaSearchArgs);

struct ExaRequestBody {
  std::string name;
  ExaSearchArgs arguments;
  static constexpr auto JsonFields() {
    using T = ExaRequestBody;
    return base::JsonRecord("tools.exaMCPReqBody", base::JsonField("name", &T::name),
                            base::JsonField("arguments", &T::arguments));
  }
};
KV_JSON_DECLARE(ExaRequestBody);
KV_JSON_DEFINE(ExaRequestBody);

// A JSON-RPC request for MCP's tools/call. One HTTP request carries one of these, so a constant id
// is enough and the answer is not matched by id.
struct ExaRequest {
  std::string jsonrpc;
  int64_t id = 0;
  std::string method;
  ExaRequestBody params;
  static constexpr auto JsonFields() {
    using T = ExaRequest;
    return base::JsonRecord("tools.exaMCPRequest", base::JsonField("jsonrpc", &T::jsonrpc),
                            base::JsonField("id", &T::id), base::JsonField("method", &T::method),
                            base::JsonField("params", &T::params));
  }
};
KV_JSON_DECLARE(ExaRequest);
KV_JSON_DEFINE(ExaRequest);

struct ExaContent {
  std::string type;
  std::string text;
  static constexpr auto JsonFields() {
    return base::JsonRecord("tools.exaContent", base::JsonField("type", &ExaContent::type),
                            base::JsonField("text", &ExaContent::text));
  }
};
KV_JSON_DECLARE(ExaContent);
KV_JSON_DEFINE(ExaContent);

struct ExaResult {
  // Empty for an answer without content, which ExaAnswerText reports as nullopt so that parsing
  // can go on to the next event.
  std::optional<std::vector<ExaContent>> content;
  static constexpr auto JsonFields() {
    return base::JsonRecord("tools.exaResult", base::JsonField("content", &ExaResult::content));
  }
};
KV_JSON_DECLARE(ExaResult);
KV_JSON_DEFINE(ExaResult);

struct ExaError {
  int64_t code = 0;
  std::string message;
  static constexpr auto JsonFields() {
    return base::JsonRecord("tools.exaError", base::JsonField("code", &ExaError::code),
                            base::JsonField("message", &ExaError::message));
  }
};
KV_JSON_DECLARE(ExaError);
KV_JSON_DEFINE(ExaError);

struct ExaAnswer {
  std::string jsonrpc;
  ExaResult result;
  // Its presence alone marks a failed call; result is a plain value and is there, possibly empty,
  // in either case.
  std::optional<ExaError> error;
  static constexpr auto JsonFields() {
    using T = ExaAnswer;
    return base::JsonRecord("tools.exaMCPResponse", base::JsonField("jsonrpc", &T::jsonrpc),
                            base::JsonField("result", &T::result),
                            base::JsonField("error", &T::error));
  }
};
KV_JSON_DECLARE(ExaAnswer);
KV_JSON_DEFINE(ExaAnswer);

// The answer's text, an error for an answer with one, or nullopt when the
// answer has no content.
base::Result<std::optional<std::string>> ExaAnswerText(const ExaAnswer& answer) {
  // Tested before the content, so an answer carrying both an error and a result counts as failed.
  if (answer.error) {
    return base::Unexpected("exa error " + std::to_string(answer.error->code) + ": " +
                            answer.error->message);
  }
  // Takes the first item alone: content holding "A" and "B" gives "A". An empty first text is
  // still a value, not nullopt, and so ends the caller's search for text.
  if (answer.result.content && !answer.result.content->empty()) {
    return std::optional<std::string>(answer.result.content->front().text);
  }
  return std::optional<std::string>();
}

// Sends one request through the shared client; `failed` names the
// provider's send failure.
base::Result<platform::HTTPResponse> Send(const base::Context& ctx, platform::HTTPRequest request,
                                          std::string_view failed) {
  // The time limit reaches the shared client through ctx, so callers must pass the context that
  // carries their timeout.
  auto response = platform::DefaultHTTPClient()->Do(ctx, request);
  if (!response) {
    if (base::As<platform::HTTPBodyReadError>(response.error()) != nullptr) {
      return base::Unexpected(base::Wrap(response.error(), "read response"));
    }
    return base::Unexpected(base::Wrap(response.error(), failed));
  }
  return response;
}

// Quotes the start of the body, since services tend to explain a refusal there: a 401 from Brave
// reads "brave returned HTTP 401: " and then up to 1024 bytes.
base::Error StatusError(std::string_view provider, const platform::HTTPResponse& response) {
  std::string body = response.body.substr(0, std::min(response.body.size(), kErrorBodyLimit));
  return base::Error(std::string(provider) + " returned HTTP " +
                     std::to_string(response.status_code) + ": " + body);
}

}  // namespace

base::Result<std::vector<SearchResult>> BraveSearchProvider::Search(
    const base::Context& ctx, std::string_view query, const SearchOptions& options) const {
  // Bounded here as well as in the handler, because Search can be called directly: 50 becomes 20,
  // 0 becomes 8.
  const int64_t count = SearchResultCount(options.max_results);
  platform::HTTPRequest request;
  // Escaping keeps a query such as "a b&c" in one q parameter; a raw "&" would start another.
  request.url = endpoint_ + "?count=" + std::to_string(count) + "&q=" + base::QueryEscape(query);
  if (auto parsed = base::ParseURL(request.url); !parsed) {
    return base::Unexpected(base::Wrap(parsed.error(), "create request"));
  }
  // No Accept-Encoding of our own: the client then asks for gzip itself and
  // decodes the answer, the same request on the wire.
  request.headers = {{"Accept", "application/json"}, {"X-Subscription-Token", api_key_}};
  request.max_body_bytes = kBraveBodyLimit;
  // cancel must run before the early returns below, so that the timer is released whatever the
  // outcome. The response already holds its body as a string by then, so cancelling cannot cut it
  // short.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kBraveTimeout);
  auto response = Send(call_ctx, std::move(request), "brave request failed");
  cancel();
  if (!response) return base::Unexpected(response.error());
  if (response->status_code != 200) return base::Unexpected(StatusError("brave", *response));
  auto answer = base::Decode<BraveAnswer>(response->body);
  if (!answer) return base::Unexpected(base::Wrap(answer.error(), "parse response"));
  std::vector<SearchResult> results;
  // value_or returns a vector by value that lives until the loop ends, so r stays valid. A missing
  // list becomes an empty one and gives no results instead of an error.
  for (const BraveResult& r : answer->web.results.value_or(std::vector<BraveResult>{})) {
    results.push_back({r.title, r.url, r.description});
  }
  return results;
}

base::Result<std::vector<SearchResult>> ExaSearchProvider::Search(
    const base::Context& ctx, std::string_view query, const SearchOptions& options) const {
  // No upper bound is applied here: the handler passes 1 to 20, and a direct caller's larger
  // number is sent as it is.
  const int64_t count = options.max_results < 1 ? 8 : options.max_results;
  // The nested structs are filled by position, so reordering their fields would change what is
  // sent.
  ExaRequest exa{"2.0", 1, "tools/call",
                 ExaRequestBody{"web_search_exa",
                                ExaSearchArgs{std::string(query), count, "fallback", "auto", 10000}}};
  auto body = base::Encode(exa);
  if (!body) return base::Unexpected(base::Wrap(body.error(), "marshal request"));
  platform::HTTPRequest request;
  request.method = "POST";
  request.url = endpoint_;
  request.body = std::move(*body);
  // Both forms are offered because an MCP server may answer with plain JSON or with an event
  // stream; ParseExaSSEResponse reads either.
  request.headers = {{"Accept", "application/json, text/event-stream"},
                     {"Content-Type", "application/json"}};
  request.max_body_bytes = kExaBodyLimit;
  if (auto parsed = base::ParseURL(request.url); !parsed) {
    return base::Unexpected(base::Wrap(parsed.error(), "create request"));
  }
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kExaTimeout);
  auto response = Send(call_ctx, std::move(request), "exa request failed");
  cancel();
  if (!response) return base::Unexpected(response.error());
  if (response->status_code != 200) return base::Unexpected(StatusError("exa", *response));
  // An error reported inside a 200 answer returns from here unchanged, for instance "exa error
  // -32000: quota".
  KV_ASSIGN_OR_RETURN(std::string text, ParseExaSSEResponse(response->body));
  // No text means that nothing was found, which the handler shows as a normal message and not as a
  // failure.
  if (text.empty()) return std::vector<SearchResult>{};
  // The text is not split into hits. It becomes one entry, with the fixed label exa:search where a
  // Brave result has its address.
  return std::vector<SearchResult>{{"Exa Search: " + std::string(query), "exa:search", text}};
}

// Works in two passes: first each "data: " line is tried as an answer of its own, then, if none
// gave text, the whole body is decoded as one JSON answer. An error in an answer that decodes ends
// the parsing at once.
base::Result<std::string> ParseExaSSEResponse(std::string_view body) {
  std::string_view rest = body;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // On a last line without a newline nl is npos: substr above then takes all that is left, and
    // the whole rest is removed here. Without this case nl + 1 would wrap to 0 and the loop would
    // not end.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Other event-stream lines, such as event names and the blank lines between events, are passed
    // over. The prefix is 6 bytes long, which is what substr(6) strips.
    if (!line.starts_with("data: ")) continue;
    auto answer = base::Decode<ExaAnswer>(line.substr(6));
    // A data line that does not decode is skipped, so that a later one can still supply the text.
    if (!answer) continue;
    KV_ASSIGN_OR_RETURN(std::optional<std::string> text, ExaAnswerText(*answer));
    // The first answer with content wins. An event whose content list is empty gives nullopt, and
    // the loop moves on to the next.
    if (text) return std::move(*text);
  }
  // A plain JSON body has no line starting with "data: " and so gets here untouched. A body that
  // does not decode as a whole either, such as "garbage", counts as an empty answer.
  auto whole = base::Decode<ExaAnswer>(body);
  if (!whole) return std::string();
  KV_ASSIGN_OR_RETURN(std::optional<std::string> text, ExaAnswerText(*whole));
  return text.value_or(std::string());
}

std::string FormatSearchResults(std::string_view query, const std::vector<SearchResult>& results) {
  if (results.empty()) return "No search results found for: " + std::string(query);
  // Quoted, so that quotation marks in the query appear escaped in the heading.
  std::string out = "## Web Search Results for " + base::Quote(query) + "\n\n";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const SearchResult& r = results[i];
    out += std::to_string(i + 1) + ". **[" + r.title + "](" + r.url + ")**\n";
    if (!r.snippet.empty()) {
      std::string snippet = r.snippet;
      // A snippet of 501 bytes becomes its first 500 followed by "...", while one of exactly 500
      // stays whole.
      if (snippet.size() > kSnippetLimit) snippet = snippet.substr(0, kSnippetLimit) + "...";
      out += "   " + snippet + "\n";
    }
    // Written with or without a snippet, so that a blank line follows each entry.
    out += "\n";
  }
  return out;
}

std::shared_ptr<const SearchProvider> ResolveSearchProvider(const platform::Environment& env) {
  std::string provider = env.Get("KELVARA_SEARCH_PROVIDER");
  std::transform(provider.begin(), provider.end(), provider.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string key = env.Get("KELVARA_BRAVE_API_KEY");
  // Both conditions are needed: "brave" without a key falls back to Exa instead of failing, and so
  // does an unknown name such as "bing".
  if (provider == "brave" && !key.empty()) {
    return std::make_shared<BraveSearchProvider>(std::move(key));
  }
  return std::make_shared<ExaSearchProvider>();
}

// Maps a request into 1 to 20: 0 gives 8, 3 stays 3, 50 gives 20.
int64_t SearchResultCount(int64_t requested) {
  if (requested < 1) return 8;
  return std::min<int64_t>(requested, 20);
}

mcp::ToolHandler WebSearchHandler(std::shared_ptr<const SearchProvider> provider) {
  // The shared_ptr is captured by value, so the provider lives as long as the handler does.
  return [provider](const base::Context& ctx,
                    std::string_view arguments) -> base::Result<mcp::ToolResult> {
    KV_ASSIGN_OR_RETURN(WebSearchInput input, DecodeInput<WebSearchInput>(arguments));
    // Catches an absent query too, and does so before the provider is called.
    if (input.query.empty()) return base::Unexpected("query is required");
    SearchOptions options;
    options.max_results = SearchResultCount(input.num_results);
    auto results = provider->Search(ctx, input.query, options);
    // Puts the provider's name in front of its own message, as in "search failed (exa): exa error
    // 5: m".
    if (!results) {
      return base::Unexpected(
          base::Wrap(results.error(), "search failed (" + provider->Name() + ")"));
    }
    return mcp::NewTextResult(WrapExternalContent(FormatSearchResults(input.query, *results),
                                                  "web_search:" + provider->Name(),
                                                  "search_results"));
  };
}

}  // namespace kelvara::tools
