/*
 * Checks the catalogue built from the embedded files against literal names, versions and paths,
 * then the platform selection and provider look-ups that rest on it. Programs are mostly fetched
 * by name with Find, and their digests are recomputed from the embedded text instead of being
 * written out. Moving a pin therefore means changing the matching versions and package folders
 * here, including the "name version" strings of the provider table. The test of npm's list rules
 * needs no catalogue and calls Admits and Platform directly.
 */
#include "agentprograms/program_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "agentprograms/program_files.h"
#include "base/json_digest.h"

namespace kelvara::agentprograms {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Names(const std::vector<Program>& programs) {
  std::vector<std::string> out;
  for (const Program& p : programs) out.push_back(p.name);
  return out;
}

TEST(Catalog, SevenProgramsByName) {
  // ElementsAre compares position by position, so this fixes the sort order as well as the set of
  // names.
  EXPECT_THAT(Names(Catalog()),
              ElementsAre("antigravity-cli", "claude-agent-acp", "claude-code-cli", "codex-acp",
                          "codex-cli", "github-copilot-cli", "grok-build"));
}

TEST(Catalog, EmbeddedTreeHoldsEachProgramsFiles) {
  std::vector<std::string> paths;
  for (const EmbeddedFile& f : EmbeddedProgramFiles()) {
    paths.emplace_back(f.path);
    EXPECT_FALSE(f.data.empty()) << f.path;
  }
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(paths.size(), 13u);  // six npm programs with two files, one release manifest
  EXPECT_EQ(paths.front(), "antigravity-cli/release.json");
  // PackageJSON returns a reference into the temporary that Find yields; it stays valid because
  // the comparison ends within the same full expression.
  EXPECT_EQ(Find("claude-code-cli")->PackageJSON(),
            std::string(std::find_if(EmbeddedProgramFiles().begin(), EmbeddedProgramFiles().end(),
                                     [](const EmbeddedFile& f) {
                                       return f.path == "claude-code-cli/package.json";
                                     })
                            ->data));
}

TEST(Catalog, PinnedRecords) {
  auto codex = Find("codex-cli");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->package, "@openai/codex");
  EXPECT_EQ(codex->version, "0.174.0");
  EXPECT_EQ(codex->entrypoint, "node_modules/@openai/codex/bin/codex.js");
  // The digest covers the lockfile text, and the folder name carries its first 12 digits, so a
  // changed lockfile gets a new folder even when the version stays the same.
  EXPECT_EQ(codex->lockfile_sha256, base::Sha256Hex(codex->Lockfile()));
  EXPECT_EQ(codex->Folder(), "0.174.0-" + codex->lockfile_sha256.substr(0, 12));
  EXPECT_TRUE(codex->definition.login);

  auto grok = Find("grok-build");
  ASSERT_TRUE(grok);
  EXPECT_THAT(grok->args, ElementsAre("agent", "--always-approve", "--no-leader", "stdio"));
  EXPECT_TRUE(grok->native);
  ASSERT_TRUE(grok->definition.platform_binary);
  // The digest map may leave out a platform: this program pins no binary for win32-x64.
  EXPECT_FALSE(grok->definition.platform_binary->sha256.contains("win32-x64"));
  EXPECT_TRUE(grok->definition.platform_binary->sha256.contains("linux-arm64"));

  auto agy = Find("antigravity-cli");
  ASSERT_TRUE(agy);
  EXPECT_EQ(agy->package, "");
  EXPECT_EQ(agy->version, "1.5.14");
  EXPECT_EQ(agy->entrypoint, "bin/agy");
  // The archive's member and the installed file have different names: InstallRelease looks for
  // "antigravity" in the archive and writes it to bin/agy.
  EXPECT_EQ(agy->release_binary, "antigravity");
  // For a release program lockfile_sha256 is the digest of release.json, since there is no
  // lockfile.
  EXPECT_EQ(agy->lockfile_sha256, base::Sha256Hex(agy->release_manifest));
  EXPECT_EQ(agy->PackageJSON(), "");
  EXPECT_EQ(agy->release_assets.size(), 6u);
  EXPECT_FALSE(agy->ReleaseAssetFor(Platform{.os = "win32", .arch = "x64"}));
  // musl is part of the platform key, so this needs an asset of its own under linux-arm64-musl.
  EXPECT_TRUE(agy->ReleaseAssetFor(Platform{.os = "linux", .arch = "arm64", .musl = true}));

  for (const char* adapter : {"claude-agent-acp", "codex-acp"}) {
    auto p = Find(adapter);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->omit_optional);
    EXPECT_FALSE(p->definition.login) << adapter;
  }
}

TEST(OptionalPackages, PerPlatform) {
  const Platform win{.os = "win32", .arch = "x64"};
  EXPECT_THAT(Find("codex-cli")->OptionalPackages(win),
              ElementsAre(OptionalPackage{"node_modules/@openai/codex-win32-x64", "0.174.0"}));
  // glibc and musl packages share the same os and cpu, so the libc list is what leaves a single
  // match here.
  const Platform musl_arm{.os = "linux", .arch = "arm64", .musl = true};
  EXPECT_THAT(
      Find("github-copilot-cli")->OptionalPackages(musl_arm),
      ElementsAre(OptionalPackage{"node_modules/@github/copilot-linuxmusl-arm64", "1.0.114"}));
  EXPECT_THAT(
      Find("claude-code-cli")->OptionalPackages(Platform{.os = "linux", .arch = "x64"}),
      ElementsAre(OptionalPackage{"node_modules/@anthropic-ai/claude-code-linux-x64", "2.1.330"}));
  // The adapter's lockfile does list optional packages, as the second check shows, so the empty
  // result comes from omit_optional and not from a lack of entries.
  for (const Platform& p : {win, musl_arm, Platform{.os = "darwin", .arch = "arm64"}}) {
    EXPECT_TRUE(Find("claude-agent-acp")->OptionalPackages(p).empty());
    EXPECT_FALSE(Find("claude-agent-acp")->optional.empty());
  }
}

