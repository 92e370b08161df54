/*
 * Pins the JSON text of the resource messages, for default-constructed values as well as filled
 * ones. Encoded results are compared with exact strings, so field order, explicit nulls and quoted
 * 64-bit numbers are all part of what is checked. Strict decoding with small hand-written texts
 * then shows which inputs a field takes and which it refuses.
 */
#include "runnerproto/runner_resources.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

using testing::RoundTrips;

TEST(RunnerResourcesTest, AbsentValuesAreWrittenAsNull) {
  // Empty strings and zeros are written out, but an empty unavailable is dropped, so each
  // measurement shrinks to {"value":null}.
  EXPECT_EQ(base::Encode(RunnerResources{}).value(),
            R"({"configuration_id":"","elapsed_ms":"0","sample":{"sequence":"0",)"
            R"("measured_at":"0001-01-01T00:00:00Z","cpu":{"value":null},"memory":{"value":null},)"
            R"("disk":{"value":null}}})");

  RunnerResources r;
  ASSERT_TRUE(
      RoundTrips(R"({"configuration_id":"cfg-1","elapsed_ms":"1500","sample":{"sequence":"3",)"
                 R"("measured_at":"2024-02-03T04:05:06.123456789+01:00",)"
                 R"("cpu":{"value":{"used":0.25,"total":2,"source":"cgroup"}},)"
                 R"("memory":{"value":{"used":1048576,"total":4294967296,"source":"cgroup"}},)"
                 R"("disk":{"value":null,"unavailable":"statfs_failed"}}})",
                 &r));
  // This has to stop the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(r.sample.cpu.value.has_value());
  EXPECT_EQ(*r.sample.cpu.value, (ResourceValue{0.25, 2, "cgroup"}));
  EXPECT_FALSE(r.sample.disk.value.has_value());
  EXPECT_EQ(r.sample.disk.unavailable, "statfs_failed");

  // An absent value reads like null and is written back as null.
  auto absent = base::Decode<ResourceEvidence>(R"({"unavailable":"x"})", base::DecodeMode::kStrict);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(base::Encode(*absent).value(), R"({"value":null,"unavailable":"x"})");
}

TEST(SandboxResourcesConfigureRequestTest, RevisionIsABareUnsigned32BitNumber) {
  const std::string scope = R"("scope":{"runner_id":"r","admission_id":"a","generation_id":"g",)"
                            R"("runner_process_instance_id":"i"})";
  SandboxResourcesConfigureRequest r;
  ASSERT_TRUE(RoundTrips("{" + scope +
                             R"(,"configuration_id":"cfg","revision":4294967295,"workdir":"/w",)"
                             R"("enabled":true})",
                         &r));
  // 4294967295 is 2^32 - 1, the largest value the field holds; the table below tries the number
  // after it.
  EXPECT_EQ(r.revision, 4294967295u);
  EXPECT_EQ(r.scope.admission_id, "a");

  struct Case {
    std::string revision;
    bool ok;
  };
  // The quoted "1" is refused here, while elapsed_ms and sequence above are written in quotes:
  // revision is a plain uint32, not a WireInt64.
  const Case cases[] = {
      {"0", true}, {"4294967296", false}, {"-1", false}, {R"("1")", false}, {"1.5", false},
  };
  for (const Case& c : cases) {
    // The text holds nothing but revision, so the accepted case "0" also shows that strict
    // decoding lets the other fields be absent.
    auto d = base::Decode<SandboxResourcesConfigureRequest>(R"({"revision":)" + c.revision + "}",
                                                            base::DecodeMode::kStrict);
    EXPECT_EQ(d.has_value(), c.ok) << c.revision;
  }
  EXPECT_EQ(base::Encode(SandboxResourcesConfigureRequest{}).value(),
            R"({"scope":{"runner_id":"","admission_id":"","generation_id":"",)"
            R"("runner_process_instance_id":""},"configuration_id":"","revision":0,"workdir":"",)"
            R"("enabled":false})");
}

}  // namespace
}  // namespace kelvara::runnerproto
