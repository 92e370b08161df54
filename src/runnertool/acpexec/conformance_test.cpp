/*
 * Checks the conformance helpers, from the environment lists handed to child processes up to the
 * refusals of a whole run. Most cases compare plain values or use files in a temporary folder,
 * while the egress and trap server cases start a real node process against a local server and are
 * skipped where node isn't found. The whole run is driven just as far as its errors: identity
 * first, then host, then the first program missing from an empty installer root. Error texts are
 * mostly compared word for word, so rewording a message means changing the case here too.
 */
#include "runnertool/acpexec/conformance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/build_target.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "platform/user_dirs.h"
#include "runnertool/acpexec/conformance_internal.h"

namespace kelvara::acpexec {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

platform::FileSystem& FS() { return platform::DefaultFileSystem(); }

// A failed lookup becomes an empty string, which the cases that need node take as the sign to skip
// instead of fail.
std::string Node() {
  auto node = platform::LookPath("node");
  return node ? *node : "";
}

TEST(ConformanceEnvironmentTest, HoldsOnlyTheConformanceEntries) {
  // With both trailing arguments empty the list ends at the registry entry and holds 15 entries.
  // ElementsAre compares order and length as well, so one extra variable reaching the child fails
  // here.
  const std::vector<std::string> plain = ManagedNativeConformanceEnvironment("/h", "/node/bin", "http://reg", "http://net", "", "");
  EXPECT_THAT(plain, ElementsAre("HOME=/h", "USERPROFILE=/h", "TMPDIR=/h", "TEMP=/h", "TMP=/h", "PATH=/node/bin",
                                 "HTTP_PROXY=http://net", "HTTPS_PROXY=http://net", "ALL_PROXY=http://net",
                                 "NO_PROXY=127.0.0.1,localhost", "http_proxy=http://net", "https_proxy=http://net",
                                 "all_proxy=http://net", "no_proxy=127.0.0.1,localhost",
                                 "NPM_CONFIG_REGISTRY=http://reg"));
  const std::vector<std::string> claude =
      ManagedNativeConformanceEnvironment("/h", "/n", "http://reg", "http://net", "/bin/kelvara", "/h/claude-debug");
  // Has to stop the test on a mismatch: the next check steps five back from the end, which is
  // valid only on a list that long. Here 15 shared entries plus 5 make 20.
  ASSERT_EQ(claude.size(), plain.size() + 5);
  EXPECT_THAT(std::vector<std::string>(claude.end() - 5, claude.end()),
              ElementsAre("CLAUDE_CODE_EXECUTABLE=/bin/kelvara", "ANTHROPIC_BASE_URL=http://net", "CLAUDE_DEBUG=1",
                          "CLAUDE_CODE_DEBUG_LOGS_DIR=/h/claude-debug", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"));

  const std::vector<std::string> grok = GrokBuildConformanceEnvironment({"A=1"}, "/run");
  // The one given entry stays in front and 22 are added after it. The checks by index below pin
  // positions too, so an entry inserted ahead of them shifts them and fails.
  ASSERT_EQ(grok.size(), 23u);
  EXPECT_EQ(grok[0], "A=1");
  EXPECT_EQ(grok[1], "GROK_HOME=/run/.grok");
  EXPECT_EQ(grok[9], "GROK_TELEMETRY_MIXPANEL_TOKEN=");
  EXPECT_EQ(grok.back(), "GROK_PROMPT_SUGGESTIONS=false");
}

// Home and temporary folder part ways here: both home variables keep the user's own path, while
// TMPDIR goes to the separate folder passed as the second argument.
TEST(ConformanceEnvironmentTest, SkillListingKeepsTheUsersHome) {
  const std::vector<std::string> env = SandboxSkillConformanceEnvironment("/home/u", "/tmp/l/home", "/n", "http://reg",
                                                                          "http://net");
  EXPECT_EQ(env[0], "HOME=/home/u");
  EXPECT_EQ(env[1], "USERPROFILE=/home/u");
  EXPECT_EQ(env[2], "TMPDIR=/tmp/l/home");
  EXPECT_EQ(env.back(), "ANTHROPIC_BASE_URL=http://net");
}

TEST(ConformanceVersionTest, NativeVersionLines) {
  struct Case {
    bool (*matches)(std::string_view, std::string_view);
    std::string output;
    bool want;
  };
  // Each tool prints its version in its own form. The grok line needs the bracketed part after the
  // version, and 1.2.30 must not pass as 1.2.3. The Copilot line needs its closing dot but may be
  // followed by more lines. For Antigravity the version has to be the whole output once
  // surrounding blanks are gone, so a second line of text or a leading v fails.
  const Case cases[] = {
      {GrokBuildVersionMatches, "grok 1.2.3 (abc)", true},
      {GrokBuildVersionMatches, "  grok 1.2.3 (abc)\n", true},
      {GrokBuildVersionMatches, "grok 1.2.30 (abc)", false},
      {GrokBuildVersionMatches, "grok 1.2.3", false},
      {CopilotCLIVersionMatches, "GitHub Copilot CLI 1.2.3.\nrun 'copilot update'", true},
      {CopilotCLIVersionMatches, "GitHub Copilot CLI 1.2.3", false},
      {CopilotCLIVersionMatches, "GitHub Copilot CLI 1.2.4.", false},
      {AntigravityCLIVersionMatches, "1.2.3\n", true},
      {AntigravityCLIVersionMatches, " 1.2.3 \n \n", true},
      {AntigravityCLIVersionMatches, "1.2.3\nupdate available", false},
      {AntigravityCLIVersionMatches, "v1.2.3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.matches(c.output, "1.2.3"), c.want) << c.output;
}

TEST(ConformanceOutputTest, RunsWithExactlyTheGivenEnvironment) {
  platform::TempFolder dir;
  // env prints the variables it was started with, so an output of just the one entry shows that
  // nothing was inherited from the test process. The missing newline at its end shows that the
  // output is trimmed.
  ConformanceOutput env = ManagedConformanceOutput(base::Context::Background(), "/usr/bin/env", {}, dir.path(),
                                                   {"ONLY=this"});
  ASSERT_TRUE(env.status) << env.status.error().Text();
  EXPECT_EQ(env.output, "ONLY=this");

  // One script covers three things at once: the working folder through pwd, a line on standard
  // error, and a nonzero exit.
  ConformanceOutput failed = ManagedConformanceOutput(base::Context::Background(), "/bin/sh",
                                                      {"-c", "pwd; echo noise >&2; exit 3"}, dir.path(), {"A=1"});
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().Text(), "exit status 3");
  // The child gets no PWD variable, so the shell prints the resolved folder. The expected path
  // must be resolved the same way, as a temporary folder can sit behind a symbolic link.
  EXPECT_EQ(failed.output, *FS().EvalSymlinks(dir.path())) << "output kept, standard error dropped";
}

TEST(ConformanceRunTest, RefusesAnIncompleteIdentityOrAnotherHost) {
  platform::TempFolder root;
  std::shared_ptr<agentprograms::Installer> installer =
      agentprograms::NewInstaller(root.path(), {"PATH=/nonexistent"}, logging::Logger());
  const std::string_view os = platform::kBuildOS;
  const std::string_view arch = platform::kBuildArch;
  const base::Context bg = base::Context::Background();
  auto run = [&](std::string_view host_os, std::string_view host_arch, std::string_view probe,
                 std::shared_ptr<agentprograms::Installer> in) {
    auto r = RunManagedRuntimeConformance(bg, "sha", "target", host_os, host_arch, probe, std::move(in));
    // Success comes back as an empty string, so a run that unexpectedly passes fails the text
    // comparison.
    return r ? std::string() : r.error().Text();
  };
  // A probe address of nothing but blanks counts as missing, just like the null installer in the
  // next check.
  EXPECT_EQ(run(os, arch, "  ", installer), "managed runtime conformance identity is incomplete");
  EXPECT_EQ(run(os, arch, "10.0.0.1:443", nullptr), "managed runtime conformance identity is incomplete");
  // The build's own words, exactly: npm's spelling of the same host is
  // another host.
  const std::pair<std::string_view, std::string_view> others[] = {
      {"Linux", arch}, {"win32", arch}, {os, "x64"}, {os, "AMD64"}};
  // Each pair changes one half and keeps the other right, so the operating system and the
  // architecture are each shown to be compared.
  for (const auto& [other_os, other_arch] : others) {
    EXPECT_EQ(run(other_os, other_arch, "10.0.0.1:443", installer),
              "managed runtime conformance host does not match this Runner")
        << other_os << "/" << other_arch;
  }
  // A host name passes the identity check; the empty root then fails on
  // the first pinned program.
  EXPECT_THAT(run(os, arch, "probe.example:443", installer),
              HasSubstr("the template did not install antigravity-cli from its pinned lockfile: "));
}

TEST(EgressProbeTest, AddressMustBeAnIPLiteralAndPort) {
  using conformance_internal::IPLiteralHostPort;
  // Blanks around the address are dropped, and the brackets of an IPv6 literal are not part of the
  // returned host.
  EXPECT_EQ(IPLiteralHostPort(" 10.0.0.1:443 "), std::make_pair(std::string("10.0.0.1"), std::string("443")));
  EXPECT_EQ(IPLiteralHostPort("[::1]:8443"), std::make_pair(std::string("::1"), std::string("8443")));
  // In turn: a host name, no port, an empty port, a named port, IPv6 without brackets, a port
  // above 65535, and brackets around something that isn't an IP address.
  for (const char* bad : {"example.com:443", "10.0.0.1", "10.0.0.1:", "10.0.0.1:http", "::1:443", "10.0.0.1:70000",
                          "[example]:1"}) {
    EXPECT_FALSE(IPLiteralHostPort(bad)) << bad;
  }
  // /bin/false could only report a failed child. Getting the address error instead shows that a
  // bad address is named as such and not mistaken for a failed probe.
  auto r = ProbeManagedDirectEgressDenied(base::Context::Background(), "/bin/false", "example.com:443");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "native conformance network probe requires an IP literal and port");
}

TEST(EgressProbeTest, RefusedConnectionProvesDenialAndSilenceIsAmbiguous) {
  const std::string node = Node();
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  // A port that was just closed refuses connections.
  std::string refused_url;
  {
    auto server = TrapServer::Start("gone");
    ASSERT_TRUE(server);
    // Copied out because the server ends with this block, and the probe below needs the port after
    // it has closed.
    refused_url = (*server)->URL();
  }
  // Dropping the scheme leaves host and port, the form the probe accepts.
  const std::string refused = refused_url.substr(std::string("http://").size());
  auto denied = ProbeManagedDirectEgressDenied(base::Context::Background(), node, refused);
  ASSERT_TRUE(denied) << denied.error().Text();
  EXPECT_TRUE(*denied);

  // A server that never answers the TLS hello.
  auto silent = TrapServer::Start("silent");
  ASSERT_TRUE(silent);
  // The connection opens but the handshake gets no proper answer, so there is neither a refusal
  // nor a working link. The probe must return an error here: true would count silence as denial,
  // and false would claim an egress that was not seen.
  auto hung = ProbeManagedDirectEgressDenied(base::Context::Background(), node,
                                             (*silent)->URL().substr(std::string("http://").size()));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Text(), "managed child direct-egress probe was ambiguous");

  // A child that can't be started proves nothing about the network, so this is an error as well.
  // The cause follows the colon and varies by system, hence the match on the fixed part alone.
  auto broken = ProbeManagedDirectEgressDenied(base::Context::Background(), "/nonexistent/node", refused);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Text(), HasSubstr("managed child direct-egress probe failed without denial evidence: "));
}

TEST(TrapServerTest, AnswersEveryRequestWith502AndCounts) {
  const std::string node = Node();
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  auto server = TrapServer::Start("package registry disabled during managed runtime conformance");
  ASSERT_TRUE(server);
  EXPECT_EQ((*server)->Requests(), 0u);
  platform::TempFolder dir;
  // Under -e there is no script file in the argument list, so process.argv[1] is the server's URL.
  // The awaits make the two requests run one after the other, which fixes the order of the output.
  const std::string script =
      "(async()=>{for(const p of ['/a','/b/c']){const r=await fetch(process.argv[1]+p);"
      "console.log(r.status, await r.text());}})()";
  ConformanceOutput out =
      ManagedConformanceOutput(base::Context::Background(), node, {"-e", script, (*server)->URL()}, dir.path(), {});
  ASSERT_TRUE(out.status) << out.status.error().Text();
  // The body ends in a newline and console.log adds another, which gives the blank line between
  // the answers. After the second answer both are trimmed.
  EXPECT_EQ(out.output,
            "502 package registry disabled during managed runtime conformance\n\n"
            "502 package registry disabled during managed runtime conformance");
  // One count per request, whatever its path. The two Close calls that follow check that closing
  // an already closed server does no harm.
  EXPECT_EQ((*server)->Requests(), 2u);
  (*server)->Close();
  (*server)->Close();
}

TEST(ConformancePrincipalTest, IsTheEffectiveUser) {
  auto p = ManagedRuntimePrincipal();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, "posix");
  // Must hold before the uid is dereferenced below.
  ASSERT_TRUE(p->uid);
  // Comparing the full text pins the key order and rules out further keys: uid 501 with gid 20 has
  // to give {"kind":"posix","uid":501,"gid":20}.
  EXPECT_EQ(*base::Encode(*p), R"({"kind":"posix","uid":)" + std::to_string(*p->uid) + R"(,"gid":)" +
                                   std::to_string(*p->gid) + "}");
}

