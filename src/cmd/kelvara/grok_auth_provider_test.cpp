/*
 * Checks each exit status together with both output streams: success writes to stdout alone, and
 * the two failures leave stdout empty and explain themselves on stderr.
 */
#include "cmd/kelvara/grok_auth_provider.h"

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "cmd/kelvara/test_services.h"

namespace kelvara::cmd {
namespace {

TEST(GrokAuthProviderExit, PrintsTheAnswerOrSaysWhy) {
  cmdtest::RecordedStdio io;
  ASSERT_EQ(GrokAuthProviderExit({}, io.stdio(), *BuiltinAgentPrograms()), 0);
  const std::string out = io.out->Text();
  // The ending is checked on the raw text, since parsing the JSON would not show that the line
  // feed is there.
  ASSERT_TRUE(out.ends_with("}\n")) << out;
  auto answer = base::JsonValue::Parse(out, base::JsonNumberMode::kText);
  ASSERT_TRUE(answer) << out;
  EXPECT_TRUE(answer->IsObject());
  EXPECT_EQ(io.err->Text(), "");

  // Each run gets its own recorder, so earlier text cannot spoil the checks for an empty stream.
  cmdtest::RecordedStdio extra;
  EXPECT_EQ(GrokAuthProviderExit({"now"}, extra.stdio(), *BuiltinAgentPrograms()), 2);
  EXPECT_EQ(extra.out->Text(), "");
  EXPECT_EQ(extra.err->Text(), "usage: kelvara runner grok-auth-placeholder\n");

  // The fake's random source fails.
  cmdtest::Script script;
  const cmdtest::FakePrograms failing(script, std::make_shared<cmdtest::Calls>());
  cmdtest::RecordedStdio failed;
  EXPECT_EQ(GrokAuthProviderExit({}, failed.stdio(), failing), 1);
  EXPECT_EQ(failed.out->Text(), "");
  EXPECT_EQ(failed.err->Text(), "Grok Build placeholder credential unavailable\n");
}

}  // namespace
}  // namespace kelvara::cmd