TEST(Platform, AdmitsAsNpmDoes) {
  struct Case {
    std::vector<std::string> list;
    const char* value;
    bool want;
  };
  // An exclusion beats a plain entry for the same value, as in {"linux", "!linux"}. In the last
  // row linux is not excluded, but the plain "darwin" turns the list into an allow-list that lacks
  // it.
  const Case cases[] = {
      {{}, "linux", true},
      {{"linux"}, "linux", true},
      {{"linux"}, "darwin", false},
      {{"!win32"}, "linux", true},
      {{"!win32"}, "win32", false},
      {{"linux", "!linux"}, "linux", false},
      {{"!win32", "darwin"}, "linux", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Admits(c.list, c.value), c.want) << c.value;
  EXPECT_EQ((Platform{.os = "linux", .arch = "x64", .musl = true}).Key(), "linux-x64-musl");
  // libc matters only on Linux.
  EXPECT_TRUE((Platform{.os = "darwin", .arch = "x64"}).Installs({"darwin"}, {"x64"}, {"glibc"}));
  EXPECT_FALSE((Platform{.os = "linux", .arch = "x64", .musl = true})
                   .Installs({"linux"}, {"x64"}, {"glibc"}));
}

// A row fills either agent or both adapter and cli, matching the two ways a provider's runtime can
// name its programs.
struct ProviderCase {
  const char* provider;
  const char* agent;    // ProviderAgent, "" for none
  const char* adapter;  // ProviderPrograms, "" for none
  const char* cli;
  const char* display;
  std::vector<std::string> programs;
};

TEST(Providers, LookUpsOfEveryDeclaredProvider) {
  // " claude-code " is an alias with white space around it and must give the same result as
  // claude-acp.
  const ProviderCase cases[] = {
      {"antigravity-cli",
       "antigravity-cli",
       "",
       "",
       "Google Antigravity",
       {"antigravity-cli 1.5.14"}},
      {"claude-acp",
       "",
       "claude-agent-acp",
       "claude-code-cli",
       "Claude Code",
       {"claude-agent-acp 0.109.1", "claude-code-cli 2.1.330"}},
      {" claude-code ",
       "",
       "claude-agent-acp",
       "claude-code-cli",
       "Claude Code",
       {"claude-agent-acp 0.109.1", "claude-code-cli 2.1.330"}},
      {"codex", "", "codex-acp", "codex-cli", "Codex", {"codex-acp 2.13.0", "codex-cli 0.174.0"}},
      {"copilot", "github-copilot-cli", "", "", "Copilot CLI", {"github-copilot-cli 1.0.114"}},
      {"grok-build", "grok-build", "", "", "Grok Build", {"grok-build 1.0.92"}},
  };
  for (const ProviderCase& c : cases) {
    SCOPED_TRACE(c.provider);
    auto agent = ProviderAgent(c.provider);
    // A missing program becomes "", so absence is compared like any other expected value.
    EXPECT_EQ(agent ? agent->name : "", c.agent);
    auto programs = ProviderPrograms(c.provider);
    EXPECT_EQ(programs ? programs->adapter.name : "", c.adapter);
    EXPECT_EQ(programs ? programs->cli.name : "", c.cli);
    auto description = ProviderDescription(c.provider);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->display_name, c.display);
    EXPECT_EQ(description->programs, c.programs);
  }
  // codex-cli is a pinned program but not a provider ID or alias, so the provider look-up finds
  // nothing.
  EXPECT_FALSE(ProviderDescription("codex-cli"));
  EXPECT_FALSE(ProviderAgent("nobody"));
}

TEST(NodeRelease, PinnedAssets) {
  const NodeRelease& node = PinnedNodeRelease();
  EXPECT_EQ(node.version, "24.18.0");
  EXPECT_EQ(node.assets.size(), 6u);
  EXPECT_FALSE(node.assets.contains("linux-x64-musl"));
  const NodeAsset& linux = node.assets.at("linux-x64");
  EXPECT_TRUE(linux.url.ends_with("/dist/v24.18.0/node-v24.18.0-linux-x64.tar.gz")) << linux.url;
  EXPECT_EQ(linux.member, "node-v24.18.0-linux-x64/bin/node");
  // The key keeps npm's "win32", while Node's archive names say "win" and hold node.exe in the top
  // folder instead of bin.
  EXPECT_EQ(node.assets.at("win32-arm64").member, "node-v24.18.0-win-arm64/node.exe");
  // A SHA-256 digest is 32 bytes, hence 64 hex digits; only the length is checked here.
  for (const auto& [key, asset] : node.assets) EXPECT_EQ(asset.sha256.size(), 64u) << key;
}

}  // namespace
}  // namespace kelvara::agentprograms
