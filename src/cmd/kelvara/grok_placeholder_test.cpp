/*
 * Pins the token's exact text and the ten-year arithmetic of the answer. The signature is random
 * there, so the second test looks for the encoded claims inside the output and compares the fixed
 * tail after the token.
 */
#include "cmd/kelvara/grok_placeholder.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace kelvara::cmd {
namespace {

TEST(GrokPlaceholderToken, VendorShape) {
  // The 5 nanoseconds must not show up in the claims, which hold whole seconds.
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
      {base::Time::FromDate(2026, 1, 2, 3, 4, 5, 600), base::Time::FromDate(2036, 1, 2, 3, 4, 5, 600)},
      // A leap day moves on to 1 March, as a date ten years on would.
      {base::Time::FromDate(2028, 2, 29, 12, 0, 0, 0), base::Time::FromDate(2038, 3, 1, 12, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    auto out = GrokAuthProviderOutput(c.now);
    ASSERT_TRUE(out);
    const std::string exp = std::to_string(c.expiry.Unix());
    // Subtracting whole seconds is exact here, because both times of a case have the same
    // nanoseconds, such as 600 in the first.
    const std::string expires_in = std::to_string(c.expiry.Unix() - c.now.Unix());
    EXPECT_NE(out->find(base::Base64RawURLEncode("{\"exp\":" + exp + "}") + "."),
              std::string::npos);
    EXPECT_TRUE(out->ends_with("\",\"expires_in\":" + expires_in +
                               ",\"issuer\":\"https://auth.x.ai\"}\n"))
        << *out;
  }
}

}  // namespace
}  // namespace kelvara::cmd
