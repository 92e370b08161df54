/*
 * Tests of the placeholder sign-in, run without writing any file. They look a login up by
 * provider, call Accepts or Start on it, and inspect the returned environment, files, links,
 * settings and arguments. ChildEnvironment is also tested on its own, so a variable seen in
 * Start's result but absent there comes from a later step of Start. Minted material differs on
 * each start, so those tests check its shape or parse it back rather than compare it with a
 * constant.
 */
#include "agentprograms/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "agentprograms/signin_material.h"

namespace kelvara::agentprograms {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Callers put the "=" in the prefix, so a longer variable name with the same beginning is not
// matched. Duplicates are kept, which lets a test count them.
std::vector<std::string> WithPrefix(const Environment& env, std::string_view prefix) {
  std::vector<std::string> out;
  std::copy_if(env.begin(), env.end(), std::back_inserter(out),
               [&](const std::string& e) { return e.starts_with(prefix); });
  return out;
}

// The last entry wins when a name is repeated, and an absent variable reads the same as an empty
// one. Tests of absence therefore use WithPrefix and check that nothing came back.
std::string ValueOf(const Environment& env, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  auto found = WithPrefix(env, prefix);
  return found.empty() ? "" : found.back().substr(prefix.size());
}

TEST(ProviderLogin, EveryDeclaredProviderHasOne) {
  // The list mixes IDs with the alias " copilot ", whose surrounding blanks must not stop the
  // lookup.
  for (const char* p : {"claude-acp", "claude-code", "codex-acp", "grok-build",
                        "github-copilot-cli", "antigravity-cli", " copilot "}) {
    EXPECT_TRUE(ProviderLogin(p)) << p;
  }
  // Comparing shared pointers compares addresses, so the provider must hand out the very login
  // object held by the catalogue, not an equal copy.
  EXPECT_EQ(ProviderLogin("claude-code"), Find("claude-code-cli")->definition.login);
  EXPECT_EQ(ProviderLogin("codex"), Find("codex-cli")->definition.login);
  EXPECT_FALSE(ProviderLogin("codex-cli"));  // a program, not a provider
  EXPECT_FALSE(ProviderLogin("unknown"));
}

TEST(Accepts, OnlyClaudeTakesAPlan) {
  const Launch plan{.plan = {.subscription_type = "max"}};
  EXPECT_TRUE(ProviderLogin("claude-acp")->Accepts(plan));
  for (const char* p : {"codex-acp", "grok-build", "github-copilot-cli", "antigravity-cli"}) {
    auto st = ProviderLogin(p)->Accepts(plan);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().Text(), "agentprograms: only Claude Code's login takes a plan");
    EXPECT_TRUE(ProviderLogin(p)->Accepts(Launch{})) << p;
    // Start must refuse the plan itself, for callers that skip Accepts. Grok is given no auth
    // provider command here either, yet the plan's message is expected, so that refusal has to
    // win.
    EXPECT_EQ(ProviderLogin(p)->Start({}, "/h", plan).error().Text(),
              "agentprograms: only Claude Code's login takes a plan");
  }
}

TEST(ChildEnvironment, DropsCredentialsByNormalisedName) {
  // The lower-case name and the one with blanks around it must both go, so names are compared
  // trimmed and without regard to case. CODEX_HOME is removed as well, although it holds a path
  // and not a secret.
  const Environment env = {"PATH=/bin",       "anthropic_api_key=k", " Grok_Home =x",
                           "COPILOT_X=1",     "XAI_API_KEY=2",       "CODEX_HOME=/elsewhere",
                           "OTEL_EXPORTER=y", "GOOGLE_API_KEY=g",    "NOEQUALS",
                           "HOME=/root"};
  auto codex = ChildEnvironment(env, kCodexAccessToken, "token", "/h");
  ASSERT_TRUE(codex);
  // ElementsAre fixes the order too: surviving entries keep the caller's order and the material's
  // variables follow. The caller's CODEX_HOME=/elsewhere is gone and /h stands in its place.
  EXPECT_THAT(*codex, ElementsAre("PATH=/bin", "OTEL_EXPORTER=y", "GOOGLE_API_KEY=g", "HOME=/root",
                                  "CODEX_ACCESS_TOKEN=token", "CODEX_HOME=/h"));

  auto agy_material = EncodeAntigravitySignIn("ya29.a", "1//b");
  ASSERT_TRUE(agy_material);
  auto agy = ChildEnvironment(env, kAntigravityAccessToken, *agy_material, "/h");
  ASSERT_TRUE(agy);
  // From the same input this kind also loses OTEL_EXPORTER and GOOGLE_API_KEY, which Codex kept,
  // so what is removed depends on the kind. Nothing is added, because this material travels in a
  // file.
  EXPECT_THAT(*agy, ElementsAre("PATH=/bin", "HOME=/root"));

  EXPECT_EQ(ChildEnvironment(env, "other", "x", "/h").error().Text(),
            "invalid provider credential projection type");
}

