// The adapter for the Anthropic Messages API with streaming: prompt-cache
// breakpoints, extended-thinking settings and the cache-write split of
// its usage.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "logging/logger.h"
#include "platform/http_client.h"
#include "providers/llm/adapter.h"

namespace kelvara::llm {

// Construction settings, with their defaults.
struct AnthropicConfig {
  std::string base_url;  // empty: the vendor's public endpoint
  logging::Logger logger = logging::Default();
  std::string provider_name = "anthropic";
  std::shared_ptr<platform::HTTPClient> http = platform::DefaultHTTPClient();
};

using AnthropicOption = std::function<void(AnthropicConfig&)>;
AnthropicOption WithAnthropicBaseURL(std::string url);
AnthropicOption WithAnthropicProviderName(std::string name);

// Usage gathered during one stream; an unset count was not reported.
struct AnthropicStreamUsage {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::optional<std::int64_t> read{};
  std::optional<std::int64_t> write{};
  std::optional<std::int64_t> one_hour{};

  // The answer's Usage: the prompt counts cache reads and writes, and the
  // writes are split by cache lifetime.
  Usage Complete() const;
};

class AnthropicAdapter final : public Adapter, public std::enable_shared_from_this<AnthropicAdapter> {
 public:
  Capabilities GetCapabilities() const override { return {}; }
  ProviderMetadata GetMetadata() const override { return {}; }
  base::Result<std::vector<Model>> ListModels(const base::Context&) const override {
    return std::vector<Model>{};
  }
  std::string Provider() const override { return provider_name_; }
  base::Result<EventStream> Stream(const base::Context& ctx, const std::vector<Message>& messages,
                                   const StreamOptions& options) const override;

  // The JSON body Stream sends (temperature already defaulted), or the
  // refusal of an option or a tool schema.
  base::Result<base::JsonValue> BuildParams(const std::vector<Message>& messages,
                                            const StreamOptions& options) const;

 private:
  friend base::Result<std::shared_ptr<AnthropicAdapter>> NewAnthropicAdapter(std::string,
                                                                              std::vector<AnthropicOption>);
  AnthropicAdapter() = default;
  void RunStream(const base::Context& ctx, const EventStream& queue, std::string body, std::string model) const;

  std::shared_ptr<platform::HTTPClient> http_;
  std::string url_;
  platform::HTTPHeaders headers_;
  logging::Logger logger_;
  std::string provider_name_;
};

// Fails with the ProviderError "API key is required" (provider
// "anthropic") when the key is empty.
base::Result<std::shared_ptr<AnthropicAdapter>> NewAnthropicAdapter(std::string api_key,
                                                                    std::vector<AnthropicOption> options = {});

// The class of a failed stream, from the error's text.
base::Error NormalizeAnthropicError(const base::Error& err);

}  // namespace kelvara::llm
