// The model alias that one agent release resolves itself to a canonical
// model name (the rule is NativeModelAlias of provider_tables.h).
#pragma once

#include <string_view>

namespace kelvara::acp {

// Whether `text` is the rule's alias or one of the canonical names it
// resolves to.
bool NativeModelAliasValue(std::string_view text);

}  // namespace kelvara::acp