TEST(ChildEnvironment, ReadsTheMaterialBack) {
  // Codex: JSON material stays in its file; a bare token travels in a variable.
  EXPECT_THAT(*ChildEnvironment({}, kCodexAccessToken, R"({"tokens":{}})", "/h"),
              ElementsAre("CODEX_HOME=/h"));

  auto claude = ChildEnvironment(
      {}, kClaudeOAuthToken,
      R"({"access_token":"t","scopes":["user:inference","user:profile"],"rate_limit_tier":"tier_1"})",
      "/h");
  ASSERT_TRUE(claude);
  // Scopes are joined with one space in the order given. The material has no subscription_type,
  // and no variable for it appears, not even an empty one.
  EXPECT_THAT(*claude, ElementsAre("CLAUDE_CODE_OAUTH_TOKEN=t", "CLAUDE_CONFIG_DIR=/h",
                                   "CLAUDE_CODE_OAUTH_SCOPES=user:inference user:profile",
                                   "CLAUDE_CODE_RATE_LIMIT_TIER=tier_1"));

  // Four characters plus 36 make a 40-character value. The refusal table reuses it with a newline
  // added, so the newline alone causes that refusal.
  const std::string copilot = "ghu_" + std::string(36, 'a');
  EXPECT_THAT(*ChildEnvironment({}, kCopilotAccessToken, copilot, "/h"),
              ElementsAre("COPILOT_GITHUB_TOKEN=" + copilot, "COPILOT_HOME=/h"));

  struct Refusal {
    std::string_view kind;
    std::string material;
    const char* want;
  };
  // Most rows break one rule at a time. "{}" is read as an object and fails for want of a token,
  // while "tok\n" does not start with "{", so it is taken whole as the token and its newline fails
  // it. Text after the object and an unknown key are both refused, so parsing is strict.
  const Refusal refusals[] = {
      {kClaudeOAuthToken, "{}", "invalid provider credential projection secret: access_token"},
      {kClaudeOAuthToken, R"({"access_token":"t"} x)",
       "invalid provider credential projection secret: claude authorization context"},
      {kClaudeOAuthToken, R"({"access_token":"t","extra":1})",
       "invalid provider credential projection secret: claude authorization context"},
      {kClaudeOAuthToken, "tok\n", "invalid provider credential projection secret: access_token"},
      {kClaudeOAuthToken, R"({"access_token":"t","scopes":["Bad"]})",
       "invalid provider credential projection secret: scopes"},
      {kClaudeOAuthToken, R"({"access_token":"t","subscription_type":"9x"})",
       "invalid provider credential projection secret: subscription_type"},
      {kClaudeOAuthToken, R"({"access_token":"t","rate_limit_tier":"a-b"})",
       "invalid provider credential projection secret: rate_limit_tier"},
      {kCopilotAccessToken, copilot + "\n",
       "invalid provider credential projection secret: copilot placeholder"},
      {kGrokAccessToken, "{}",
       "invalid provider credential projection secret: grok session record"},
      {kAntigravityAccessToken, "{}",
       "invalid provider credential projection secret: antigravity sign-in"},
  };
  for (const Refusal& r : refusals) {
    auto env = ChildEnvironment({}, r.kind, r.material, "/h");
    ASSERT_FALSE(env) << r.material;
    EXPECT_EQ(env.error().Text(), r.want) << r.material;
    // Equal text would not prove that the error is wrapped; callers that test for the sentinel
    // with base::Is depend on this.
    EXPECT_TRUE(base::Is(env.error(), ErrInvalidProjectionSecret())) << r.material;
  }
}

