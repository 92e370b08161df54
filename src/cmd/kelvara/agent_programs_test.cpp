/*
 * Checks the built-in services: the environment filter, the catalogue and provider lookup, the
 * refusal of an installer, and the descendant writer. The expected names and count come from the
 * real pinned catalogue, so they must change along with it.
 */
#include "cmd/kelvara/agent_programs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara::cmd {
namespace {

using ::testing::ElementsAre;

TEST(BuiltinAgentPrograms, InstallEnvironmentKeepsTheAllowList) {
  const auto env = BuiltinAgentPrograms()->InstallEnvironment({
      "PATH=/bin",
      "path=/lower",  // names compare in upper case
      "OPENAI_API_KEY=sk-secret",
      "LC_ALL=C",
      "npm_config_registry=https://r",
      "NO_EQUALS",
      "SSL_CERT_DIR=/etc/ssl",
      "GITHUB_TOKEN=x",
      "HTTPS_PROXY=http://p",
  });
  // ElementsAre fixes the order as well: entries come out as they went in, and PATH and path both
  // stay because duplicates are not merged.
  EXPECT_THAT(env, ElementsAre("PATH=/bin", "path=/lower", "LC_ALL=C",
                               "npm_config_registry=https://r", "SSL_CERT_DIR=/etc/ssl",
                               "HTTPS_PROXY=http://p"));
}

TEST(BuiltinAgentPrograms, HasThePinnedProgramsButNoInstaller) {
  const auto& programs = *BuiltinAgentPrograms();
  const auto catalog = programs.Catalog();
  ASSERT_EQ(catalog.size(), 7u);
  EXPECT_EQ(catalog.front().name, "antigravity-cli");
  EXPECT_EQ(catalog.front().display_name, "Google Antigravity");
  auto claude = programs.ProviderPrograms("claude-code");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->first.name, "claude-agent-acp");
  EXPECT_EQ(claude->second.kind, "cli");
  EXPECT_FALSE(programs.ProviderPrograms("grok-build"));
  auto installer = programs.NewInstaller("/srv", {}, logging::Logger());
  ASSERT_FALSE(installer);
  EXPECT_TRUE(base::Is(installer.error(), ErrAgentProgramsUnavailable()));
}

TEST(BuiltinAgentPrograms, DescendantWriterRunsOnlyWithoutARegistration) {
  const auto& programs = *BuiltinAgentPrograms();
  int runs = 0;
  auto fn = [&] {
    ++runs;
    return base::Ok();
  };
  EXPECT_TRUE(programs.WithNativeDescendantWriter("", "", fn));
  EXPECT_EQ(runs, 1);
  // Either value alone already asks for a registration, so each half is tried without the other.
  for (auto [dir, token] : {std::pair{"/w", ""}, std::pair{"", "t"}}) {
    auto st = programs.WithNativeDescendantWriter(dir, token, fn);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "native_state_unavailable");
  }
  // Still 1 from the first call: neither refused call reached fn.
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kelvara::cmd
