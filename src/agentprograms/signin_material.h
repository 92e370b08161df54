// Placeholder sign-in material in each vendor's exact shape, made from one
// random secret, and the checks that read it back. Nothing here is a real
// credential: tokens are unsigned or random, and those with an expiry
// expire ten years after they are made (Antigravity: a fixed instant in 2099).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agentprograms/login.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kelvara::agentprograms {

// Values the vendors' programs expect.
inline constexpr std::string_view kClaudeAccessTokenPrefix = "sk-ant-oat01-";
inline constexpr std::string_view kGitHubUserToServerPrefix = "ghu_";
inline constexpr std::string_view kAntigravityAccessTokenPrefix = "ya29.";
inline constexpr std::string_view kAntigravityRefreshTokenPrefix = "1//";
inline constexpr std::string_view kGrokIssuer = "https://auth.x.ai";
// Not yet confirmed against the vendor's program, which builds it at run time.
inline constexpr std::string_view kGrokClientID = "b1a00492-073a-47ea-816f-4c329264a828";

// "provider authorization placeholder is invalid".
const base::Error& ErrInvalidPlaceholder();
// "invalid provider credential projection type".
const base::Error& ErrInvalidProjectionType();

// `n` bytes of the secure random source in unpadded base64url.
base::Result<std::string> RandomBase64URL(std::size_t n);

// The placeholder every vendor shape is made from.
struct NativeAuthorizationPlaceholder {
  std::string secret = {};  // 64 random bytes, unpadded base64url (86 characters)
  base::Time issued_at = {};
  std::optional<ClaudeSubscriptionContext> claude_subscription = {};  // Claude Code only

  base::Status Validate() const;
  base::Status ValidateFor(std::string_view kind) const;
  // The material of `kind`: Claude's token or context, Codex's sign-in
  // file, Grok's session record, Copilot's token or Antigravity's file.
  base::Result<std::string> Material(std::string_view kind) const;
  // The unsigned JWT of Codex: {"alg":"none","typ":"JWT"}, the claims,
  // and the secret's first 43 characters as the signature.
  base::Result<std::string> Jwt(const std::map<std::string, std::int64_t>& claims) const;
};

// An unsigned JWT with header {"alg":"none","typ":<type>}.
base::Result<std::string> PlaceholderJWT(std::string_view type,
                                         const std::map<std::string, std::int64_t>& claims,
                                         std::string_view signature);
// PlaceholderJWT("at+jwt", {"exp": expiry in Unix seconds}, signature).
base::Result<std::string> GrokPlaceholderToken(std::string_view signature,
                                               const base::Time& expiry);

// One entry of Grok Build's session record.
struct GrokSession {
  std::string key = {};
  std::string auth_mode = {};
  base::Time create_time = {};
  std::string user_id = {};
  base::Time expires_at = {};
  std::string oidc_issuer = {};
  std::string oidc_client_id = {};
  bool coding_data_retention_opt_out = false;
  static constexpr auto JsonFields() {
    using T = GrokSession;
    return base::JsonRecord(
        "agentprograms.GrokSession", base::JsonField("key", &T::key),
        base::JsonField("auth_mode", &T::auth_mode),
        base::JsonField("create_time", &T::create_time), base::JsonField("user_id", &T::user_id),
        base::JsonField("expires_at", &T::expires_at),
        base::JsonField("oidc_issuer", &T::oidc_issuer),
        base::JsonField("oidc_client_id", &T::oidc_client_id, base::kOmitEmpty),
        base::JsonField("coding_data_retention_opt_out", &T::coding_data_retention_opt_out));
  }
};
GrokSession GrokExternalSession(std::string token, const base::Time& created,
                                const base::Time& expiry);
// The record's one entry, named "<issuer>::<client id>"; fails wrapping
// ErrInvalidProjectionSecret with "...: grok session record".
base::Result<GrokSession> ParseGrokSessionRecord(std::string_view material);

// The answer of `runner grok-auth-placeholder`: {"access_token",
// "expires_in", "issuer"} and a line feed, for a fresh token that expires
// ten years after `now`.
base::Result<std::string> GrokAuthProviderOutput(const base::Time& now);

struct AntigravityToken {
  std::string access_token = {};
  std::string token_type = {};
  std::string refresh_token = {};
  std::string expiry = {};
  static constexpr auto JsonFields() {
    using T = AntigravityToken;
    return base::JsonRecord(
        "agentprograms.AntigravityToken", base::JsonField("access_token", &T::access_token),
        base::JsonField("token_type", &T::token_type),
        base::JsonField("refresh_token", &T::refresh_token), base::JsonField("expiry", &T::expiry));
  }
};
struct AntigravitySignIn {
  AntigravityToken token = {};
  std::string auth_method = {};
  static constexpr auto JsonFields() {
    using T = AntigravitySignIn;
    return base::JsonRecord("agentprograms.AntigravitySignIn", base::JsonField("token", &T::token),
                            base::JsonField("auth_method", &T::auth_method));
  }
};
base::Result<std::string> EncodeAntigravitySignIn(std::string_view access,
                                                  std::string_view refresh);
// Fails wrapping ErrInvalidProjectionSecret with "...: antigravity sign-in".
base::Result<AntigravitySignIn> ParseAntigravitySignIn(std::string_view material);

// The prefix and exactly 36 ASCII letters or digits; fails wrapping
// ErrInvalidProjectionSecret with "...: copilot placeholder".
base::Status ValidateCopilotPlaceholder(std::string_view material);

}  // namespace kelvara::agentprograms
