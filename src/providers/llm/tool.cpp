#include "providers/llm/tool.h"

namespace kelvara::llm {

KV_JSON_DEFINE(Tool);

}  // namespace kelvara::llm
