#include "agentprograms/signin_material.h"

#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/unicode.h"

namespace kelvara::agentprograms {
namespace {

constexpr int kTokenYears = 10;
constexpr std::size_t kSecretBytes = 64;
constexpr std::size_t kSecretHalf = 43;
constexpr std::size_t kCopilotChars = 36;
constexpr std::size_t kMaxClaudeScopes = 64;
constexpr std::string_view kAntigravityExpiry = "2099-01-01T00:00:00Z";

struct TokenHeader {
  std::string alg;
  std::string typ;
  static constexpr auto JsonFields() {
    using T = TokenHeader;
    return base::JsonRecord("agentprograms.tokenHeader", base::JsonField("alg", &T::alg),
                            base::JsonField("typ", &T::typ));
  }
};

struct CodexTokens {
  std::string access_token;
  std::string id_token;
  std::string refresh_token = {};
  static constexpr auto JsonFields() {
    using T = CodexTokens;
    return base::JsonRecord("agentprograms.codexTokens",
                            base::JsonField("access_token", &T::access_token),
                            base::JsonField("id_token", &T::id_token),
                            base::JsonField("refresh_token", &T::refresh_token));
  }
};

// Codex's sign-in file; keys in byte order, as the vendor's writer has them.
struct CodexSignIn {
  std::optional<std::string> openai_api_key = {};  // always null
  std::string auth_mode;
  base::Time last_refresh;
  CodexTokens tokens;
  static constexpr auto JsonFields() {
    using T = CodexSignIn;
    return base::JsonRecord(
        "agentprograms.codexSignIn", base::JsonField("OPENAI_API_KEY", &T::openai_api_key),
        base::JsonField("auth_mode", &T::auth_mode),
        base::JsonField("last_refresh", &T::last_refresh), base::JsonField("tokens", &T::tokens));
  }
};

struct AuthProviderAnswer {
  std::string access_token;
  int64_t expires_in = 0;
  std::string issuer;
  static constexpr auto JsonFields() {
    using T = AuthProviderAnswer;
    return base::JsonRecord(
        "agentprograms.grokAuthProviderAnswer", base::JsonField("access_token", &T::access_token),
        base::JsonField("expires_in", &T::expires_in), base::JsonField("issuer", &T::issuer));
  }
};

std::string GrokSessionName() {
  return std::string(kGrokIssuer) + "::" + std::string(kGrokClientID);
}

base::Time TenYearsAfter(const base::Time& t) {
  const base::Time utc = t.UTC();
  return base::Time::FromDate(utc.Year() + kTokenYears, utc.Month(), utc.Day(), utc.Hour(),
                              utc.Minute(), utc.Second(), utc.Nanosecond());
}

base::Result<std::string> ClaudeMaterial(const NativeAuthorizationPlaceholder& p) {
  ClaudeAuthorizationContext context{.access_token =
                                         std::string(kClaudeAccessTokenPrefix) + p.secret};
  if (p.claude_subscription) {
    context.scopes = p.claude_subscription->scopes;
    context.subscription_type = p.claude_subscription->subscription_type;
    context.rate_limit_tier = p.claude_subscription->rate_limit_tier;
  }
  return context.Encode();
}

base::Result<std::string> CodexMaterial(const NativeAuthorizationPlaceholder& p) {
  const std::map<std::string, std::int64_t> claims = {{"exp", TenYearsAfter(p.issued_at).Unix()}};
  KV_ASSIGN_OR_RETURN(std::string id_token, p.Jwt(claims));
  KV_ASSIGN_OR_RETURN(std::string access_token, p.Jwt(claims));
  return base::Encode(CodexSignIn{
      .auth_mode = "chatgpt",
      .last_refresh = p.issued_at.UTC(),
      .tokens = {.access_token = std::move(access_token), .id_token = std::move(id_token)},
  });
}

base::Result<std::string> GrokMaterial(const NativeAuthorizationPlaceholder& p) {
  const base::Time expiry = TenYearsAfter(p.issued_at);
  KV_ASSIGN_OR_RETURN(std::string token,
                      GrokPlaceholderToken(p.secret.substr(0, kSecretHalf), expiry));
  const std::map<std::string, GrokSession> record = {
      {GrokSessionName(), GrokExternalSession(std::move(token), p.issued_at, expiry)}};
  return base::Encode(record);
}

base::Result<std::string> CopilotMaterial(const NativeAuthorizationPlaceholder& p) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto bytes = base::Base64RawURLDecode(p.secret);
  if (!bytes || bytes->size() < kCopilotChars) return base::Unexpected(ErrInvalidPlaceholder());
  std::string token(kGitHubUserToServerPrefix);
  for (std::size_t i = 0; i < kCopilotChars; ++i) {
    token += kAlphabet[static_cast<unsigned char>((*bytes)[i]) % kAlphabet.size()];
  }
  return token;
}

base::Result<std::string> AntigravityMaterial(const NativeAuthorizationPlaceholder& p) {
  return EncodeAntigravitySignIn(
      std::string(kAntigravityAccessTokenPrefix) + p.secret.substr(0, kSecretHalf),
      std::string(kAntigravityRefreshTokenPrefix) + p.secret.substr(kSecretHalf));
}

// The trimmed material as exactly one JSON value of type T, unknown members
// refused.
template <typename T>
base::Result<T> DecodeStrict(std::string_view material) {
  return base::Decode<T>(base::TrimSpace(material), base::DecodeMode::kStrict);
}

}  // namespace

