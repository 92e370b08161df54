/*
 * Checks each vendor pass by giving it a small literal environment and comparing the resulting
 * entries, their order and the exact error texts. Replacements are appended, so many checks look
 * at the last entry or at fixed positions after the surviving ones. The path and name helpers are
 * also called directly, with the inputs that sit on their boundaries.
 */
#include "agentprograms/vendor_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara::agentprograms {
namespace {

using ::testing::ElementsAre;

// In the first case the lower-case entry comes last and wins, so "x" is gone while "y" and "model"
// remain. The second shows an explicit false being overwritten, and the third an empty value
// treated as an empty map.
TEST(VendorEnvironment, CodexFeaturesComeFromTheLastConfigAndGainTheMCPFlag) {
  struct Case {
    Environment env;
    std::string want;
  } cases[] = {
      {{"A=1", R"(CODEX_CONFIG={"features":{"x":1}})", R"(codex_config={"model":"m","features":{"y":true}})"},
       R"(CODEX_CONFIG={"features":{"mcp_2026_07_28":true,"y":true},"model":"m"})"},
      {{R"(CODEX_CONFIG={"features":{"mcp_2026_07_28":false}})"},
       R"(CODEX_CONFIG={"features":{"mcp_2026_07_28":true}})"},
      {{"CODEX_CONFIG="}, R"(CODEX_CONFIG={"features":{"mcp_2026_07_28":true}})"},
  };
  for (const Case& c : cases) {
    auto got = CodexEnvironment(c.env);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->back(), c.want);
    // Both spellings are counted, so an inherited lower-case entry left beside the new one would
    // make this 2.
    EXPECT_EQ(std::count_if(got->begin(), got->end(),
                            [](const std::string& e) { return e.rfind("CODEX_CONFIG", 0) == 0 ||
                                                              e.rfind("codex_config", 0) == 0; }),
              1);
  }
}

TEST(VendorEnvironment, CodexRefusals) {
  struct Case {
    std::string config;
    // The first three inputs fail on the whole value, the last two on "features" alone, which is
    // why the messages differ. Null is refused at both levels.
    std::string want;
  } cases[] = {
      {"null", "managed Codex configuration requires a CODEX_CONFIG JSON object"},
      {"[1]", "managed Codex configuration requires a CODEX_CONFIG JSON object"},
      {"{oops", "managed Codex configuration requires a CODEX_CONFIG JSON object"},
      {R"({"features":null})", "managed Codex MCP configuration requires a features JSON object"},
      {R"({"features":"on"})", "managed Codex MCP configuration requires a features JSON object"},
  };
  for (const Case& c : cases) {
    auto got = CodexEnvironment({"CODEX_CONFIG=" + c.config});
    ASSERT_FALSE(got) << c.config;
    EXPECT_EQ(got.error().Text(), c.want) << c.config;
  }
  auto bad = WithCodexDeveloperInstructions({R"(CODEX_CONFIG={"developer_instructions":3})"}, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Codex configuration requires string developer_instructions");
}

TEST(VendorEnvironment, DeveloperInstructionsAppendAfterABlankLine) {
  auto once = WithCodexDeveloperInstructions({"PATH=/bin"}, "be brief <ok>");
  ASSERT_TRUE(once);
  EXPECT_THAT(*once, ElementsAre("PATH=/bin", R"(CODEX_CONFIG={"developer_instructions":"be brief \u003cok\u003e"})"));
  // Feeding the first result back shows that the stored text is decoded before it is extended;
  // otherwise its escapes would be escaped a second time.
  auto twice = WithCodexDeveloperInstructions(*once, "second");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->back(), R"(CODEX_CONFIG={"developer_instructions":"be brief \u003cok\u003e\n\nsecond"})");
  // Null counts as no text, so no blank line precedes "x". The untouched "a" comes back compact,
  // and before the new key in byte order.
  auto from_null = WithCodexDeveloperInstructions({R"(CODEX_CONFIG={"developer_instructions":null,"a":[1, 2]})"}, "x");
  ASSERT_TRUE(from_null);
  EXPECT_EQ(from_null->back(), R"(CODEX_CONFIG={"a":[1,2],"developer_instructions":"x"})");
}

