/*
 * Runs the conformance starts against small Node scripts that play the agent, so that each refusal
 * can be provoked at will. A script takes its answers from its command-line arguments, and the
 * fixtures hand a Provider straight to the start methods, so nothing is resolved or installed.
 * AdapterStartTest covers adapters and the Claude witness file, and NativeStartTest builds on it
 * for the native agents. Every test counts the work folders before and after its starts, so one
 * left behind fails the test even when the answers were right.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/filepath.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "platform/user_dirs.h"
#include "agentprograms/program_catalog.h"
#include "runnertool/acpexec/conformance.h"

namespace kelvara::acpexec {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An adapter that answers initialize with the name and version it is given
// and, on session/new, writes the Claude debug file it is asked for.
// Modes: "ok", "die" (exits at initialize), "empty" (an empty debug file),
// "silent" (no debug file).
constexpr const char* kFakeAdapter = R"JS(
const fs = require('fs');
const [name, version, mode] = process.argv.slice(1);
const reply = (id, result) => process.stdout.write(JSON.stringify({jsonrpc: '2.0', id, result}) + '\n');
require('readline').createInterface({input: process.stdin}).on('line', (line) => {
  const m = JSON.parse(line);
  if (m.method === 'initialize') {
    if (mode === 'die') process.exit(3);
    reply(m.id, {protocolVersion: 1, agentCapabilities: {loadSession: true}, agentInfo: {name, version}});
  } else if (m.method === 'session/new') {
    const file = m.params?._meta?.claudeCode?.options?.extraArgs?.['debug-file'];
    if (file && mode !== 'silent') fs.writeFileSync(file, mode === 'empty' ? '' : 'claude ran');
    reply(m.id, {sessionId: 's1'});
  }
});
)JS";

// The prefix must stay the same as the one conformance_starts.cpp gives MkdirTemp; otherwise the
// count would miss the folders it is meant to find. Returns -1 when the temp folder cannot be
// read.
int LeftoverAgentFolders() {
  std::vector<platform::DirEntry> entries;
  if (!platform::DefaultFileSystem().ReadDirInto(platform::TempDir(), entries)) return -1;
  int n = 0;
  for (const platform::DirEntry& e : entries) n += e.name.starts_with("kelvara-runtime-provider-") ? 1 : 0;
  return n;
}

class AdapterStartTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running, so node_ is set whenever Start is
  // called.
  void SetUp() override {
    auto node = platform::LookPath("node");
    if (!node) GTEST_SKIP() << "node is not installed";
    node_ = *node;
  }

  // The pin is 1.2.3 on every call, so reported alone decides whether the version matches.
  base::Result<ConformanceRunner::AdapterStart> Start(std::string_view provider_id, const std::string& mode,
                                                      const std::string& reported = "1.2.3") {
    acp::Provider provider;
    provider.name = std::string(provider_id);
    provider.command = node_;
    // With node -e, the arguments after the script begin at process.argv[1], which is why the
    // script slices from 1 to get name, version and mode.
    provider.args = std::vector<std::string>{"-e", kFakeAdapter, "Fake Adapter", reported, mode};
    return runner_.AdapterConformanceStart(base::Context::Background(), provider_id, provider, "1.2.3",
                                           {base::filepath::Dir(node_), "http://127.0.0.1:9", "http://127.0.0.1:9",
                                            "sha1"});
  }

  std::string node_;
  platform::TempFolder root_;
  // The starts' work folders go to a temp folder of this test alone, so other
  // tests running at once do not change the count.
  platform::TempFolder tmp_;
  // Must be declared after tmp_, whose path it reads when constructed; runner_ depends on root_ in
  // the same way.
  platform::ScopedVariable tmpdir_{"TMPDIR", tmp_.path()};
  ConformanceRunner runner_{agentprograms::NewInstaller(root_.path(), {}, logging::Logger()), {}};
};

TEST_F(AdapterStartTest, AcceptsThePinnedAdapterAndLeavesNothing) {
  const int before = LeftoverAgentFolders();
  auto codex = Start("codex-acp", "ok");
  ASSERT_TRUE(codex) << codex.error().Text();
  EXPECT_EQ(codex->agent.name, "Fake Adapter");
  EXPECT_EQ(codex->agent.version, "1.2.3");
  // Only claude-acp is asked for a debug file, so another adapter is accepted unwitnessed.
  EXPECT_FALSE(codex->witnessed);

  auto claude = Start("claude-acp", "ok");
  ASSERT_TRUE(claude) << claude.error().Text();
  EXPECT_TRUE(claude->witnessed);
  EXPECT_EQ(LeftoverAgentFolders(), before);
}

TEST_F(AdapterStartTest, RefusesWhatTheRunCannotTrust) {
  const int before = LeftoverAgentFolders();
  // 1.2.30 begins with the pinned 1.2.3, so comparing only the prefix would let it through.
  auto other = Start("codex-acp", "ok", "1.2.30");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "codex-acp initialize did not report its pinned adapter 1.2.3");

  // The script exits before it answers and writes nothing to stderr, which gives the text used for
  // an empty tail.
  auto died = Start("codex-acp", "die");
  ASSERT_FALSE(died);
  EXPECT_THAT(died.error().Text(), StartsWith("initialize codex-acp (state="));
  EXPECT_THAT(died.error().Text(), HasSubstr(" stderr=<none captured>): "));

  // Both modes answer session/new normally, so only the file decides: "empty" fails the size test
  // and "silent" leaves no file for Lstat to find.
  for (const char* mode : {"empty", "silent"}) {
    auto unwitnessed = Start("claude-acp", mode);
    ASSERT_FALSE(unwitnessed) << mode;
    EXPECT_EQ(unwitnessed.error().Text(), "Claude ACP session/new produced no standalone CLI execution witness");
  }

  // With no args set, the start falls back to an empty list. The command does not exist, so this
  // takes the failed-start branch, which removes the folder without going through fail.
  acp::Provider missing;
  missing.command = "/nonexistent/adapter";
  auto unstarted = runner_.AdapterConformanceStart(base::Context::Background(), "codex-acp", missing, "1.2.3",
                                                   {"/n", "http://r", "http://p", "sha"});
  ASSERT_FALSE(unstarted);
  EXPECT_THAT(unstarted.error().Text(), StartsWith("start codex-acp from its installed programs: "));
  EXPECT_EQ(LeftoverAgentFolders(), before);
}


// A native agent that answers initialize with the capabilities and agent
// info (or "none") it is given, or exits when they are "die".
constexpr const char* kFakeNative = R"JS(
const [caps, info] = process.argv.slice(1);
require('readline').createInterface({input: process.stdin}).on('line', (line) => {
  const m = JSON.parse(line);
  if (m.method !== 'initialize') return;
  if (caps === 'die') process.exit(4);
  const result = {protocolVersion: 1, agentCapabilities: JSON.parse(caps)};
  if (info !== 'none') result.agentInfo = JSON.parse(info);
  process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: m.id, result}) + '\n');
});
)JS";

// Its Start hides the adapter one and returns the error text, or an empty string when the agent
// was accepted, so that a case needs to compare just one string.
class NativeStartTest : public AdapterStartTest {
 protected:
  std::string Start(std::string_view provider_id, const std::string& caps, const std::string& info,
                    std::string command = "") {
    acp::Provider provider;
    provider.name = std::string(provider_id);
    provider.command = command.empty() ? node_ : command;
    provider.args = std::vector<std::string>{"-e", kFakeNative, caps, info};
    // ConformanceLoginEnvironment copies this and the package cache into the launch it gives the
    // login.
    provider.managed_auth_provider_command = "/opt/kelvara/bin/kelvara runner grok-auth";
    provider.managed_package_cache = root_.path() + "/package-cache";
    base::Status st = runner_.NativeConformanceStart(base::Context::Background(), provider_id, provider,
                                                     {base::filepath::Dir(node_), "http://127.0.0.1:9",
                                                      "http://127.0.0.1:9", "sha1"});
    return st ? "" : st.error().Text();
  }
  // Reads the same catalog as NativeConformanceStart, so the expected versions move with the pins.
  // The program must be in it, since the result is not tested.
  static std::string Pinned(std::string_view program) { return agentprograms::Find(program)->version; }
};

TEST_F(NativeStartTest, ChecksEachAgentsInitializeAnswer) {
  const int before = LeftoverAgentFolders();
  const std::string copilot = Pinned("github-copilot-cli");
  const std::string agy = Pinned("antigravity-cli");
  const std::string copilot_info = R"({"name":"Copilot","version":")" + copilot + R"("})";
  const std::string agy_info = R"({"name":"Antigravity ACP Server","version":")" + agy + R"("})";
  struct Case {
    std::string provider, caps, info, want;
  };
  // grok-build passes with version 0.0.1 because its check ignores the agent info. The Copilot
  // case with info "none" offers session/load and so reaches the release check, while the one with
  // "{}" stops at session/load although its version is right.
  const Case cases[] = {
      {"grok-build", R"({"loadSession":true})", R"({"name":"grok","version":"0.0.1"})", ""},
      {"grok-build", "{}", "none", "grok-build initialize did not offer session/load"},
      {"grok-build", "die", "none", "initialize grok-build: "},
      {"github-copilot-cli", R"({"loadSession":true})", copilot_info, ""},
      {"github-copilot-cli", R"({"loadSession":true})", "none",
       "github-copilot-cli initialize did not report its pinned release " + copilot},
      {"github-copilot-cli", "{}", copilot_info, "github-copilot-cli initialize did not offer session/load"},
      {"antigravity-cli", R"({"loadSession":true,"mcpCapabilities":{"http":true}})", agy_info, ""},
      {"antigravity-cli", R"({"loadSession":true})", agy_info,
       "antigravity-cli initialize did not offer HTTP MCP servers"},
  };
  for (const Case& c : cases) {
    const std::string got = Start(c.provider, c.caps, c.info);
    // A want ending in ": " is followed by the process's own error text, so only the beginning is
    // compared. An empty want must match exactly, which means the agent was accepted.
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(got, StartsWith(c.want)) << c.provider << " " << c.caps;
    } else {
      EXPECT_EQ(got, c.want) << c.provider << " " << c.caps;
    }
  }
  // The script never runs, so the caps and info do not matter. The work folder has been made by
  // then, and the count below shows that the guard removed it.
  EXPECT_THAT(Start("antigravity-cli", "{}", "none", "/nonexistent/agy"),
              StartsWith("start antigravity-cli from its installed program: "));
  EXPECT_EQ(LeftoverAgentFolders(), before);
}

}  // namespace
}  // namespace kelvara::acpexec