const base::Error& ErrInvalidPlaceholder() {
  static const base::Error err("provider authorization placeholder is invalid");
  return err;
}

const base::Error& ErrInvalidProjectionType() {
  static const base::Error err("invalid provider credential projection type");
  return err;
}

base::Result<std::string> RandomBase64URL(std::size_t n) {
  std::vector<unsigned char> random(n);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return base::Unexpected("crypto/rand: the random source failed");
  }
  return base::Base64RawURLEncode(
      std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
}

base::Status NativeAuthorizationPlaceholder::Validate() const {
  auto bytes = base::Base64RawURLDecode(secret);
  bool ok = bytes && bytes->size() == kSecretBytes && base::Base64RawURLEncode(*bytes) == secret &&
            !issued_at.IsZero();
  if (ok && claude_subscription) {
    const ClaudeAuthorizationContext context{
        .access_token = "placeholder",
        .scopes = claude_subscription->scopes,
        .subscription_type = claude_subscription->subscription_type,
        .rate_limit_tier = claude_subscription->rate_limit_tier};
    ok = context.Validate().has_value() && context.scopes.size() <= kMaxClaudeScopes;
  }
  if (!ok) return base::Unexpected(ErrInvalidPlaceholder());
  return base::Ok();
}

base::Status NativeAuthorizationPlaceholder::ValidateFor(std::string_view kind) const {
  KV_RETURN_IF_ERROR(Validate());
  if (kind == kClaudeOAuthToken) return base::Ok();
  if (kind == kCodexAccessToken || kind == kGrokAccessToken || kind == kCopilotAccessToken ||
      kind == kAntigravityAccessToken) {
    if (claude_subscription) return base::Unexpected(ErrInvalidPlaceholder());
    return base::Ok();
  }
  return base::Unexpected(ErrInvalidProjectionType());
}

base::Result<std::string> NativeAuthorizationPlaceholder::Material(std::string_view kind) const {
  KV_RETURN_IF_ERROR(ValidateFor(kind));
  if (kind == kClaudeOAuthToken) return ClaudeMaterial(*this);
  if (kind == kCodexAccessToken) return CodexMaterial(*this);
  if (kind == kGrokAccessToken) return GrokMaterial(*this);
  if (kind == kCopilotAccessToken) return CopilotMaterial(*this);
  return AntigravityMaterial(*this);  // the last kind ValidateFor lets through
}

base::Result<std::string> NativeAuthorizationPlaceholder::Jwt(
    const std::map<std::string, std::int64_t>& claims) const {
  return PlaceholderJWT("JWT", claims, std::string_view(secret).substr(0, kSecretHalf));
}

