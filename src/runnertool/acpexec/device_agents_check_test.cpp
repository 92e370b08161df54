/*
 * Runs the check against real child processes: shell scripts that answer --version themselves and
 * hand other calls to a Node program playing a list of ACP steps. The finder given to the check
 * reads a map, so the test and not PATH decides which agents exist. One run brings the five agents
 * to ready, signed out, failed (twice) and missing. A second test drives ProgramVersion alone with
 * small scripts and needs no Node.
 */
#include "runnertool/acpexec/device_agents_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/test_util.h"
#include "platform/user_dirs.h"

namespace kelvara::acpexec {
namespace {

// Empty when the variable is unset, which the first test takes as its cue to skip.
std::string PeersDir() {
  const char* src = std::getenv("KELVARA_SOURCE_DIR");
  return src == nullptr ? "" : std::string(src) + "/tests/peers";
}

// Writes an executable `name` in `dir` that prints `version` for
// --version and otherwise runs the scripted ACP agent on `steps`.
std::string ScriptedProgram(const platform::TempFolder& dir, const std::string& name,
                            const std::string& version, const std::vector<std::string>& steps) {
  auto& fs = platform::DefaultFileSystem();
  std::string script;
  // One JSON step per line, in the order the agent is to play them.
  for (const auto& s : steps) script += s + "\n";
  EXPECT_TRUE(fs.WriteFile(dir / (name + ".jsonl"), script, 0600));
  const std::string node = platform::LookPath("node").value_or("node");
  // `version` becomes the format string of a printf in single quotes: a "\\n" in the C++ literal
  // reaches the shell as \n and is printed as a newline, while a quote or a percent sign would
  // spoil the script. The exec replaces the shell with node, so the process the check started and
  // stops is the agent itself.
  const std::string body = "#!/bin/sh\nif [ \"$1\" = --version ]; then printf '" + version +
                           "'; exit 0; fi\nexec '" + node + "' '" + PeersDir() + "/acp_script_agent.mjs' '" +
                           (dir / (name + ".jsonl")) + "'\n";
  EXPECT_TRUE(fs.WriteFile(dir / name, body, 0755));
  return dir / name;
}

const char* kInit =
    R"({"await":{"method":"initialize"}})";

TEST(CheckLocalAgentsTest, EachAgentGetsItsOwnState) {
  if (PeersDir().empty() || !platform::LookPath("node")) GTEST_SKIP() << "node or the peers are missing";
  platform::TempFolder dir;
  std::map<std::string, std::string> found;
  // The "mode" option stands before the "model" option, so the check must pass over "ask" to
  // arrive at current model "b".
  found["grok"] = ScriptedProgram(
      dir, "grok", "grok 1.4.2\\nbuilt today\\n",
      {kInit,
       R"({"reply":{"result":{"protocolVersion":1,"agentCapabilities":{},"agentInfo":{"name":"grok","version":"1.4.2"}}}})",
       R"({"await":{"method":"session/new"}})",
       R"({"reply":{"result":{"sessionId":"s1","configOptions":[)"
       R"({"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"ask","options":[{"value":"ask","name":"Ask"}]},)"
       R"({"id":"model","name":"Model","category":"model","type":"select","currentValue":"b","options":[)"
       R"({"value":"a","name":"A"},{"value":"b","name":"B"},{"value":"c","name":"C"}]}]}}})"});
  // Refuses the first request, so the sign-in state must come from the initialise step, with no
  // session asked for.
  found["agy"] = ScriptedProgram(
      dir, "agy", "",
      {kInit, R"({"reply":{"error":{"code":-32000,"message":"Authentication required"}}})"});
  // Leaves with code 3 without answering anything, which has to end as failed and not as signed
  // out.
  found["copilot"] = ScriptedProgram(dir, "copilot", "", {R"({"exit":3})"});
  // Found by name although the test writes no file there; the missing installer stops this agent
  // before anything is launched.
  found["codex"] = dir / "codex";
  // `found` is complete before the check starts and is only read here, so the concurrent tasks
  // need no lock.
  LocalAgents agents{[&found](std::string_view name) -> base::Result<std::string> {
    auto it = found.find(std::string(name));
    if (it == found.end()) {
      // "claude" is not in the map, so its lookup ends here and the agent comes out as missing.
      return base::Unexpected(base::Error::Wrapped("exec: not found", {platform::ErrExecNotFound()}));
    }
    return it->second;
  }};

