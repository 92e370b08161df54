/*
 * Checks how KELVARA_ENV is read and which paths and errors follow from it. The tests set
 * KELVARA_ENV or HOME through a ScopedVariable and compare complete strings, so a change of
 * wording or folder name in the code shows up here. Error cases also check the wrapped sentinel
 * with base::Is.
 */
#include "paths/environment.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/test_util.h"

namespace kelvara::paths {
namespace {

using platform::ScopedVariable;

// Covers unset, blank, accepted and refused values. "  test \n" is trimmed to "test", whereas "
// dev\x01" loses only its space: the control byte is not white space, so it stays and appears
// escaped in the quoted text.
TEST(ResolveTest, Values) {
  const std::string not_set =
      "KELVARA_ENV is not set (expected one of: production, development, test)";
  const std::string unrecognized =
      "KELVARA_ENV has an unrecognized value (expected one of: production, development, "
      "test): got ";
  struct Case {
    // nullopt stands for an unset variable and "" for one that is set but empty; both must give
    // the same error.
    std::optional<std::string_view> value;
    std::string want;  // the environment, or the error text
    bool ok;
  } cases[] = {
      {std::nullopt, not_set, false},
      {"", not_set, false},
      {" \t\n", not_set, false},
      {"production", "production", true},
      {"development", "development", true},
      {"  test \n", "test", true},
      {"Test", unrecognized + "\"Test\"", false},
      {"prod", unrecognized + "\"prod\"", false},
      {" dev\x01", unrecognized + "\"dev\\x01\"", false},
  };
  for (const Case& c : cases) {
    ScopedVariable env("KELVARA_ENV", c.value);
    base::Result<Environment> got = Resolve();
    std::string label(c.value.value_or("<unset>"));
    if (c.ok) {
      ASSERT_TRUE(got) << label << ": " << got.error().Text();
      EXPECT_EQ(got->Name(), c.want) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().Text(), c.want) << label;
      // The expected text picks the sentinel: a want equal to not_set needs ErrEnvNotSet(), any
      // other failure ErrEnvUnrecognized().
      EXPECT_TRUE(base::Is(got.error(), c.want == not_set ? ErrEnvNotSet()
                                                          : ErrEnvUnrecognized()))
          << label;
    }
  }
}

TEST(EnvironmentTest, Folders) {
  // The trailing slash is deliberate: the joined paths must not contain a double slash.
  ScopedVariable home("HOME", "/home/ada/");
  struct Case {
    std::string_view env;
    std::string data, logs, debug_log, config;
  } cases[] = {
      {kProduction, "/home/ada/.kelvara", "/home/ada/.kelvara/logs",
       "/home/ada/.kelvara/logs/kelvara-llm-debug.log.jsonl",
       "/home/ada/.kelvara/kelvara-server.yaml"},
      {kDevelopment, "/home/ada/.kelvara-dev", "/home/ada/.kelvara-dev/logs",
       "/home/ada/.kelvara-dev/logs/kelvara-llm-debug.dev.log.jsonl",
       "/home/ada/.kelvara-dev/kelvara-server.yaml"},
      {kTest, "/home/ada/.kelvara-test", "/home/ada/.kelvara-test/logs",
       "/home/ada/.kelvara-test/logs/kelvara-llm-debug.test.log.jsonl",
       "/home/ada/.kelvara-test/kelvara-server.yaml"},
  };
  for (const Case& c : cases) {
    Environment env(c.env);
    // A failure becomes "?", which matches no expected path, so the check fails without touching
    // an absent value.
    EXPECT_EQ(env.DataDir().value_or("?"), c.data);
    EXPECT_EQ(env.LogsDir().value_or("?"), c.logs);
    EXPECT_EQ(env.LLMDebugLogFile().value_or("?"), c.debug_log);
    EXPECT_EQ(env.SystemConfigFile().value_or("?"), c.config);
  }
}

TEST(EnvironmentTest, RefusesOtherNames) {
  ScopedVariable home("HOME", "/home/ada");
  // An Environment can hold these names, so the refusal has to come from each path function. HOME
  // is valid here, which leaves the name as the only cause.
  for (std::string_view name : {"", "Production", "staging"}) {
    Environment env(name);
    for (const base::Result<std::string>& got :
         {env.DataDir(), env.LogsDir(), env.LLMDebugLogFile(), env.SystemConfigFile()}) {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error().Text(),
                "KELVARA_ENV has an unrecognized value (expected one of: production, "
                "development, test): \"" + std::string(name) + "\"");
      EXPECT_TRUE(base::Is(got.error(), ErrEnvUnrecognized()));
    }
  }
}

TEST(EnvironmentTest, UnknownHome) {
  // With a known name and an empty HOME, the home lookup fails inside DataDir() and must surface
  // unchanged through SystemConfigFile().
  ScopedVariable home("HOME", "");
  base::Result<std::string> got = Environment(kProduction).SystemConfigFile();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "resolve home directory: $HOME is not defined");
}

}  // namespace
}  // namespace kelvara::paths
