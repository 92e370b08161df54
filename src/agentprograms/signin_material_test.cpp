#include "agentprograms/signin_material.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json_value.h"

namespace kelvara::agentprograms {
namespace {

using ::testing::HasSubstr;

// 64 bytes 0, 1, ..., 63 as a secret.
std::string Secret() {
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes += static_cast<char>(i);
  return base::Base64RawURLEncode(bytes);
}

NativeAuthorizationPlaceholder Placeholder() {
  return NativeAuthorizationPlaceholder{
      .secret = Secret(), .issued_at = base::Time::FromDate(2026, 1, 2, 3, 4, 5, 600000000)};
}

TEST(Placeholder, SecretMustBeCanonical) {
  EXPECT_TRUE(Placeholder().Validate());
  NativeAuthorizationPlaceholder p = Placeholder();
  // Same 64 bytes, but the last character carries non-zero padding bits.
  p.secret.back() = static_cast<char>(p.secret.back() + 1);
  ASSERT_TRUE(base::Base64RawURLDecode(p.secret));
  EXPECT_EQ(p.Validate().error().Text(), "provider authorization placeholder is invalid");
  p = Placeholder();
  p.secret = p.secret.substr(0, 85);
  EXPECT_FALSE(p.Validate());
  p = Placeholder();
  p.issued_at = base::Time();
  EXPECT_FALSE(p.Validate());
}

TEST(Placeholder, ClaudeSubscriptionLimits) {
  NativeAuthorizationPlaceholder p = Placeholder();
  p.claude_subscription =
      ClaudeSubscriptionContext{.scopes = std::vector<std::string>(64, "user:inference")};
  EXPECT_TRUE(p.ValidateFor(kClaudeOAuthToken));
  EXPECT_EQ(p.ValidateFor(kCodexAccessToken).error().Text(),
            "provider authorization placeholder is invalid");
  p.claude_subscription->scopes.push_back("user:inference");
  EXPECT_FALSE(p.ValidateFor(kClaudeOAuthToken));
  p.claude_subscription = ClaudeSubscriptionContext{.subscription_type = "Max"};
  EXPECT_FALSE(p.ValidateFor(kClaudeOAuthToken));
  EXPECT_EQ(Placeholder().Material("other").error().Text(),
            "invalid provider credential projection type");
}

TEST(Material, Claude) {
  NativeAuthorizationPlaceholder p = Placeholder();
  EXPECT_EQ(*p.Material(kClaudeOAuthToken), std::string(kClaudeAccessTokenPrefix) + Secret());
  p.claude_subscription =
      ClaudeSubscriptionContext{.scopes = {"user:inference"}, .rate_limit_tier = "tier_1"};
  EXPECT_EQ(*p.Material(kClaudeOAuthToken),
            R"({"access_token":")" + std::string(kClaudeAccessTokenPrefix) + Secret() +
                R"(","scopes":["user:inference"],"rate_limit_tier":"tier_1"})");
}

TEST(Material, CodexSignInFile) {
  const NativeAuthorizationPlaceholder p = Placeholder();
  auto material = p.Material(kCodexAccessToken);
  ASSERT_TRUE(material);
  const std::string exp =
      std::to_string(base::Time::FromDate(2036, 1, 2, 3, 4, 5, 600000000).Unix());
  const std::string jwt = base::Base64RawURLEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                          base::Base64RawURLEncode("{\"exp\":" + exp + "}") + "." +
                          Secret().substr(0, 43);
  EXPECT_EQ(
      *material,
      R"({"OPENAI_API_KEY":null,"auth_mode":"chatgpt","last_refresh":"2026-01-02T03:04:05.6Z",)"
      R"("tokens":{"access_token":")" +
          jwt + R"(","id_token":")" + jwt + R"(","refresh_token":""}})");
}

