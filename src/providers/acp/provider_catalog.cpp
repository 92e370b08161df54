/*
 * Finds providers by name and asks optional hooks for a provider's channel and extra environment.
 * One mutex guards the registry pointer, the other the custom providers and both hooks, and no
 * method holds the two together. The registry is replaced whole, never edited, so a reader holding
 * the old pointer keeps a consistent table.
 */
#include "providers/acp/provider_catalog.h"

namespace kelvara::acp {

Catalog::Catalog(logging::Logger logger)
    : logger_((logger.handler() ? logger : logging::Default()).With({{"component", "acp_catalog"}})),
      registry_(std::make_shared<const ProviderRegistry>()) {
  std::tie(bg_ctx_, bg_cancel_) = base::WithCancel(base::Context::Background());
}

Catalog::~Catalog() { Shutdown(); }

std::optional<Provider> Catalog::Lookup(std::string_view name) const {
  std::shared_ptr<const ProviderRegistry> registry;
  {
    base::MutexLock lock(registry_mu_);
    registry = registry_;
  }
  // The registry wins over a custom provider of the same name. The local pointer keeps the table
  // alive if it is replaced during the search.
  if (auto it = registry->providers.find(name); it != registry->providers.end()) return it->second;
  base::MutexLock lock(catalog_mu_);
  for (const Provider& p : custom_providers_) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}

void Catalog::SetCustomProviders(std::vector<Provider> providers) {
  base::MutexLock lock(catalog_mu_);
  custom_providers_ = std::move(providers);
}

std::vector<Provider> Catalog::CustomProviders() const {
  base::MutexLock lock(catalog_mu_);
  return custom_providers_;
}

std::shared_ptr<const ProviderRegistry> Catalog::ProviderTable() const {
  base::MutexLock lock(registry_mu_);
  return registry_;
}

void Catalog::ReplaceRegistry(std::shared_ptr<const ProviderRegistry> registry) {
  base::MutexLock lock(registry_mu_);
  // A null registry becomes an empty table, because Lookup dereferences the pointer without a
  // check.
  registry_ = registry ? std::move(registry) : std::make_shared<const ProviderRegistry>();
}

void Catalog::SetRuntimePreferencesFunc(RuntimePreferencesFunc f) {
  base::MutexLock lock(catalog_mu_);
  runtime_preferences_ = std::move(f);
}

void Catalog::SetEnvOverridesFunc(EnvOverridesFunc f) {
  base::MutexLock lock(catalog_mu_);
  env_overrides_ = std::move(f);
}

std::optional<std::string> Catalog::RuntimePreference(std::string_view name) const {
  RuntimePreferencesFunc f;
  {
    base::MutexLock lock(catalog_mu_);
    // The hook is copied and then called without the lock, so it may call back into the catalog
    // without deadlocking. Its answer is not cached: each query runs it again.
    f = runtime_preferences_;
  }
  if (!f) return std::nullopt;
  auto prefs = f();
  auto it = prefs.find(std::string(name));
  if (it == prefs.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> Catalog::EnvOverrides(std::string_view name) const {
  EnvOverridesFunc f;
  {
    base::MutexLock lock(catalog_mu_);
    f = env_overrides_;
  }
  if (!f) return {};
  auto all = f();
  auto it = all.find(std::string(name));
  return it == all.end() ? std::map<std::string, std::string>{} : it->second;
}

void Catalog::Shutdown() { bg_cancel_(); }

}  // namespace kelvara::acp
