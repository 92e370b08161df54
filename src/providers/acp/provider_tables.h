// Fixed tables of the agent providers, built once when the program starts.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/json.h"

namespace kelvara::acp {

// Claude tool names that launch a sub-agent.
const std::set<std::string, std::less<>>& ClaudeSubagentToolNames();

// The model alias that Claude's ACP adapter resolves itself, and the
// canonical names it resolves to.
struct NativeModelAliasRule {
  std::vector<std::string> providers;
  std::string agent_name;
  std::string agent_version;
  std::string alias;
  std::string canonical_pattern;
  static constexpr auto JsonFields() {
    using T = NativeModelAliasRule;
    return base::JsonRecord("acp.nativeModelAliasRule",
                            base::JsonField("providers", &T::providers, base::kOmitEmpty),
                            base::JsonField("agentName", &T::agent_name),
                            base::JsonField("agentVersion", &T::agent_version),
                            base::JsonField("alias", &T::alias),
                            base::JsonField("canonicalPattern", &T::canonical_pattern));
  }
};

struct CompiledModelAliasRule {
  NativeModelAliasRule rule;
  std::unique_ptr<const RE2> pattern;
};

// The embedded rule text, as shipped.
std::string_view NativeModelAliasRuleText();
// The rule decoded from `text` with its pattern compiled; an error when it
// does not decode or the pattern does not compile.
base::Result<CompiledModelAliasRule> CompileModelAliasRule(std::string_view text);
// The embedded rule; the program stops at start when it is faulty.
const CompiledModelAliasRule& NativeModelAlias();

}  // namespace kelvara::acp
