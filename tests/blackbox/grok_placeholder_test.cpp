// `runner grok-auth-placeholder`: a fresh unsigned token of the vendor's
// shape, valid for ten years.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/time.h"
#include "blackbox/harness.h"

namespace kelvara::blackbox {
namespace {

struct Answer {
  std::string access_token;
  int64_t expires_in = 0;
  std::string issuer;
  static constexpr auto JsonFields() {
    using T = Answer;
    return base::JsonRecord("blackbox.Answer", base::JsonField("access_token", &T::access_token),
                            base::JsonField("expires_in", &T::expires_in),
                            base::JsonField("issuer", &T::issuer));
  }
};

struct Claims {
  int64_t exp = 0;
  static constexpr auto JsonFields() {
    return base::JsonRecord("blackbox.Claims", base::JsonField("exp", &Claims::exp));
  }
};

// Keeps empty pieces, also after a last separator: "a.b." gives "a", "b" and "". Text without a
// separator comes back as one piece.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1) {
    parts.push_back(s.substr(start, at - start));
  }
  parts.push_back(s.substr(start));
  return parts;
}

TEST(GrokPlaceholder, PrintsAFreshTenYearToken) {
  const int64_t before = base::Time::Now().Unix();
  // Run between two clock readings, so that the moment of issue can be bounded below.
  const RunResult first = RunKelvara({"runner", "grok-auth-placeholder"});
  const int64_t after = base::Time::Now().Unix();
  ASSERT_TRUE(first.exited);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  ASSERT_TRUE(first.out.ends_with("}\n"));
  // The first newline is also the last character, so the output is a single line.
  EXPECT_EQ(first.out.find('\n'), first.out.size() - 1);
  EXPECT_TRUE(first.out.starts_with("{\"access_token\":\""));

  auto answer = base::Decode<Answer>(first.out, base::DecodeMode::kStrict);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_TRUE(answer->issuer.starts_with("https://"));
  const auto parts = Split(answer->access_token, '.');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(base::Base64RawURLDecode(parts[0]).value_or(""), R"({"alg":"none","typ":"at+jwt"})");
  auto claims_text = base::Base64RawURLDecode(parts[1]);
  ASSERT_TRUE(claims_text);
  auto claims = base::Decode<Claims>(*claims_text, base::DecodeMode::kStrict);
  ASSERT_TRUE(claims);
  // Rebuilding the text from exp alone shows that the payload holds no other claim and no spaces.
  EXPECT_EQ(*claims_text, "{\"exp\":" + std::to_string(claims->exp) + "}");
  auto signature = base::Base64RawURLDecode(parts[2]);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 32u);

  // Ten calendar years: 3652 or 3653 days.
  const int64_t day = 86400;
  // 3652 days are ten years of 365 days plus two leap days, or 315532800 seconds; 3653 days have a
  // third leap day.
  EXPECT_GE(answer->expires_in, 3652 * day);
  EXPECT_LE(answer->expires_in, 3653 * day);
  // Expiry less lifetime gives the moment of issue, which must lie between the two readings; both
  // bounds are inclusive because the times are whole seconds.
  EXPECT_GE(claims->exp - answer->expires_in, before);
  EXPECT_LE(claims->exp - answer->expires_in, after);

  const RunResult second = RunKelvara({"runner", "grok-auth-placeholder"});
  auto again = base::Decode<Answer>(second.out, base::DecodeMode::kStrict);
  ASSERT_TRUE(again);
  // Only the signature is compared: the header is fixed, and two runs within one second may share
  // the same exp.
  EXPECT_NE(Split(again->access_token, '.')[2], parts[2]);
}

}  // namespace
}  // namespace kelvara::blackbox