TEST(Start, ClaudeWithoutPlanGetsTheBareToken) {
  auto start = ProviderLogin("claude-acp")
                   ->Start({"PATH=/bin", "CLAUDE_CODE_OAUTH_TOKEN=real"}, "/h", Launch{});
  ASSERT_TRUE(start);
  const std::string token = ValueOf(start->environment, "CLAUDE_CODE_OAUTH_TOKEN");
  EXPECT_TRUE(token.starts_with(kClaudeAccessTokenPrefix)) << token;
  EXPECT_EQ(token.size(), 99u);
  EXPECT_EQ(ValueOf(start->environment, "CLAUDE_CONFIG_DIR"), "/h");
  EXPECT_TRUE(WithPrefix(start->environment, "CLAUDE_CODE_OAUTH_SCOPES=").empty());
  EXPECT_TRUE(WithPrefix(start->environment, "CLAUDE_CODE_SUBSCRIPTION_TYPE=").empty());
  // ValueOf reads just the last entry, so it would not notice the caller's real token left in
  // front of the placeholder. The count of one does.
  EXPECT_EQ(WithPrefix(start->environment, "CLAUDE_CODE_OAUTH_TOKEN=").size(), 1u);
  EXPECT_TRUE(start->files.empty());
  EXPECT_TRUE(start->args.empty());
}

TEST(Start, ClaudePlanScopesInOrder) {
  const Launch launch{
      .plan = {.scopes = {"user:profile", "user:inference"}, .subscription_type = "max"}};
  auto start = ProviderLogin("claude-acp")->Start({}, "/h", launch);
  ASSERT_TRUE(start);
  // The scopes are given out of alphabetical order on purpose: an implementation that sorted them
  // would fail here.
  EXPECT_EQ(ValueOf(start->environment, "CLAUDE_CODE_OAUTH_SCOPES"), "user:profile user:inference");
  EXPECT_EQ(ValueOf(start->environment, "CLAUDE_CODE_SUBSCRIPTION_TYPE"), "max");
  EXPECT_TRUE(WithPrefix(start->environment, "CLAUDE_CODE_RATE_LIMIT_TIER=").empty());
}

TEST(Start, CodexWritesItsSignInFile) {
  auto start = ProviderLogin("codex-acp")->Start({"OPENAI_API_KEY=sk-real"}, "/h", Launch{});
  ASSERT_TRUE(start);
  ASSERT_EQ(start->files.size(), 1u);
  EXPECT_EQ(start->files[0].name, "auth.json");
  EXPECT_THAT(start->files[0].data, HasSubstr(R"("auth_mode":"chatgpt")"));
  EXPECT_THAT(start->environment, Not(Contains("OPENAI_API_KEY=sk-real")));
  EXPECT_EQ(ValueOf(start->environment, "CODEX_HOME"), "/h");
  // Minted Codex material is JSON and goes to auth.json, so the variable for a bare token must
  // stay unset. CODEX_CONFIG, checked next, is not among ChildEnvironment's variables; Start adds
  // it.
  EXPECT_TRUE(WithPrefix(start->environment, "CODEX_ACCESS_TOKEN=").empty());
  EXPECT_FALSE(WithPrefix(start->environment, "CODEX_CONFIG=").empty());
}

TEST(Start, GrokNeedsTheAuthProviderCommand) {
  // A command made of blanks counts as no command.
  auto refused = ProviderLogin("grok")->Start({}, "/h", Launch{.auth_provider_command = "  "});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "managed Grok Build requires the Runner's auth provider command");
  auto start = ProviderLogin("grok")->Start(
      {"GROK_HOME=/caller"}, "/h",
      Launch{.auth_provider_command = "/k runner grok-auth-placeholder"});
  ASSERT_TRUE(start);
  EXPECT_THAT(WithPrefix(start->environment, "GROK_HOME="), ElementsAre("GROK_HOME=/h"));
  // The caller's single entry is removed, so the first entry left must be the one added for the
  // new home.
  EXPECT_EQ(start->environment.front(), "GROK_HOME=/h");
  ASSERT_EQ(start->files.size(), 1u);
  EXPECT_TRUE(ParseGrokSessionRecord(start->files[0].data));
}

