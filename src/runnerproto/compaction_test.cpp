/*
 * Checks Compaction in two ways: a table of records, each with the reason it should be refused,
 * and JSON round trips. One loop runs each row through Validate and compares both the full error
 * text and the reason held by the typed error. The second test also compares the described keys
 * with the declared ones.
 */
#include "runnerproto/compaction.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runnerproto/round_trip_testing.h"
#include "runnerproto/validation_errors.h"

namespace kelvara::runnerproto {
namespace {

TEST(CompactionTest, ValidateTable) {
  struct Case {
    std::string name;
    Compaction compaction;
    std::string reason;  // empty: valid
  };
  // One character in two bytes, so the string built below is 256 bytes long and would be refused
  // if the limit counted bytes.
  const std::string e_acute = "\xc3\xa9";
  std::string long_multibyte;
  for (int i = 0; i < 128; ++i) long_multibyte += e_acute;
  // The C1 row is valid UTF-8 (U+009F), so it gets past the id's first check and reaches the
  // control character check.
  const Case cases[] = {
      {"valid", {"c1", "completed", 10, 2}, ""},
      {"every status", {"c1", "in_progress", std::nullopt, std::nullopt}, ""},
      {"failed", {"c1", "failed", std::nullopt, std::nullopt}, ""},
      {"cancelled", {"c1", "cancelled", std::nullopt, std::nullopt}, ""},
      {"128 characters", {std::string(128, 'a'), "completed", std::nullopt, std::nullopt}, ""},
      {"128 two-byte characters", {long_multibyte, "completed", std::nullopt, std::nullopt}, ""},
      {"129 characters", {std::string(129, 'a'), "completed", std::nullopt, std::nullopt},
       "id must contain 1 to 128 characters"},
      {"empty id", {"", "completed", std::nullopt, std::nullopt},
       "id must contain 1 to 128 characters"},
      {"invalid UTF-8", {"c\xff", "completed", std::nullopt, std::nullopt},
       "id must contain 1 to 128 characters"},
      {"newline", {"c\n1", "completed", std::nullopt, std::nullopt},
       "id contains a control character"},
      {"C1 control", {"c\xc2\x9f", "completed", std::nullopt, std::nullopt},
       "id contains a control character"},
      {"complete", {"c1", "complete", std::nullopt, std::nullopt}, "status is not declared"},
      {"no status", {"c1", "", std::nullopt, std::nullopt}, "status is not declared"},
      {"negative before", {"c1", "completed", -1, std::nullopt}, "a token count is negative"},
      {"negative after", {"c1", "completed", 0, -5}, "a token count is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.compaction.Validate();
    if (c.reason.empty()) {
      // The streamed text is evaluated only on failure, so error() is not called on a success.
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "invalid compaction: " + c.reason);
    // The typed error carries the bare reason, without the "invalid compaction: " prefix.
    const auto* typed = base::As<InvalidCompactionError>(st.error());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->reason, c.reason);
  }
}

TEST(CompactionTest, RoundTripsAndDescribesItsKeys) {
  // Encoding and decoding do not validate: this empty id and status would be refused by Validate.
  EXPECT_TRUE(testing::RoundTrips<Compaction>(R"({"id":"","status":""})"));
  EXPECT_TRUE(testing::RoundTrips<Compaction>(
      R"({"id":"c","status":"completed","tokens_before":"9000","tokens_after":"0"})"));
  // Fails when a key gains a JSON field without a meaning, or the reverse.
  EXPECT_EQ(testing::MeaningKeys<Compaction>(), testing::DeclaredKeys<Compaction>());
}

}  // namespace
}  // namespace kelvara::runnerproto
