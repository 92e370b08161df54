#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/filepath.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "platform/user_dirs.h"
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

int LeftoverAgentFolders() {
  std::vector<platform::DirEntry> entries;
  if (!platform::DefaultFileSystem().ReadDirInto(platform::TempDir(), entries)) return -1;
  int n = 0;
  for (const platform::DirEntry& e : entries) n += e.name.starts_with("kelvara-runtime-provider-") ? 1 : 0;
  return n;
}

class AdapterStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = platform::LookPath("node");
    if (!node) GTEST_SKIP() << "node is not installed";
    node_ = *node;
  }

  base::Result<ConformanceRunner::AdapterStart> Start(std::string_view provider_id, const std::string& mode,
                                                      const std::string& reported = "1.2.3") {
    acp::Provider provider;
    provider.name = std::string(provider_id);
    provider.command = node_;
    provider.args = std::vector<std::string>{"-e", kFakeAdapter, "Fake Adapter", reported, mode};
    return runner_.AdapterConformanceStart(base::Context::Background(), provider_id, provider, "1.2.3",
                                           {base::filepath::Dir(node_), "http://127.0.0.1:9", "http://127.0.0.1:9",
                                            "sha1"});
  }

  std::string node_;
  platform::TempFolder root_;
  ConformanceRunner runner_{agentprograms::NewInstaller(root_.path(), {}, logging::Logger()), {}};
};

TEST_F(AdapterStartTest, AcceptsThePinnedAdapterAndLeavesNothing) {
  const int before = LeftoverAgentFolders();
  auto codex = Start("codex-acp", "ok");
  ASSERT_TRUE(codex) << codex.error().Text();
  EXPECT_EQ(codex->agent.name, "Fake Adapter");
  EXPECT_EQ(codex->agent.version, "1.2.3");
  EXPECT_FALSE(codex->witnessed);

  auto claude = Start("claude-acp", "ok");
  ASSERT_TRUE(claude) << claude.error().Text();
  EXPECT_TRUE(claude->witnessed);
  EXPECT_EQ(LeftoverAgentFolders(), before);
}

TEST_F(AdapterStartTest, RefusesWhatTheRunCannotTrust) {
  const int before = LeftoverAgentFolders();
  auto other = Start("codex-acp", "ok", "1.2.30");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "codex-acp initialize did not report its pinned adapter 1.2.3");

  auto died = Start("codex-acp", "die");
  ASSERT_FALSE(died);
  EXPECT_THAT(died.error().Text(), StartsWith("initialize codex-acp (state="));
  EXPECT_THAT(died.error().Text(), HasSubstr(" stderr=<none captured>): "));

  for (const char* mode : {"empty", "silent"}) {
    auto unwitnessed = Start("claude-acp", mode);
    ASSERT_FALSE(unwitnessed) << mode;
    EXPECT_EQ(unwitnessed.error().Text(), "Claude ACP session/new produced no standalone CLI execution witness");
  }

  acp::Provider missing;
  missing.command = "/nonexistent/adapter";
  auto unstarted = runner_.AdapterConformanceStart(base::Context::Background(), "codex-acp", missing, "1.2.3",
                                                   {"/n", "http://r", "http://p", "sha"});
  ASSERT_FALSE(unstarted);
  EXPECT_THAT(unstarted.error().Text(), StartsWith("start codex-acp from its installed programs: "));
  EXPECT_EQ(LeftoverAgentFolders(), before);
}

}  // namespace
}  // namespace kelvara::acpexec
