// The adapter for the Gemini streamGenerateContent API: the JSON body is
// built here, sent in one POST, and its server-sent events read line by
// line. The request is sent and its status checked before Stream returns.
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
struct GoogleConfig {
  std::string base_url = "https://generativelanguage.googleapis.com";
  logging::Logger logger = logging::Default();
  std::shared_ptr<platform::HTTPClient> http = platform::DefaultHTTPClient();
  std::string provider_name = "google";
};

using GoogleOption = std::function<void(GoogleConfig&)>;
GoogleOption WithGoogleBaseURL(std::string url);
GoogleOption WithGoogleProviderName(std::string name);

class GoogleAdapter final : public Adapter, public std::enable_shared_from_this<GoogleAdapter> {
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
  // refusal of an option.
  base::Result<base::JsonValue> BuildPayload(const std::vector<Message>& messages,
                                             const StreamOptions& options) const;

 private:
  friend base::Result<std::shared_ptr<GoogleAdapter>> NewGoogleAdapter(std::string, std::vector<GoogleOption>);
  GoogleAdapter() = default;

  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<platform::HTTPClient> http_;
  logging::Logger logger_;
  std::string provider_name_;
};

// Fails with the ProviderError "API key is required" (provider "google")
// when the key is empty.
base::Result<std::shared_ptr<GoogleAdapter>> NewGoogleAdapter(std::string api_key,
                                                              std::vector<GoogleOption> options = {});

// The class of a refused answer, from its status and body.
base::Error HandleGoogleErrorResponse(int status, std::string_view body);
// The class of a failed connection or read.
base::Error NormalizeGoogleError(const base::Error& err);

}  // namespace kelvara::llm
