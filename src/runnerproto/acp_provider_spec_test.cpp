/*
 * Tests the provider record from its JSON text: one table feeds decoded specs to Validate and
 * compares the exact error text, and a second test sends records through JSON and back.
 */
#include "runnerproto/acp_provider_spec.h"

#include <gtest/gtest.h>

#include <string>

#include "runnerproto/round_trip_testing.h"

namespace kelvara::runnerproto {
namespace {

TEST(ACPProviderSpecTest, ValidateTable) {
  constexpr std::string_view kName = "managed_runtime_invalid: ACP provider name is required";
  constexpr std::string_view kVariant =
      "managed_runtime_invalid: ACP provider must carry exactly one launch variant";
  constexpr std::string_view kCommandFields =
      "managed_runtime_invalid: managed ACP provider carries command fields";
  struct Case {
    std::string spec;
    std::string_view error;  // empty: valid
  };
  // The rows with a blank name or command show that whitespace counts as missing, and the last row
  // that a channel of " " does not count as a command field. The row with both "x" and
  // managed_runtime expects kVariant, because that check comes before the one for command fields.
  const Case cases[] = {
      {R"({"name":"claude","command":"claude-acp","args":["--x"],"env_vars":["A=1"],"channel":"c","source":"s"})",
       ""},
      {R"({"name":"claude","managed_runtime":{}})", ""},
      {R"({"name":"claude","managed_runtime":{"claude_plan":{"scopes":["a"]}}})", ""},
      {R"({"name":" ","command":"x"})", kName},
      {R"({"command":"x"})", kName},
      {R"({"name":"claude"})", kVariant},
      {R"({"name":"claude","command":"  "})", kVariant},
      {R"({"name":"claude","command":"x","managed_runtime":{}})", kVariant},
      {R"({"name":"claude","managed_runtime":{},"channel":"stable"})", kCommandFields},
      {R"({"name":"claude","managed_runtime":{},"source":"npm"})", kCommandFields},
      {R"({"name":"claude","managed_runtime":{},"args":["a"]})", kCommandFields},
      {R"({"name":"claude","managed_runtime":{},"env_vars":["A=1"]})", kCommandFields},
      {R"({"name":"claude","managed_runtime":{},"channel":" "})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    // Each spec must decode even under strict rules, so that a failing row is refused by Validate
    // and not by the decoder.
    auto spec = base::Decode<ACPProviderSpec>(c.spec, base::DecodeMode::kStrict);
    ASSERT_TRUE(spec.has_value()) << spec.error().Text();
    auto st = spec->Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      // Must be an ASSERT, as error() may only be read when there is no value.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

// Round trips don't involve Validate: the full sample carries both a managed runtime and a
// command, which Validate would refuse. The first sample keeps its empty name because that field
// lacks kOmitEmpty.
TEST(ACPProviderSpecTest, RoundTrips) {
  EXPECT_TRUE(testing::RoundTrips<ACPProviderSpec>(R"({"name":""})"));
  EXPECT_TRUE(testing::RoundTrips<ACPProviderSpec>(
      R"({"name":"n","display_name":"N","managed_runtime":{"claude_plan":{}},"command":"c",)"
      R"("args":["a"],"env_vars":["E=1"],"channel":"ch","source":"src"})"));
  EXPECT_TRUE(testing::RoundTrips<ACPConfigCacheProvenance>("{}"));
  EXPECT_TRUE(testing::RoundTrips<ManagedACPProviderSpec>("{}"));
}

}  // namespace
}  // namespace kelvara::runnerproto
