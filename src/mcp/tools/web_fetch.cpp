// fetch_url and the content helpers of the web tools.
#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "base/url.h"
#include "mcp/tools/handlers.h"
#include "mcp/tools/html.h"
#include "mcp/tools/tool_input.h"
#include "mcp/tools/web_content.h"
#include "platform/http_client.h"

namespace kelvara::tools {
namespace {

// Equals 100 * 1024 bytes, so a text cut at the default is announced as 100KB.
constexpr int64_t kDefaultFetchSize = 102400;
// Serves twice: as the cap on the raw body given to the client and as the ceiling for max_size.
constexpr int64_t kMaxFetchBody = 5 * 1024 * 1024;
constexpr std::string_view kUserAgent =
    "Kelvara/1.0 (compatible; AI assistant; +https://kelvara.dev)";

struct FetchURLInput {
  std::string url;
  int64_t timeout_seconds = 0;
  int64_t max_size = 0;

  static constexpr auto JsonFields() {
    using T = FetchURLInput;
    return base::JsonRecord("tools.FetchURLInput", base::JsonField("url", &T::url),
                            base::JsonField("timeout_seconds", &T::timeout_seconds),
                            base::JsonField("max_size", &T::max_size));
  }
};
KV_JSON_DECLARE(FetchURLInput);
KV_JSON_DEFINE(FetchURLInput);

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taken as unsigned char because std::tolower is undefined for negative values, which bytes
  // above 127 can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string HTMLAsMarkdown(std::string_view body) {
  std::string sanitized = SanitizeHTML(body);
  // Conversion works on the sanitised markup, so what the sanitiser dropped stays out of the
  // Markdown. If conversion fails, the sanitised HTML is returned instead of an error.
  auto markdown = HTMLToMarkdown(sanitized);
  return markdown ? std::move(*markdown) : sanitized;
}

base::Result<mcp::ToolResult> FetchURL(const base::Context& ctx, std::string_view arguments) {
  KV_ASSIGN_OR_RETURN(FetchURLInput input, DecodeInput<FetchURLInput>(arguments));
  if (!input.url.starts_with("http://") && !input.url.starts_with("https://")) {
    return base::Unexpected("URL must start with http:// or https://");
  }
  // Parsed for its error alone: the request below carries the URL string as given.
  if (auto parsed = base::ParseURL(input.url); !parsed) {
    return base::Unexpected(base::Wrap(parsed.error(), "failed to create request"));
  }
  platform::HTTPClientOptions options;
  options.timeout = FetchTimeout(input.timeout_seconds);
  platform::HTTPClient client(options);

  platform::HTTPRequest request;
  request.url = input.url;
  request.headers = {
      {"Accept", "text/markdown;q=1.0, text/html;q=0.9, text/plain;q=0.8, */*;q=0.1"},
      {"User-Agent", std::string(kUserAgent)},
      {"Accept-Language", "en-US,en;q=0.9"},
  };
  request.max_body_bytes = kMaxFetchBody;
  auto response = client.Do(ctx, request);
  if (!response) {
    if (base::As<platform::HTTPBodyReadError>(response.error()) != nullptr) {
      return base::Unexpected(base::Wrap(response.error(), "failed to read response"));
    }
    return base::Unexpected(base::Wrap(response.error(), "fetch failed"));
  }
  // The status text already holds the code, which gives messages such as "HTTP 404: 404 Not
  // Found".
  if (response->status_code >= 400) {
    return base::Unexpected("HTTP " + std::to_string(response->status_code) + ": " +
                            response->status);
  }
  // Conversion comes before the cut, so that max_size counts readable text and not HTML. Wrapping
  // comes last, so that the cut cannot remove the closing tag.
  std::string text =
      ProcessContent(response->body, platform::HeaderValue(response->headers, "Content-Type"));
  text = TruncateContent(text, FetchSizeLimit(input.max_size));
  return mcp::NewTextResult(WrapExternalContent(text, input.url, "fetched_page"));
}

}  // namespace

std::chrono::seconds FetchTimeout(int64_t requested) {
  if (requested < 1) return std::chrono::seconds(30);
  return std::chrono::seconds(std::min<int64_t>(requested, 120));
}

int64_t FetchSizeLimit(int64_t requested) {
  if (requested < 1) return kDefaultFetchSize;
  return std::min(requested, kMaxFetchBody);
}

std::string ProcessContent(std::string_view body, std::string_view content_type) {
  // Lowered once for all the tests below, which look for a substring so that parameters such as ";
  // charset=utf-8" do not matter.
  const std::string type = Lower(content_type);
  auto has = [&](std::string_view word) { return type.find(word) != std::string::npos; };
  if (has("text/markdown") || has("text/x-markdown")) return std::string(body);
  if (has("text/html") || has("application/xhtml")) return HTMLAsMarkdown(body);
  if (has("text/plain") || has("application/json")) return std::string(body);
  // Reached for a missing type and for types not named above, such as application/octet-stream.
  // The markers match in these spellings alone.
  if (body.find("<html") != std::string_view::npos || body.find("<HTML") != std::string_view::npos ||
      body.find("<!DOCTYPE") != std::string_view::npos) {
    return HTMLAsMarkdown(body);
  }
  return std::string(body);
}

std::string TruncateContent(std::string_view text, int64_t limit) {
  if (limit <= 0) limit = kDefaultFetchSize;
  const auto max = static_cast<std::size_t>(limit);
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  std::size_t nl = text.substr(0, max).rfind('\n');
  // With 100-byte lines and a limit of 102400 the last newline is at 102399 and the cut moves
  // there. In "ab\ncdefghij" with limit 6 the newline at 2 is not above 3, so all 6 bytes stay.
  if (nl != std::string_view::npos && nl > max / 2) cut = nl;
  // The note comes on top of the limit, and the division rounds down: a limit of 6 is shown as
  // 0KB.
  return std::string(text.substr(0, cut)) + "\n\n[Content truncated \xe2\x80\x94 showing first " +
         std::to_string(limit / 1024) + "KB]";
}

std::string WrapExternalContent(std::string_view content, std::string_view source,
                                std::string_view kind) {
  return "<external-content source=" + base::Quote(source) + " type=" + base::Quote(kind) + ">\n" +
         std::string(content) + "\n</external-content>";
}

mcp::ToolHandler FetchURLHandler() {
  return [](const base::Context& ctx, std::string_view arguments) { return FetchURL(ctx, arguments); };
}

}  // namespace kelvara::tools
