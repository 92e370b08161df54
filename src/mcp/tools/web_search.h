// Web search for the web_search tool: the providers (Brave Search's web
// API with a key, else Exa's public MCP endpoint) and the formatting of
// their results.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/environment.h"

namespace kelvara::tools {

struct SearchOptions {
  int64_t max_results = 0;
  std::string language = {};

  static constexpr auto JsonFields() {
    using T = SearchOptions;
    return base::JsonRecord("tools.SearchOptions",
                            base::JsonField("max_results", &T::max_results, base::kOmitEmpty),
                            base::JsonField("language", &T::language, base::kOmitEmpty));
  }
};
KV_JSON_DECLARE(SearchOptions);

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;

  bool operator==(const SearchResult&) const = default;

  static constexpr auto JsonFields() {
    using T = SearchResult;
    return base::JsonRecord("tools.SearchResult", base::JsonField("title", &T::title),
                            base::JsonField("url", &T::url),
                            base::JsonField("snippet", &T::snippet));
  }
};
KV_JSON_DECLARE(SearchResult);

// A web search service. Implementations keep no state between calls and
// are safe for concurrent use.
class SearchProvider {
 public:
  virtual ~SearchProvider() = default;
  virtual std::string Name() const = 0;
  virtual base::Result<std::vector<SearchResult>> Search(const base::Context& ctx,
                                                         std::string_view query,
                                                         const SearchOptions& options) const = 0;
};

inline constexpr std::string_view kBraveSearchEndpoint =
    "https://api.search.brave.com/res/v1/web/search";
inline constexpr std::string_view kExaMCPEndpoint = "https://mcp.exa.ai/mcp";

// Brave Search's web-search API, with the subscription key; 15 s a call.
class BraveSearchProvider final : public SearchProvider {
 public:
  explicit BraveSearchProvider(std::string api_key,
                               std::string endpoint = std::string(kBraveSearchEndpoint))
      : api_key_(std::move(api_key)), endpoint_(std::move(endpoint)) {}
  std::string Name() const override { return "brave"; }
  base::Result<std::vector<SearchResult>> Search(const base::Context& ctx, std::string_view query,
                                                 const SearchOptions& options) const override;

 private:
  std::string api_key_;
  std::string endpoint_;
};

// Exa's public MCP endpoint, called without key, session or initialisation;
// 25 s a call. Its answer is one result holding Exa's text.
class ExaSearchProvider final : public SearchProvider {
 public:
  explicit ExaSearchProvider(std::string endpoint = std::string(kExaMCPEndpoint))
      : endpoint_(std::move(endpoint)) {}
  std::string Name() const override { return "exa"; }
  base::Result<std::vector<SearchResult>> Search(const base::Context& ctx, std::string_view query,
                                                 const SearchOptions& options) const override;

 private:
  std::string endpoint_;
};

// Brave when KELVARA_SEARCH_PROVIDER is "brave" in any letter case and
// KELVARA_BRAVE_API_KEY is not empty; Exa otherwise.
std::shared_ptr<const SearchProvider> ResolveSearchProvider(
    const platform::Environment& env = platform::ProcessEnvironment());

// The answer text of an Exa MCP answer, given as server-sent events or as
// one JSON answer: "exa error %d: %s" for an answer with an error; empty
// when no answer has content.
base::Result<std::string> ParseExaSSEResponse(std::string_view body);

// The Markdown list shown to the model.
std::string FormatSearchResults(std::string_view query, const std::vector<SearchResult>& results);

}  // namespace kelvara::tools
