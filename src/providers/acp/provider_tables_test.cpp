/*
 * Checks the built-in model alias rule by its fields and by the model names its pattern takes,
 * then that compiling a rule refuses bad JSON and bad patterns.
 */
#include "providers/acp/provider_tables.h"

#include <gtest/gtest.h>

namespace kelvara::acp {
namespace {

TEST(ProviderTables, EmbeddedRule) {
  EXPECT_EQ(NativeModelAliasRuleText().size(), 233u);
  const CompiledModelAliasRule& r = NativeModelAlias();
  EXPECT_EQ(r.rule.providers, (std::vector<std::string>{"claude-acp", "claude-code"}));
  EXPECT_EQ(r.rule.agent_name, "@agentclientprotocol/claude-agent-acp");
  EXPECT_EQ(r.rule.agent_version, "0.109.1");
  EXPECT_EQ(r.rule.alias, "fable");
  for (const char* yes : {"claude-fable-4", "claude-fable-4-5", "claude-fable-4-5[1m]"}) {
    EXPECT_TRUE(RE2::FullMatch(yes, *r.pattern)) << yes;
  }
  // PartialMatch may match anywhere in the text, so a refusal here shows the pattern itself is
  // anchored: a leading x or a trailing [2m] is enough to fail.
  for (const char* no : {"fable", "claude-fable-", "claude-fable-4[2m]", "xclaude-fable-4"}) {
    EXPECT_FALSE(RE2::PartialMatch(no, *r.pattern)) << no;
  }
  EXPECT_EQ(ClaudeSubagentToolNames(), (std::set<std::string, std::less<>>{"Agent", "Task"}));
}

TEST(ProviderTables, FaultyRulesAreRefused) {
  EXPECT_FALSE(CompileModelAliasRule("{"));
  // Valid JSON whose pattern leaves a group and a class open, so the refusal comes from the regex.
  EXPECT_FALSE(CompileModelAliasRule(R"({"canonicalPattern": "(["})"));
  // Keys match without regard to case.
  auto rule = CompileModelAliasRule(R"({"ALIAS": "x", "CanonicalPattern": "^x$"})");
  ASSERT_TRUE(rule) << rule.error().Text();
  EXPECT_EQ(rule->rule.alias, "x");
}

}  // namespace
}  // namespace kelvara::acp