base::Result<std::string> PlaceholderJWT(std::string_view type,
                                         const std::map<std::string, std::int64_t>& claims,
                                         std::string_view signature) {
  KV_ASSIGN_OR_RETURN(const std::string header,
                      base::Encode(TokenHeader{.alg = "none", .typ = std::string(type)}));
  KV_ASSIGN_OR_RETURN(const std::string payload, base::Encode(claims));
  return base::Base64RawURLEncode(header) + "." + base::Base64RawURLEncode(payload) + "." +
         std::string(signature);
}

base::Result<std::string> GrokPlaceholderToken(std::string_view signature,
                                               const base::Time& expiry) {
  return PlaceholderJWT("at+jwt", {{"exp", expiry.Unix()}}, signature);
}

GrokSession GrokExternalSession(std::string token, const base::Time& created,
                                const base::Time& expiry) {
  return GrokSession{.key = std::move(token),
                     .auth_mode = "external",
                     .create_time = created.UTC(),
                     .expires_at = expiry.UTC(),
                     .oidc_issuer = std::string(kGrokIssuer),
                     .coding_data_retention_opt_out = true};
}

base::Result<GrokSession> ParseGrokSessionRecord(std::string_view material) {
  auto record = DecodeStrict<std::map<std::string, GrokSession>>(material);
  if (!record || record->size() != 1) {
    return base::Unexpected(InvalidProjectionSecret("grok session record"));
  }
  auto it = record->find(GrokSessionName());
  if (it == record->end() || it->second.auth_mode != "external" ||
      it->second.oidc_issuer != kGrokIssuer || !PlainToken(it->second.key)) {
    return base::Unexpected(InvalidProjectionSecret("grok session record"));
  }
  return it->second;
}

base::Result<std::string> GrokAuthProviderOutput(const base::Time& now) {
  KV_ASSIGN_OR_RETURN(const std::string signature, RandomBase64URL(32));
  const base::Time utc = now.UTC();
  const base::Time expiry = TenYearsAfter(utc);
  KV_ASSIGN_OR_RETURN(std::string token, GrokPlaceholderToken(signature, expiry));
  const AuthProviderAnswer answer{
      .access_token = std::move(token),
      .expires_in = expiry.Sub(utc).Nanoseconds() / 1'000'000'000,
      .issuer = std::string(kGrokIssuer),
  };
  KV_ASSIGN_OR_RETURN(std::string out, base::Encode(answer));
  out += '\n';
  return out;
}

base::Result<std::string> EncodeAntigravitySignIn(std::string_view access,
                                                  std::string_view refresh) {
  return base::Encode(AntigravitySignIn{.token = {.access_token = std::string(access),
                                                  .token_type = "Bearer",
                                                  .refresh_token = std::string(refresh),
                                                  .expiry = std::string(kAntigravityExpiry)},
                                        .auth_method = "consumer"});
}

base::Result<AntigravitySignIn> ParseAntigravitySignIn(std::string_view material) {
  auto file = DecodeStrict<AntigravitySignIn>(material);
  if (!file || !CanonicalNonempty(file->token.access_token) ||
      !CanonicalNonempty(file->token.refresh_token) ||
      file->token.access_token == file->token.refresh_token || file->token.token_type != "Bearer" ||
      file->token.expiry != kAntigravityExpiry || file->auth_method != "consumer") {
    return base::Unexpected(InvalidProjectionSecret("antigravity sign-in"));
  }
  return std::move(*file);
}

base::Status ValidateCopilotPlaceholder(std::string_view material) {
  bool ok = material.starts_with(kGitHubUserToServerPrefix) &&
            material.size() == kGitHubUserToServerPrefix.size() + kCopilotChars;
  for (char c : material.substr(std::min(material.size(), kGitHubUserToServerPrefix.size()))) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    ok = ok && alnum;
  }
  if (!ok) return base::Unexpected(InvalidProjectionSecret("copilot placeholder"));
  return base::Ok();
}

}  // namespace kelvara::agentprograms
