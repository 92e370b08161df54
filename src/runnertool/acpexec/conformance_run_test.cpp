// The whole conformance run over a fake template: every pinned program is
// "installed" as a small Node.js script that answers its version command,
// its skill listing and ACP initialize the way the vendor program does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentprograms/installer_platform.h"
#include "agentprograms/program_catalog.h"
#include "base/filepath.h"
#include "platform/build_target.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "platform/user_dirs.h"
#include "runnertool/acpexec/conformance.h"

namespace kelvara::acpexec {
namespace {

using ::testing::ElementsAre;

platform::FileSystem& FS() { return platform::DefaultFileSystem(); }

// %NAME%, %VERSION% and %FETCH% are filled per program.
constexpr std::string_view kFakeProgram = R"JS(
const fs = require('fs');
const args = process.argv.slice(2);
const name = '%NAME%', version = '%VERSION%';
const skills = ['own', 'kelvara', 'kelvara-automation', 'kelvara-factory', 'kelvara-sandbox'];
const out = (o) => process.stdout.write((typeof o === 'string' ? o : JSON.stringify(o)) + '\n');
const lines = (fn) => require('readline').createInterface({input: process.stdin}).on('line', (l) => fn(JSON.parse(l)));
if (args.includes('--version')) {
  out({'codex-cli': 'codex-cli ' + version, 'claude-code-cli': version + ' (Claude Code)',
       'grok-build': 'grok ' + version + ' (abc123)', 'github-copilot-cli': 'GitHub Copilot CLI ' + version + '.\nupdate?',
       'antigravity-cli': version}[name]);
} else if (args.includes('app-server')) {
  lines(async (m) => {
    if (m.method !== 'skills/list') return;
    if (%FETCH%) await fetch(process.env.NPM_CONFIG_REGISTRY + '/pkg').catch(() => {});
    out({id: 1, result: {data: [{cwd: m.params.cwds[0], skills: skills.map((n) => ({name: n, enabled: true}))}]}});
  });
} else if (args.includes('-p')) {
  out({type: 'system', subtype: 'init', skills});
  setTimeout(() => {}, 60000);
} else if (args.includes('inspect')) {
  out({skills: skills.map((n) => ({name: n}))});
} else if (args.includes('skill')) {
  out(skills.map((n) => ({name: n})));
} else {
  const info = name === 'antigravity-cli' ? 'Antigravity ACP Server' : name;
  lines((m) => {
    if (m.method === 'initialize') {
      out({jsonrpc: '2.0', id: m.id, result: {protocolVersion: 1,
           agentCapabilities: {loadSession: true, mcpCapabilities: {http: true}}, agentInfo: {name: info, version}}});
    } else if (m.method === 'session/new') {
      const file = m.params?._meta?.claudeCode?.options?.extraArgs?.['debug-file'];
      if (file) fs.writeFileSync(file, 'claude code ran');
      out({jsonrpc: '2.0', id: m.id, result: {sessionId: 's1'}});
    }
  });
}
)JS";

// Replaces every occurrence, searching from the start each time. The value must therefore not
// contain the key, or the loop would never end.
std::string Filled(std::string text, std::string_view key, std::string_view value) {
  for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// Builds the fake template in a temporary folder, with the programs under "programs" and the
// sandbox skills under "skills", and points the run at both. The scripts need a real Node.js and
// npm, so the tests are skipped on a host without them.
class ConformanceRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = platform::LookPath("node");
    if (!node) GTEST_SKIP() << "node is not installed";
    node_ = *node;
    // Only Node's own folder is put on the installer's PATH, so an npm installed elsewhere would
    // not do.
    if (!FS().Stat(base::filepath::Join({base::filepath::Dir(node_), "npm"}))) {
      GTEST_SKIP() << "npm is not next to node";
    }
    for (const std::string& skill : SandboxSkillNames()) {
      ASSERT_TRUE(FS().MkdirAll(dir_.path() + "/skills/" + skill + "/templates", 0755));
      ASSERT_TRUE(FS().WriteFile(dir_.path() + "/skills/" + skill + "/SKILL.md", "# skill", 0644));
    }
    // A SKILL.md below a skill's own folder, in its templates. The conforming run has to pass with
    // it there.
    ASSERT_TRUE(FS().WriteFile(dir_.path() + "/skills/kelvara/templates/SKILL.md", "# nested", 0644));
    Install(false);
  }

