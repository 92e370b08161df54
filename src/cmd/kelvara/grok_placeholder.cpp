/*
 * Builds a JSON answer around a token with the three-part outline of a signed web token, whose
 * last part is random text and not a signature over the rest. The answer function draws the random
 * bytes and works out the expiry, then hands both to the token function, which encodes and joins
 * the parts. The local structs only describe the JSON through their JsonFields. A failure at one
 * step returns at once, so no partial answer comes out.
 */
#include "cmd/kelvara/grok_placeholder.h"

#include <openssl/rand.h>

#include <array>

#include "base/base64.h"
#include "base/json.h"

namespace kelvara::cmd {
namespace {

constexpr int kTokenYears = 10;

struct TokenHeader {
  std::string alg;
  std::string typ;
  static constexpr auto JsonFields() {
    using T = TokenHeader;
    return base::JsonRecord("agentprograms.tokenHeader", base::JsonField("alg", &T::alg),
                            base::JsonField("typ", &T::typ));
  }
};

struct TokenClaims {
  int64_t exp = 0;
  static constexpr auto JsonFields() {
    using T = TokenClaims;
    return base::JsonRecord("agentprograms.tokenClaims", base::JsonField("exp", &T::exp));
  }
};

struct AuthProviderAnswer {
  std::string access_token;
  int64_t expires_in = 0;
  std::string issuer;
  static constexpr auto JsonFields() {
    using T = AuthProviderAnswer;
    return base::JsonRecord("agentprograms.grokAuthProviderAnswer",
                            base::JsonField("access_token", &T::access_token),
                            base::JsonField("expires_in", &T::expires_in),
                            base::JsonField("issuer", &T::issuer));
  }
};

}  // namespace

base::Result<std::string> GrokPlaceholderToken(std::string_view signature,
                                               const base::Time& expiry) {
  KV_ASSIGN_OR_RETURN(const std::string header,
                      base::Encode(TokenHeader{.alg = "none", .typ = "at+jwt"}));
  KV_ASSIGN_OR_RETURN(const std::string claims, base::Encode(TokenClaims{.exp = expiry.Unix()}));
  std::string token = base::Base64RawURLEncode(header);
  token += '.';
  token += base::Base64RawURLEncode(claims);
  token += '.';
  // Appended as given, so the caller must pass text that is already encoded and has no "." in it.
  token += signature;
  return token;
}

base::Result<std::string> GrokAuthProviderOutput(const base::Time& now) {
  std::array<unsigned char, 32> random{};
  // RAND_bytes reports success only with 1. Going on after another result could make a signature
  // from the zeros the array starts with.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return base::Unexpected("crypto/rand: the random source failed");
  }
  const std::string signature = base::Base64RawURLEncode(
      std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  const base::Time utc = now.UTC();
  // Raises the calendar year instead of adding a fixed number of seconds, so leap days are
  // counted. 29 February 2028 asks for 29 February 2038, which becomes 1 March 2038.
  const base::Time expiry =
      base::Time::FromDate(utc.Year() + kTokenYears, utc.Month(), utc.Day(), utc.Hour(),
                           utc.Minute(), utc.Second(), utc.Nanosecond());
  KV_ASSIGN_OR_RETURN(std::string token, GrokPlaceholderToken(signature, expiry));
  // The lifetime comes from the same `utc` as the expiry, so the two agree. From 2 January 2026 it
  // is 3652 days, or 315532800 seconds; in nanoseconds that is still far below the int64_t limit.
  const AuthProviderAnswer answer{
      .access_token = std::move(token),
      .expires_in = expiry.Sub(utc).Nanoseconds() / 1'000'000'000,
      .issuer = std::string(kGrokIssuer),
  };
  KV_ASSIGN_OR_RETURN(std::string out, base::Encode(answer));
  out += '\n';
  return out;
}

}  // namespace kelvara::cmd
