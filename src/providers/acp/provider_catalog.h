// The providers the manager can start by name, and the optional hooks that
// choose a provider's channel and add variables to its environment. The
// program starts it empty: every provider arrives as a start request's
// override, and a hook is consulted only when one is set.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "logging/logger.h"
#include "providers/acp/provider_launch.h"

namespace kelvara::acp {

struct ProviderRegistry {
  std::map<std::string, Provider, std::less<>> providers;
};

// Provider name → channel word.
using RuntimePreferencesFunc = std::function<std::map<std::string, std::string>()>;
// Provider name → variable → value.
using EnvOverridesFunc =
    std::function<std::map<std::string, std::map<std::string, std::string>>()>;

class Catalog {
 public:
  // A missing logger (one without a handler) means the process-wide one.
  explicit Catalog(logging::Logger logger = {});
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The registry's provider of that name, else the custom one.
  std::optional<Provider> Lookup(std::string_view name) const;
  void ReplaceRegistry(std::shared_ptr<const ProviderRegistry> registry);
  // The current provider table, never null.
  std::shared_ptr<const ProviderRegistry> ProviderTable() const;

  // The custom command providers, replaced as a whole; a copy comes back.
  void SetCustomProviders(std::vector<Provider> providers);
  std::vector<Provider> CustomProviders() const;

  void SetRuntimePreferencesFunc(RuntimePreferencesFunc f);
  void SetEnvOverridesFunc(EnvOverridesFunc f);
  // The hook's channel for the provider; nullopt without a hook or an entry.
  std::optional<std::string> RuntimePreference(std::string_view name) const;
  // The hook's variables for the provider; empty without a hook or an entry.
  std::map<std::string, std::string> EnvOverrides(std::string_view name) const;

  // Cancels the background context once.
  void Shutdown();
  const base::Context& Background() const { return bg_ctx_; }

 private:
  logging::Logger logger_;
  mutable base::Mutex registry_mu_;
  std::shared_ptr<const ProviderRegistry> registry_ KV_GUARDED_BY(registry_mu_);
  mutable base::Mutex catalog_mu_;
  std::vector<Provider> custom_providers_ KV_GUARDED_BY(catalog_mu_);
  RuntimePreferencesFunc runtime_preferences_ KV_GUARDED_BY(catalog_mu_);
  EnvOverridesFunc env_overrides_ KV_GUARDED_BY(catalog_mu_);
  base::Context bg_ctx_;
  base::CancelFunc bg_cancel_;
};

}  // namespace kelvara::acp