  // Writes every pinned program; with `fetch` the Codex listing also asks
  // the package registry.
  void Install(bool fetch) {
    const agentprograms::Platform host = agentprograms::HostPlatform();
    for (const agentprograms::Program& p : agentprograms::Catalog()) {
      const std::string dir = root() + "/" + p.name + "/" + p.Folder();
      ASSERT_TRUE(FS().MkdirAll(dir, 0755));
      // The record, the entry point and the optional packages' manifests take the place of a real
      // npm install. They are built from the catalogue, so a changed pin needs no change here.
      ASSERT_TRUE(agentprograms::WriteRecord(dir, p));
      agentprograms::Installation in{p, dir};
      const std::string entry = in.Entrypoint();
      ASSERT_TRUE(FS().MkdirAll(base::filepath::Dir(entry), 0755));
      std::string body = Filled(Filled(std::string(kFakeProgram), "%NAME%", p.name), "%VERSION%", p.version);
      body = Filled(body, "%FETCH%", fetch ? "true" : "false");
      // The absolute path to Node.js in the first line lets the script start without a PATH
      // lookup.
      ASSERT_TRUE(FS().WriteFile(entry, "#!" + node_ + "\n" + body, 0755));
      // A mode given when a file is created is subject to the umask, so the execute bits are set
      // outright.
      ASSERT_TRUE(FS().Chmod(entry, 0755));
      // Only the packages for this host's platform are laid out, each with a manifest that holds
      // nothing but its pinned version.
      for (const agentprograms::OptionalPackage& o : p.OptionalPackages(host)) {
        const std::string pkg = base::filepath::Join({dir, o.dir});
        ASSERT_TRUE(FS().MkdirAll(pkg, 0755));
        ASSERT_TRUE(FS().WriteFile(pkg + "/package.json", R"({"version":")" + o.version + R"("})", 0644));
      }
    }
  }

  std::string root() const { return dir_.path() + "/programs"; }

  base::Result<ManagedRuntimeConformanceEvidence> Run(std::string_view probe) {
    std::shared_ptr<agentprograms::Installer> installer =
        agentprograms::NewInstaller(root(), {"PATH=" + base::filepath::Dir(node_)}, logging::Logger());
    // The last argument replaces the skill root under /opt with the fixture's, so the test needs
    // no prepared host.
    return RunManagedRuntimeConformance(base::Context::Background(), "sha1", "runner-test", platform::kBuildOS,
                                        platform::kBuildArch, probe, std::move(installer), {dir_.path() + "/skills"});
  }

  // An address that refuses connections: a trap server's, once closed.
  static std::string RefusingAddress() {
    auto server = TrapServer::Start("gone");
    return server ? (*server)->URL().substr(std::string("http://").size()) : "";
  }

  std::string node_;
  platform::TempFolder dir_;
};

TEST_F(ConformanceRunTest, ProvesAConformingTemplate) {
  auto ev = Run(RefusingAddress());
  ASSERT_TRUE(ev) << ev.error().Text();
  std::vector<std::string> names;
  for (const ManagedProgramEvidence& p : ev->programs) names.push_back(p.name);
  // The order is checked too: the evidence lists programs by name, which is why index 0 below is
  // antigravity-cli.
  EXPECT_THAT(names, ElementsAre("antigravity-cli", "claude-agent-acp", "claude-code-cli", "codex-acp", "codex-cli",
                                 "github-copilot-cli", "grok-build"));
  EXPECT_EQ(ev->programs[0].lockfile_sha256, agentprograms::Find("antigravity-cli")->lockfile_sha256);
  EXPECT_FALSE(ev->node_runtime_version.empty());
  // Node.js prints its version with a leading "v"; the evidence carries it without.
  EXPECT_NE(ev->node_runtime_version[0], 'v');
  EXPECT_FALSE(ev->npm_version.empty());
  EXPECT_EQ(ev->codex_cli_version, agentprograms::Find("codex-cli")->version);
  EXPECT_EQ(ev->codex_acp_version, agentprograms::Find("codex-acp")->version);
  EXPECT_EQ(ev->claude_acp_version, agentprograms::Find("claude-agent-acp")->version);
  EXPECT_EQ(ev->grok_build_version, agentprograms::Find("grok-build")->version);
  // The fake writes the debug file only on session/new, so a start that stopped after initialize
  // would leave nothing to witness.
  EXPECT_TRUE(ev->claude_cli_execution_witnessed);
  EXPECT_TRUE(ev->version_commands_verified && ev->grok_build_initialized && ev->copilot_cli_initialized &&
              ev->antigravity_cli_initialized && ev->package_registry_network_denied && ev->provider_network_denied);
  // The two ACP adapters and antigravity-cli give no skill listing. Claude's fake prints its
  // listing and then stays up for 60 s, so the names arrive long before it exits.
  EXPECT_THAT(ev->sandbox_skill_programs,
              ElementsAre("claude-code-cli", "codex-cli", "github-copilot-cli", "grok-build"));
  EXPECT_EQ(ev->effective_principal.kind, "posix");
}

TEST_F(ConformanceRunTest, FailsOnAnyRegistryRequestAndOnAHostName) {
  // Rewrites the scripts so that the Codex listing fetches one package from the registry before it
  // answers. The script swallows a fetch error and the listing itself stays correct, so the trap's
  // count of 1 is what fails the run.
  Install(true);
  auto counted = Run(RefusingAddress());
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().Text(), "managed ACP startup attempted 1 package-registry request(s)");

  // The fetching scripts are still installed, yet the error is about the address: a host name is
  // refused before the registry count is judged.
  auto named = Run("localhost:443");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Text(), "native conformance network probe requires an IP literal and port");
}

}  // namespace
}  // namespace kelvara::acpexec
