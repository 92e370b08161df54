// The adapter for endpoints that speak the OpenAI chat-completions
// protocol with server-sent streaming (OpenAI itself and the compatible
// gateways, told apart by provider name).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "logging/logger.h"
#include "platform/http_client.h"
#include "providers/llm/adapter.h"

namespace kelvara::llm {

// Construction settings, with their defaults.
struct OpenAIConfig {
  std::string base_url;  // empty: the vendor's public endpoint
  std::map<std::string, std::string> headers;
  logging::Logger logger = logging::Default();
  std::string provider_name = "openai";
  bool allow_missing_api_key = false;
  std::chrono::nanoseconds stream_idle_timeout = std::chrono::seconds(90);
  std::optional<ProviderMetadata> metadata;
  std::optional<Capabilities> capabilities;
  std::shared_ptr<platform::HTTPClient> http = platform::DefaultHTTPClient();
};

using OpenAIOption = std::function<void(OpenAIConfig&)>;
OpenAIOption WithOpenAIProviderName(std::string name);
OpenAIOption WithOpenAIBaseURL(std::string url);
OpenAIOption WithOpenAIAllowMissingAPIKey();
OpenAIOption WithOpenAIMetadata(ProviderMetadata metadata);
// The no-progress limit of a stream (90 s); tests shorten it.
OpenAIOption WithOpenAIStreamIdleTimeout(std::chrono::nanoseconds timeout);

class OpenAIAdapter final : public Adapter, public std::enable_shared_from_this<OpenAIAdapter> {
 public:
  Capabilities GetCapabilities() const override;
  ProviderMetadata GetMetadata() const override;
  base::Result<std::vector<Model>> ListModels(const base::Context& ctx) const override;
  std::string Provider() const override { return provider_name_; }
  base::Result<EventStream> Stream(const base::Context& ctx, const std::vector<Message>& messages,
                                   const StreamOptions& options) const override;

  // The JSON body Stream sends (temperature already defaulted), or the
  // refusal of a provider option.
  base::Result<base::JsonValue> BuildParams(const std::vector<Message>& messages,
                                            const StreamOptions& options) const;

 private:
  friend base::Result<std::shared_ptr<OpenAIAdapter>> NewOpenAIAdapter(std::string, std::vector<OpenAIOption>);
  struct StreamState;
  OpenAIAdapter() = default;
  void RunStream(const base::Context& ctx, const EventStream& queue, std::string body, std::string model) const;
  bool SupportsZAIToolStreaming(std::string_view model) const;

  std::shared_ptr<platform::HTTPClient> http_;
  std::string url_;
  platform::HTTPHeaders headers_;
  logging::Logger logger_;
  std::string provider_name_;
  std::chrono::nanoseconds stream_idle_timeout_{0};
  std::optional<ProviderMetadata> metadata_;
  std::optional<Capabilities> capabilities_;
};

// Fails with a ProviderError {"invalid_request", 400}: "API key is
// required" (no key and missing keys not allowed), "stream idle timeout
// must be positive".
base::Result<std::shared_ptr<OpenAIAdapter>> NewOpenAIAdapter(std::string api_key,
                                                              std::vector<OpenAIOption> options = {});

// The class of a failed stream, from the error's text.
base::Error NormalizeOpenAIError(std::string_view provider, const base::Error& err);

}  // namespace kelvara::llm
