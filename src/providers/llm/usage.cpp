#include "providers/llm/usage.h"

namespace kelvara::llm {

KV_JSON_DEFINE(Usage);

}  // namespace kelvara::llm