  // The null installer is what makes codex-acp fail, as the message expected below states.
  std::vector<LocalAgentCheck> checks = CheckLocalAgents(base::Context::Background(), agents, nullptr, {});
  ASSERT_EQ(checks.size(), 5u);
  std::map<std::string, LocalAgentCheck> by;
  for (const auto& c : checks) by[c.provider] = c;
  // Byte order puts "github-copilot-cli" before "grok-build", since "i" sorts before "r".
  EXPECT_EQ(checks.front().provider, "antigravity-cli");
  EXPECT_EQ(checks.back().provider, "grok-build");

  const LocalAgentCheck& grok = by["grok-build"];
  EXPECT_EQ(grok.state, "ready") << grok.message;
  EXPECT_EQ(grok.version, "grok 1.4.2");
  ASSERT_TRUE(grok.agent_info.has_value());
  EXPECT_EQ(grok.agent_info->version, "1.4.2");
  ASSERT_EQ(grok.models.size(), 3u);
  EXPECT_EQ(grok.models[2].name, "C");
  EXPECT_EQ(grok.current_model, "b");

  EXPECT_EQ(by["antigravity-cli"].state, "signed_out");
  EXPECT_EQ(by["antigravity-cli"].message,
            "Google Antigravity is not signed in on this machine. Sign in with agy, then run kelvara runner start again.");
  // The script prints nothing for --version; an empty version does not keep the check from going
  // on to the sign-in answer.
  EXPECT_EQ(by["antigravity-cli"].version, "");

  EXPECT_EQ(by["github-copilot-cli"].state, "failed");
  EXPECT_TRUE(by["github-copilot-cli"].message.starts_with("Copilot CLI could not start on this machine: "))
      << by["github-copilot-cli"].message;

  EXPECT_EQ(by["claude-acp"].state, "missing");
  EXPECT_EQ(by["claude-acp"].message,
            "Claude Code is not installed on this machine. Install it, sign in with claude, then run kelvara "
            "runner start again.");
  EXPECT_EQ(by["codex-acp"].state, "failed");
  EXPECT_EQ(by["codex-acp"].message,
            "Codex could not start on this machine: managed_runtime_invalid: Codex's adapter requires the "
            "Runner's program installer");
  // An empty version is left out of the JSON altogether. The search covers the whole text, so it
  // also shows that no agent_info was written.
  EXPECT_EQ(base::Encode(by["claude-acp"]).value().find("version"), std::string::npos);
}

// The cases cover trimming and cutting at the newline, success without output, and output followed
// by a non-zero exit. The last line adds a program that cannot be started at all.
TEST(CheckLocalAgentsTest, VersionIsTheFirstLineOrNothing) {
  platform::TempFolder dir;
  auto& fs = platform::DefaultFileSystem();
  const struct {
    std::string script, want;
  } cases[] = {
      {"#!/bin/sh\nprintf '  v2.0 \\n more\\n'\n", "v2.0"},
      {"#!/bin/sh\nexit 0\n", ""},
      {"#!/bin/sh\necho v9; exit 4\n", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir / ("p" + std::to_string(++n));
    ASSERT_TRUE(fs.WriteFile(path, c.script, 0755));
    EXPECT_EQ(ProgramVersion(base::Context::Background(), path), c.want) << c.script;
  }
  EXPECT_EQ(ProgramVersion(base::Context::Background(), dir / "absent"), "");
}

}  // namespace
}  // namespace kelvara::acpexec