TEST(VendorEnvironment, GrokBuildKeepsOnlyItsHomeAndAppendsTheFixedValues) {
  // Three of the eight entries survive. " grok_memory =1" is caught only after trimming and
  // upper-casing, and DISABLE_TELEMETRY only through the fixed list.
  auto got = GrokBuildEnvironment({"PATH=/bin", "GROK_HOME=/h", " grok_memory =1", "XAI_KEY=k", "OTEL_X=1",
                                   "GROK_OTHER=2", "DISABLE_TELEMETRY=0", "KEEP=1"},
                                  "/r runner grok-auth-placeholder");
  ASSERT_TRUE(got);
  // Survivors, fixed values and the auth command add up to 25 entries, so fixed value n sits at
  // index 3 + n.
  ASSERT_EQ(got->size(), 3u + 21u + 1u);
  EXPECT_THAT(std::vector<std::string>(got->begin(), got->begin() + 3), ElementsAre("PATH=/bin", "GROK_HOME=/h", "KEEP=1"));
  EXPECT_EQ((*got)[3], "GROK_MEMORY=0");
  // Inherited OTEL_ entries are dropped, yet this fixed one must be present because it is appended
  // after the filter.
  EXPECT_EQ((*got)[3 + 13], "OTEL_SDK_DISABLED=true");
  EXPECT_EQ((*got)[3 + 20], "GROK_PROMPT_SUGGESTIONS=false");
  EXPECT_EQ(got->back(), "GROK_AUTH_PROVIDER_COMMAND=/r runner grok-auth-placeholder");

  auto refused = GrokBuildEnvironment({}, "  ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "managed Grok Build requires the Runner's auth provider command");
}

TEST(VendorEnvironment, CopilotTakesHomeAndTokenAndAChecksTheCache) {
  // Holds two homes, so the later "/a/home" must win over "/old", and a lower-case token name that
  // must still be dropped.
  const Environment env = {"COPILOT_HOME=/old", "GH_TOKEN=t", "github_token=t", "GH_HOST=h", "OTEL_A=1",
                           "COPILOT_X=1",       "KEEP=1",     "COPILOT_HOME=/a/home", "COPILOT_GITHUB_TOKEN=ph"};
  auto got = CopilotEnvironment(env, "/a//cache/./pkgs/");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(*got, ElementsAre("KEEP=1", "COPILOT_HOME=/a/home", "COPILOT_GITHUB_TOKEN=ph",
                                "COPILOT_PKG_CACHE_HOME=/a/cache/pkgs"));

  // Rows follow the order of the checks: home, then token, then cache. In the fifth row home and
  // cache differ only by a trailing slash, so they match once cleaned.
  struct Case {
    Environment env;
    std::string cache;
    std::string want;
  } cases[] = {
      {{"COPILOT_GITHUB_TOKEN=ph"}, "/c", "managed Copilot CLI requires its native home"},
      {{"COPILOT_HOME=rel", "COPILOT_GITHUB_TOKEN=ph"}, "/c", "managed Copilot CLI requires its native home"},
      {{"COPILOT_HOME=/h", "COPILOT_GITHUB_TOKEN= "}, "/c", "managed Copilot CLI requires its placeholder sign-in"},
      {{"COPILOT_HOME=/h", "COPILOT_GITHUB_TOKEN=ph"}, "/h/cache", "managed Copilot CLI requires its shared package cache"},
      {{"COPILOT_HOME=/h/", "COPILOT_GITHUB_TOKEN=ph"}, "/h", "managed Copilot CLI requires its shared package cache"},
      {{"COPILOT_HOME=/h", "COPILOT_GITHUB_TOKEN=ph"}, "cache", "managed Copilot CLI requires its shared package cache"},
      {{"COPILOT_HOME=/h", "COPILOT_GITHUB_TOKEN=ph"}, "", "managed Copilot CLI requires its shared package cache"},
  };
  for (const Case& c : cases) {
    auto r = CopilotEnvironment(c.env, c.cache);
    ASSERT_FALSE(r) << c.cache;
    EXPECT_EQ(r.error().Text(), c.want) << c.cache;
  }
  // "/hx" begins with the characters of "/h" but is not below it, so it is accepted.
  EXPECT_TRUE(CopilotEnvironment({"COPILOT_HOME=/h", "COPILOT_GITHUB_TOKEN=ph"}, "/hx"));
}

TEST(VendorEnvironment, FixedPassesAndHelpers) {
  EXPECT_THAT(ClaudeCodeEnvironment({"mcp_sdk_generation=v1", "A=1"}),
              ElementsAre("A=1", "MCP_SDK_GENERATION=v2", "MCP_PROTOCOL_NEGOTIATION=auto",
                          "CLAUDE_CODE_DISABLE_AUTO_MEMORY=1"));
  EXPECT_THAT(AntigravityEnvironment({"AGY_CLI_DISABLE_AUTO_UPDATE=0", "OTEL_A=1"}),
              ElementsAre("OTEL_A=1", "AGY_CLI_DISABLE_AUTO_UPDATE=1"));
  // The second name is the Kelvin sign, which folds to "k", and the last entry has no "=" and is
  // all name. "KX" shows that a mere prefix does not match.
  EXPECT_THAT(WithoutEnvironmentKeys({"K=1", "\xe2\x84\xaa=2", "KX=3", "K"}, {"k"}), ElementsAre("KX=3"));
  EXPECT_TRUE(Within("/a/b", "/a"));
  EXPECT_TRUE(Within("/a", "/a"));
  EXPECT_FALSE(Within("/ab", "/a"));
  // The parent of the root is outside it, and below a relative path cannot be placed under an
  // absolute root.
  EXPECT_FALSE(Within("/", "/a"));
  EXPECT_FALSE(Within("a", "/a"));
}

}  // namespace
}  // namespace kelvara::agentprograms
