/*
 * Turns an embedded JSON rule into a decoded struct with a compiled pattern, and serves it and a
 * set of tool names as process-wide constants. Start-up and later callers share one compiled rule.
 */
#include "providers/acp/provider_tables.h"

#include <cstdio>
#include <cstdlib>

namespace kelvara::acp {

namespace {

// JSON unescaping turns each double backslash into one, so the pattern matches a literal [1m]
// suffix: claude-fable-5-1[1m] and claude-fable-5 match, claude-fable- does not.
constexpr std::string_view kRuleText = R"({
  "providers": [
    "claude-acp",
    "claude-code"
  ],
  "agentName": "@agentclientprotocol/claude-agent-acp",
  "agentVersion": "0.109.1",
  "alias": "fable",
  "canonicalPattern": "^claude-fable-[0-9]+(-[0-9]+)*(\\[1m\\])?$"
})";

// Built while the program starts, so a faulty rule stops it there.
const CompiledModelAliasRule& kAliasAtStart = NativeModelAlias();

}  // namespace

const std::set<std::string, std::less<>>& ClaudeSubagentToolNames() {
  // Never deleted, so the reference stays valid while other statics are destroyed at exit.
  static const auto* names = new std::set<std::string, std::less<>>{"Agent", "Task"};
  return *names;
}

std::string_view NativeModelAliasRuleText() { return kRuleText; }

base::Result<CompiledModelAliasRule> CompileModelAliasRule(std::string_view text) {
  KV_ASSIGN_OR_RETURN(NativeModelAliasRule rule, base::Decode<NativeModelAliasRule>(text));
  RE2::Options options;
  options.set_log_errors(false);
  // RE2 can be neither copied nor moved, so the heap pointer lets the result move.
  auto pattern = std::make_unique<const RE2>(rule.canonical_pattern, options);
  if (!pattern->ok()) {
    return base::Unexpected("compile model alias pattern " + rule.canonical_pattern + ": " +
                            pattern->error());
  }
  return CompiledModelAliasRule{std::move(rule), std::move(pattern)};
}

const CompiledModelAliasRule& NativeModelAlias() {
  static const CompiledModelAliasRule* rule = [] {
    auto compiled = CompileModelAliasRule(kRuleText);
    if (!compiled) {
      std::fprintf(stderr, "native model alias rule: %s\n", compiled.error().Text().c_str());
      std::abort();
    }
    return new CompiledModelAliasRule(std::move(*compiled));
  }();
  return *rule;
}

}  // namespace kelvara::acp
