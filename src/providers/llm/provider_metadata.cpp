/*
 * Supplies the definitions behind the header's four KV_JSON_DECLARE lines.
 */
#include "providers/llm/provider_metadata.h"

namespace kelvara::llm {

KV_JSON_DEFINE(Capabilities);
KV_JSON_DEFINE(Model);
KV_JSON_DEFINE(ConfigKey);
KV_JSON_DEFINE(ProviderMetadata);

}  // namespace kelvara::llm
