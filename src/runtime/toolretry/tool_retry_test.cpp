/*
 * Runs the classifier over provider-style messages, some refusing tools and some failing for other
 * reasons.
 */
#include "runtime/toolretry/tool_retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara::toolretry {
namespace {

TEST(IsToolsUnsupportedErrorTest, RecognisesRefusalsOfToolDefinitions) {
  struct Case {
    std::string text;
    bool want;
  };
  // The texts vary in letter case, quote style and surrounding words, none of which may change the
  // answer. Two of the negative cases share half of a match: "extra_forbidden: temperature" lacks
  // "tools", and "unsupported parameter: temperature" names another field.
  const std::vector<Case> cases = {
      {"openai: Unsupported parameter: 'tools' (status=400, retryable=false)", true},
      {"Unrecognized request argument supplied: tools", true},
      {R"(unknown field "tools")", true},
      {"Unknown parameter: `tools`.", true},
      {"This model DOESN'T support tool calling", true},
      {"model does not support function calling", true},
      {"Tools are not supported for this endpoint", true},
      {"body.tools: Extra inputs are not permitted", true},
      {R"({"type":"extra_forbidden","loc":["body","tools"]})", true},
      {"extra_forbidden: temperature", false},
      {"unsupported parameter: temperature", false},
      {"rate limit exceeded", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsToolsUnsupportedError(base::Error(c.text)), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kelvara::toolretry
