/*
 * Pins the device-agent table, the shim lookup, the sign-in sentence and the JSON form of a check.
 * No agent is started: the shim cases use small files in a temporary folder, and the sign-in cases
 * use errors built by hand. Sentences and JSON are compared as exact text, so a changed word or
 * field order shows up here.
 */
#include "runnertool/acpexec/device_agents.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/test_util.h"
#include "providers/acp/classified_error.h"

namespace kelvara::acpexec {
namespace {

TEST(DeviceAgentsTest, TableIsKeyedByExactProviderID) {
  EXPECT_EQ(LocalAgentProviderIDs(),
            (std::vector<std::string>{"antigravity-cli", "claude-acp", "codex-acp",
                                      "github-copilot-cli", "grok-build"}));
  EXPECT_EQ(FindLocalAgent("claude-code"), nullptr);  // an alias is no key
  ASSERT_NE(FindLocalAgent("grok-build"), nullptr);
  EXPECT_EQ(FindLocalAgent("grok-build")->args,
            (std::vector<std::string>{"agent", "--no-leader", "stdio"}));
  // The names follow an order of their own: Claude Code comes first here, while the ids above
  // begin with antigravity-cli.
  EXPECT_EQ(LocalAgentNames(), "Claude Code, Codex, Grok Build, Copilot CLI or Google Antigravity");
}

// The shims are only read as text and never run, so these Windows cases need no Windows.
TEST(DeviceAgentsTest, NpmShimResolvesOnlyToANativeExecutableOtherThanNode) {
  platform::TempFolder dir;
  auto& fs = platform::DefaultFileSystem();
  ASSERT_TRUE(fs.MkdirAll(dir / "node_modules/claude/bin", 0755));
  ASSERT_TRUE(fs.WriteFile(dir / "node_modules/claude/bin/claude.exe", "MZ", 0755));
  // node.exe really exists, so the codex and node cases show that it is refused for its name and
  // not for being absent.
  ASSERT_TRUE(fs.WriteFile(dir / "node.exe", "MZ", 0755));
  // In the first case first.exe does not exist, so the search must go on to claude.exe. CLAUDE.BAT
  // shows that the extension matches in either letter case. The others give back the shim: only
  // node.exe and a script, a target that is absent, paths with a stray percent sign or no file
  // name, and an extension that is not a command script.
  const struct {
    std::string name, script, want;  // want empty: the shim itself
  } cases[] = {
      {"claude.cmd",
       "@ECHO off\r\n\"%dp0%\\first.exe\"\r\n\"%dp0%\\node_modules\\claude\\bin\\claude.exe\" %*\r\n",
       dir / "node_modules/claude/bin/claude.exe"},
      {"CLAUDE.BAT", "\"%dp0%\\node_modules\\claude\\bin\\claude.exe\"",
       dir / "node_modules/claude/bin/claude.exe"},
      {"codex.cmd", "\"%dp0%\\node.exe\" \"%dp0%\\node_modules\\codex\\bin\\codex.js\" %*", ""},
      {"node.cmd", "\"%dp0%\\node.exe\"", ""},
      {"gone.cmd", "\"%dp0%\\missing.exe\"", ""},
      {"percent.cmd", "\"%dp0%\\a%b.exe\" \"%dp0%\\\"", ""},
      {"plain.sh", "\"%dp0%\\node_modules\\claude\\bin\\claude.exe\"", ""},
  };
  for (const auto& c : cases) {
    const std::string shim = dir / c.name;
    ASSERT_TRUE(fs.WriteFile(shim, c.script, 0755));
    EXPECT_EQ(NpmShimProgram(shim), c.want.empty() ? shim : c.want) << c.name;
  }
  // A shim that cannot be read gives back its own path too.
  EXPECT_EQ(NpmShimProgram(dir / "absent.cmd"), dir / "absent.cmd");
}

TEST(DeviceAgentsTest, SignInRefusalOfAKnownDeviceAgentBecomesTheUserSentence) {
  acp::ClassifiedError auth;
  auth.normalized.name = "authentication_required";
  // Wrapped once more, so the classification has to be found down the chain and not only at the
  // top.
  const base::Error wrapped = base::Wrap(auth.ToError(), "send");
  base::Error out = LocalAgentFailure(true, "github-copilot-cli", wrapped);
  const LocalAgentError* local = FindLocalAgentError(out);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(out.Text(),
            "Copilot CLI is not signed in on this machine. Sign in with copilot, then send again.");
  // The same error must also offer the capability by which the engine link knows it, with the same
  // sentence.
  EXPECT_EQ(runnerservices::FindCapability<runnerservices::DeviceAgentUnavailable>(out)
                ->DeviceAgentMessage(),
            out.Text());

  // Each row breaks one condition: not a device runner, an alias instead of a table key, a
  // classification other than sign-in, and an error with no classification.
  acp::ClassifiedError other;
  other.normalized.name = "process_exited";
  const struct {
    bool device;
    std::string provider;
    base::Error err;
  } unchanged[] = {
      {false, "github-copilot-cli", wrapped},
      {true, "claude-code", wrapped},
      {true, "codex-acp", other.ToError()},
      {true, "codex-acp", base::Error("plain")},
  };
  for (const auto& c : unchanged) {
    EXPECT_TRUE(LocalAgentFailure(c.device, c.provider, c.err).SameAs(c.err)) << c.provider;
  }
}

TEST(DeviceAgentsTest, CheckRecordLeavesOutEmptyParts) {
  // Provider, name and state are written even in the barest record; the parts left unset,
  // agent_info among them, must not appear as null or as empty values.
  LocalAgentCheck bare{.provider = "grok-build", .name = "Grok Build", .state = "ready"};
  EXPECT_EQ(base::Encode(bare).value(), R"({"provider":"grok-build","name":"Grok Build","state":"ready"})");
  LocalAgentCheck full = bare;
  full.version = "1.2";
  full.message = "m";
  full.agent_info = LocalAgentInfo{"grok", "1.2"};
  full.models = {{"fast", "Fast"}};
  full.current_model = "fast";
  EXPECT_EQ(base::Encode(full).value(),
            R"({"provider":"grok-build","name":"Grok Build","state":"ready","version":"1.2",)"
            R"("message":"m","agent_info":{"name":"grok","version":"1.2"},)"
            R"("models":[{"value":"fast","name":"Fast"}],"current_model":"fast"})");
}

}  // namespace
}  // namespace kelvara::acpexec