TEST(ConformanceWitnessTest, OnlyANonEmptyRegularFile) {
  platform::TempFolder dir;
  const std::string full = dir.path() + "/full";
  ASSERT_TRUE(FS().WriteFile(full, "x", 0600));
  ASSERT_TRUE(FS().WriteFile(dir.path() + "/empty", "", 0600));
  // The link leads to the file that passes, so it can be turned down only for being a link. A
  // check that followed links would accept it.
  ASSERT_TRUE(FS().Symlink(full, dir.path() + "/link"));
  ASSERT_TRUE(FS().Mkdir(dir.path() + "/folder", 0700));
  // Opening a pipe for reading waits for a writer, so a check that opened the path to look for
  // content would hang here.
  ASSERT_TRUE(platform::MakeFifo(dir.path() + "/pipe"));
  EXPECT_TRUE(IsManagedConformanceWitness(full));
  for (const char* name : {"/empty", "/link", "/folder", "/pipe", "/missing"}) {
    EXPECT_FALSE(IsManagedConformanceWitness(dir.path() + name)) << name;
  }
}

TEST(AntigravityRefusalTest, FirstFailingCheckWins) {
  const acp::AgentInfo good{.name = "Antigravity ACP Server", .title = "", .version = "1.0.0"};
  acp::AgentCapabilities caps;
  caps.load_session = true;
  caps.mcp_capabilities = acp::MCPCapabilities{.http = true, .sse = false};
  // An empty result means no refusal. The blank title and the missing SSE support in this accepted
  // answer are therefore no grounds for one.
  EXPECT_FALSE(AntigravityCLIInitializeRefusal(good, caps, "1.0.0"));
  struct Case {
    std::optional<acp::AgentInfo> info;
    std::optional<acp::AgentCapabilities> caps;
    std::string want;
  };
  acp::AgentCapabilities no_load = caps;
  no_load.load_session = false;
  acp::AgentCapabilities no_http = caps;
  no_http.mcp_capabilities->http = false;
  acp::AgentCapabilities no_mcp = caps;
  no_mcp.mcp_capabilities.reset();
  acp::AgentInfo other = good;
  other.name = "antigravity";
  acp::AgentInfo old = good;
  old.version = "0.9.0";
  // The checks run in the order name, release, session/load, HTTP MCP. Rows with a wrong name or
  // an old release also lack capabilities, which would earn a refusal of their own, so the
  // expected text shows which check came first. Absent capabilities count the same as ones
  // switched off.
  const Case cases[] = {
      {std::nullopt, caps, R"(antigravity-cli initialize did not name itself "Antigravity ACP Server")"},
      {other, std::nullopt, R"(antigravity-cli initialize did not name itself "Antigravity ACP Server")"},
      {old, std::nullopt, "antigravity-cli initialize did not report its pinned release 1.0.0"},
      {good, std::nullopt, "antigravity-cli initialize did not offer session/load"},
      {good, no_load, "antigravity-cli initialize did not offer session/load"},
      {good, no_mcp, "antigravity-cli initialize did not offer HTTP MCP servers"},
      {good, no_http, "antigravity-cli initialize did not offer HTTP MCP servers"},
  };
  for (const Case& c : cases) {
    auto refused = AntigravityCLIInitializeRefusal(c.info, c.caps, "1.0.0");
    ASSERT_TRUE(refused) << c.want;
    EXPECT_EQ(refused->Text(), c.want);
  }
}