TEST(Material, GrokSessionRecord) {
  const NativeAuthorizationPlaceholder p = Placeholder();
  auto material = p.Material(kGrokAccessToken);
  ASSERT_TRUE(material);
  auto session = ParseGrokSessionRecord(*material);
  ASSERT_TRUE(session) << *material;
  EXPECT_EQ(session->auth_mode, "external");
  EXPECT_EQ(session->user_id, "");
  EXPECT_TRUE(session->coding_data_retention_opt_out);
  EXPECT_EQ(session->expires_at, base::Time::FromDate(2036, 1, 2, 3, 4, 5, 600000000));
  EXPECT_TRUE(session->key.ends_with("." + Secret().substr(0, 43)));
  const std::string name = std::string(kGrokIssuer) + "::" + std::string(kGrokClientID);
  EXPECT_TRUE(material->starts_with("{\"" + name + "\":{\"key\":")) << *material;
  EXPECT_THAT(*material,
              HasSubstr(R"("user_id":"","expires_at":"2036-01-02T03:04:05.6Z","oidc_issuer":")"));
  EXPECT_THAT(*material, Not(HasSubstr("oidc_client_id")));

  const std::string entry = material->substr(name.size() + 4, material->size() - name.size() - 5);
  const std::string refusals[] = {
      "{\"" + name + "\":" + entry + ",\"other\":" + entry + "}",
      "{\"" + name + "\":" + entry.substr(0, entry.size() - 1) + ",\"extra\":1}}",
      "{\"other::id\":" + entry + "}",
      "{\"" + name + "\":{\"key\":\"k\",\"auth_mode\":\"oauth\",\"oidc_issuer\":\"" +
          std::string(kGrokIssuer) + "\"}}",
      "{\"" + name + "\":{\"key\":\"k k\",\"auth_mode\":\"external\",\"oidc_issuer\":\"" +
          std::string(kGrokIssuer) + "\"}}",
      *material + " {}",
  };
  for (const std::string& r : refusals) {
    auto refused = ParseGrokSessionRecord(r);
    ASSERT_FALSE(refused) << r;
    EXPECT_EQ(refused.error().Text(),
              "invalid provider credential projection secret: grok session record");
  }
  EXPECT_TRUE(ParseGrokSessionRecord("\n " + *material + "\n"));
}

TEST(Material, CopilotToken) {
  auto token = Placeholder().Material(kCopilotAccessToken);
  ASSERT_TRUE(token);
  // Bytes 0..35 pick the alphabet's first 36 characters.
  EXPECT_EQ(*token, "ghu_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij");
  EXPECT_TRUE(ValidateCopilotPlaceholder(*token));
  for (const std::string& bad :
       {"ghu_" + std::string(35, 'a'), "ghu_" + std::string(37, 'a'),
        "ghu_" + std::string(36, 'a') + "\n", "ghx_" + std::string(36, 'a'),
        "ghu_" + std::string(35, 'a') + "-"}) {
    auto st = ValidateCopilotPlaceholder(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(),
              "invalid provider credential projection secret: copilot placeholder");
  }
}

TEST(Material, AntigravitySignIn) {
  auto material = Placeholder().Material(kAntigravityAccessToken);
  ASSERT_TRUE(material);
  auto file = ParseAntigravitySignIn(*material);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->token.access_token,
            std::string(kAntigravityAccessTokenPrefix) + Secret().substr(0, 43));
  EXPECT_EQ(file->token.refresh_token,
            std::string(kAntigravityRefreshTokenPrefix) + Secret().substr(43));
  EXPECT_EQ(
      *EncodeAntigravitySignIn("a", "r"),
      R"({"token":{"access_token":"a","token_type":"Bearer","refresh_token":"r","expiry":"2099-01-01T00:00:00Z"},"auth_method":"consumer"})");
  const std::string refusals[] = {
      *EncodeAntigravitySignIn("same", "same"),
      R"({"token":{"access_token":"a","token_type":"Bearer","refresh_token":"r","expiry":"2099-01-01T00:00:00.000Z"},"auth_method":"consumer"})",
      R"({"token":{"access_token":"a","token_type":"Bearer","refresh_token":"r","expiry":"2099-01-01T00:00:00Z"},"auth_method":"google"})",
      R"({"token":{"access_token":" a","token_type":"Bearer","refresh_token":"r","expiry":"2099-01-01T00:00:00Z"},"auth_method":"consumer"})",
      R"({"token":{"access_token":"a","token_type":"Bearer","refresh_token":"r","expiry":"2099-01-01T00:00:00Z","x":1},"auth_method":"consumer"})",
  };
  for (const std::string& r : refusals) {
    auto refused = ParseAntigravitySignIn(r);
    ASSERT_FALSE(refused) << r;
    EXPECT_EQ(refused.error().Text(),
              "invalid provider credential projection secret: antigravity sign-in");
  }
}

TEST(GrokPlaceholderToken, VendorShape) {
  auto token = GrokPlaceholderToken("sig", base::Time::FromUnix(2000000000, 5));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, base::Base64RawURLEncode(R"({"alg":"none","typ":"at+jwt"})") + "." +
                        base::Base64RawURLEncode(R"({"exp":2000000000})") + ".sig");
}

TEST(GrokAuthProviderOutput, ExpiresTenCalendarYearsLater) {
  struct Case {
    base::Time now;
    base::Time expiry;
  };
  const Case cases[] = {
      {base::Time::FromDate(2026, 1, 2, 3, 4, 5, 600),
       base::Time::FromDate(2036, 1, 2, 3, 4, 5, 600)},
      // A leap day moves on to 1 March, as a date ten years on would.
      {base::Time::FromDate(2028, 2, 29, 12, 0, 0, 0),
       base::Time::FromDate(2038, 3, 1, 12, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    auto out = GrokAuthProviderOutput(c.now);
    ASSERT_TRUE(out);
    const std::string exp = std::to_string(c.expiry.Unix());
    const std::string expires_in = std::to_string(c.expiry.Unix() - c.now.Unix());
    EXPECT_TRUE(out->starts_with("{\"access_token\":\"" +
                                 base::Base64RawURLEncode(R"({"alg":"none","typ":"at+jwt"})") +
                                 "." + base::Base64RawURLEncode("{\"exp\":" + exp + "}") + "."))
        << *out;
    EXPECT_TRUE(
        out->ends_with("\",\"expires_in\":" + expires_in + ",\"issuer\":\"https://auth.x.ai\"}\n"))
        << *out;
  }
  EXPECT_NE(*GrokAuthProviderOutput(cases[0].now), *GrokAuthProviderOutput(cases[0].now));
}

}  // namespace
}  // namespace kelvara::agentprograms
