/*
 * Tests the sampler's numbering, its fixed unsupported answer and its handling of an ended
 * context, using a fresh Sampler in each test so that counts start at 1.
 */
#include "resources/health/sampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/json.h"

namespace kelvara::health {
namespace {

TEST(SamplerTest, SequencesPerConfiguration) {
  Sampler s;
  std::vector<std::int64_t> got;
  // The last A shows that a configuration seen before does not resume at 4.
  for (const char* id : {"A", "A", "A", "B", "A"}) {
    auto sample = s.Read(base::Context::Background(), "/work", id);
    ASSERT_TRUE(sample.has_value()) << sample.error().Text();
    got.push_back(sample->sequence);
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 3, 1, 1}));
}

TEST(SamplerTest, EveryResourceIsUnsupported) {
  Sampler s;
  const base::Time before = base::Time::Now();
  auto sample = s.Read(base::Context::Background(), "", "cfg");
  ASSERT_TRUE(sample.has_value());
  // An offset of zero means the time is in UTC.
  EXPECT_EQ(sample->measured_at.Offset(), 0);
  EXPECT_GE(sample->measured_at, before);
  std::string json = *base::Encode(*sample);
  const std::string unsupported = R"({"value":null,"unavailable":"unsupported"})";
  // The encoded text fixes the sequence as a JSON string and each resource as a null value with
  // its reason.
  EXPECT_EQ(json, R"({"sequence":"1","measured_at":")" + sample->measured_at.FormatRFC3339Nano() +
                      R"(","cpu":)" + unsupported + R"(,"memory":)" + unsupported + R"(,"disk":)" +
                      unsupported + "}");
}

TEST(SamplerTest, EndedContextDoesNotAdvance) {
  Sampler s;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto failed = s.Read(ctx, "", "A");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "context canceled");
  // The cancelled read returned before the counter moved, so this one is still number 1.
  EXPECT_EQ(s.Read(base::Context::Background(), "", "A")->sequence, 1);
}

}  // namespace
}  // namespace kelvara::health