TEST(ConformanceLoginTest, LaysTheSignInOutInTheHome) {
  platform::TempFolder dir;
  platform::TempFolder skill;
  ConformanceRunner runner(agentprograms::NewInstaller(dir.path() + "/programs", {}, logging::Logger()),
                           {skill.path()});
  // Passes no resolved provider, so an unknown id has to be turned down without reading one.
  auto none = runner.ConformanceLoginEnvironment("no-such-provider", {}, dir.path() + "/h", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "managed_runtime_invalid: no-such-provider starts with no login");
  EXPECT_TRUE(base::Is(none.error(), ErrManagedRuntimeInvalid()));

  for (const char* provider : {"codex-acp", "claude-acp", "grok-build", "github-copilot-cli", "antigravity-cli"}) {
    const std::string home = dir.path() + "/" + provider + "/home";
    // Makes just the parent folder. The home itself is left to the call under test, so the mode
    // checked below is the one that call gave it.
    ASSERT_TRUE(FS().MkdirAll(dir.path() + "/" + provider, 0700));
    const std::vector<std::string> env = ManagedNativeConformanceEnvironment(home, "/n", "http://r", "http://p", "", "");
    acp::Provider resolved;
    resolved.managed_auth_provider_command = "/opt/kelvara/bin/kelvara runner grok-auth";
    resolved.managed_package_cache = dir.path() + "/package-cache";
    auto login = runner.ConformanceLoginEnvironment(provider, env, home, &resolved);
    ASSERT_TRUE(login) << provider << ": " << login.error().Text();
    auto info = FS().Stat(home);
    ASSERT_TRUE(info) << provider;
    EXPECT_TRUE(info->IsDir());
    EXPECT_EQ(info->Perm(), 0700u) << provider;
    std::vector<platform::DirEntry> entries;
    ASSERT_TRUE(FS().ReadDirInto(home, entries));
    for (const platform::DirEntry& e : entries) {
      // Looks at files directly in the home; folders are passed over and their contents are not
      // checked.
      if (e.type != platform::FileType::kRegular) continue;
      // Sign-in files must be readable and writable by their owner alone.
      EXPECT_EQ(FS().Stat(home + "/" + e.name)->Perm(), 0600u) << provider << " " << e.name;
    }
    EXPECT_FALSE(login->env.empty()) << provider;
  }
}

}  // namespace
}  // namespace kelvara::acpexec