TEST(Start, CopilotInstructionsSettingsAndSkills) {
  const auto login = ProviderLogin("github-copilot-cli");
  // The second path ends in a slash: its link must still be named "b", while the target keeps the
  // slash as given.
  Launch launch{.package_cache = "/cache", .sandbox_skills = {"/skills/a", "/skills/b/"}};
  auto bare = login->Start({"GH_TOKEN=real"}, "/h", launch);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->files.empty());
  ASSERT_EQ(bare->settings.size(), 1u);
  EXPECT_EQ(bare->settings[0].file, "settings.json");
  // The values are raw JSON text, so these are the booleans false and true, not quoted strings.
  EXPECT_EQ(bare->settings[0].values.at("includeCoAuthoredBy").text, "false");
  EXPECT_EQ(bare->settings[0].values.at("toolSearch").text, "true");
  EXPECT_THAT(bare->links, ElementsAre(HomeLink{"skills", "a", "/skills/a"},
                                       HomeLink{"skills", "b", "/skills/b/"}));
  EXPECT_TRUE(ValidateCopilotPlaceholder(ValueOf(bare->environment, "COPILOT_GITHUB_TOKEN")));
  EXPECT_EQ(ValueOf(bare->environment, "COPILOT_PKG_CACHE_HOME"), "/cache");
  EXPECT_TRUE(WithPrefix(bare->environment, "GH_TOKEN=").empty());

  // The instructions have no final newline here; the file written for them must end with one.
  launch.instructions = "Be brief.";
  auto with = login->Start({}, "/h", launch);
  ASSERT_TRUE(with);
  EXPECT_THAT(with->files, ElementsAre(LoginFile{"copilot-instructions.md", "Be brief.\n"}));

  // This cache lies inside the home "/h", which is private to one agent, so it cannot serve as the
  // shared one and the start is refused.
  launch.package_cache = "/h/cache";
  EXPECT_EQ(login->Start({}, "/h", launch).error().Text(),
            "managed Copilot CLI requires its shared package cache");
}

TEST(Start, AntigravityArgumentsAndLinks) {
  const auto login = ProviderLogin("antigravity");
  // The home is given with a trailing slash. The --gemini-dir argument must carry it unchanged,
  // while the log path is joined to "/h/agy.log" without a doubled slash.
  auto start = login->Start({"GEMINI_API_KEY=real", "PATH=/bin"}, "/h/", Launch{});
  ASSERT_TRUE(start);
  EXPECT_THAT(start->args, ElementsAre("--gemini-dir", "/h/", "--app-data-dir", ".", "--log-file",
                                       "/h/agy.log"));
  EXPECT_TRUE(start->links.empty());
  ASSERT_EQ(start->files.size(), 1u);
  EXPECT_EQ(start->files[0].name, "antigravity-oauth-token");
  EXPECT_TRUE(ParseAntigravitySignIn(start->files[0].data));
  EXPECT_THAT(start->environment, ElementsAre("PATH=/bin", "AGY_CLI_DISABLE_AUTO_UPDATE=1"));
}

TEST(Start, EachStartMintsNewMaterial) {
  const auto login = ProviderLogin("codex");
  auto a = login->Start({}, "/h", Launch{});
  auto b = login->Start({}, "/h", Launch{});
  ASSERT_TRUE(a && b);
  // Both starts use the same login object, so material must be minted per start and not once when
  // the login is built.
  EXPECT_NE(a->files[0].data, b->files[0].data);
}

TEST(Helpers, CanonicalNonemptyAndSkillLinks) {
  EXPECT_TRUE(CanonicalNonempty("a b"));
  // The last two cases need real UTF-8 decoding: 0xFF can never occur in valid text, and the bytes
  // C2 85 are a valid encoding of U+0085, a control character that a check of ASCII bytes alone
  // would miss.
  for (std::string_view bad :
       {std::string_view(""), std::string_view(" a"), std::string_view("a\t"),
        std::string_view("a\x01"), std::string_view("\xff"), std::string_view("a\xc2\x85")}) {
    EXPECT_FALSE(CanonicalNonempty(bad)) << bad;
  }
  EXPECT_TRUE(SkillLinks("skills", {}).empty());
}

}  // namespace
}  // namespace kelvara::agentprograms
