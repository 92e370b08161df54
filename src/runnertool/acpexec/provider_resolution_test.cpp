/*
 * Checks provider resolution and failure reporting with a fake installer, a fixed Runner path and
 * a fake program lookup, so no test installs or starts anything. Fixture wires the fakes into a
 * ProviderResolver, and tests call Resolve and then inspect the provider, the error text and the
 * recorded Ensure calls. The program catalogue is the real one, so provider and program names must
 * match its pinned entries. Some tests replace fields of the resolver halfway through, so the
 * order of their steps matters.
 */
#include "runnertool/acpexec/provider_resolution.h"

#include <gtest/gtest.h>

#include <map>

#include "agentprograms/installer.h"
#include "platform/user_dirs.h"

namespace kelvara::acpexec {
namespace {

// Installs nothing: answers installations below /programs and fails the
// names it is told to.
class FakeInstalls final : public ProgramInstalls {
 public:
  std::string Root() const override { return "/programs"; }
  base::Result<agentprograms::Installation> Ensure(const base::Context&, std::string_view name) override {
    // Recorded before the failure check, so a program whose install fails still appears in the
    // list.
    ensured.emplace_back(name);
    if (auto it = failures.find(std::string(name)); it != failures.end()) return base::Unexpected(it->second);
    // Uses the real catalogue, so a misspelt or unpinned name fails here instead of yielding an
    // invented installation.
    auto program = agentprograms::Find(name);
    if (!program) return base::Unexpected("agent program " + std::string(name) + " is not pinned");
    return agentprograms::Installation{*program, "/programs/" + program->name + "/" + program->Folder()};
  }
  base::Result<agentprograms::ProgramLaunch> Launch(const agentprograms::Installation& in) const override {
    // The entrypoint comes from the installation passed in, while the fixed "/node" lets tests
    // tell an installed launch from a program found on the machine.
    return agentprograms::ProgramLaunch{"/node", {in.Entrypoint(), "--acp"}};
  }
  // Program names in the order of the Ensure calls. Since it grows over the life of a fixture,
  // later checks in a test also see earlier calls.
  std::vector<std::string> ensured;
  // Keyed by program name, not provider name: "claude-code-cli" fails the CLI of provider
  // "claude-acp".
  std::map<std::string, base::Error> failures;
};

// Leaves the command empty, because a record must carry exactly one launch variant to pass
// validation.
runnerproto::ACPProviderSpec Managed(std::string name) {
  runnerproto::ACPProviderSpec spec;
  spec.name = std::move(name);
  spec.display_name = "Display";
  spec.managed_runtime = runnerproto::ManagedACPProviderSpec{};
  return spec;
}

// The counterpart of Managed: a command and no `managed_runtime`. Each field has its own value, so
// a test can see that it was carried over.
runnerproto::ACPProviderSpec Command(std::string name) {
  runnerproto::ACPProviderSpec spec;
  spec.name = std::move(name);
  spec.command = "/bin/agent";
  spec.args = {"--stdio"};
  spec.env_vars = {"A=1"};
  spec.channel = "binary";
  spec.source = "custom";
  return spec;
}

struct Fixture {
  // Declared before the resolver, whose initializer reads it. Both share the object, so tests can
  // set failures and read calls after the resolver is built.
  std::shared_ptr<FakeInstalls> installs = std::make_shared<FakeInstalls>();
  ProviderResolver resolver{installs, std::nullopt,
                            [] { return base::Result<std::string>("/opt/it's/kelvara"); }};
  base::Result<std::optional<acp::Provider>> Resolve(std::string_view provider,
                                                     std::optional<runnerproto::ACPProviderSpec> spec) {
    return resolver.ResolveProviderOverrideForStart(base::Context::Background(), provider, spec);
  }
};

TEST(ProviderResolutionTest, RefusalsWrapTheSentinelWithTheirDetail) {
  Fixture f;
  // Carries both a managed runtime and a command, which validation refuses.
  auto both = Managed("codex-acp");
  both.command = "/bin/x";
  const struct {
    std::string provider;
    std::optional<runnerproto::ACPProviderSpec> spec;
    std::string text;
    // Tells a refusal made by resolution from one made by the record's validation; their texts
    // share a prefix, so text alone cannot separate them.
    bool sentinel;
  } cases[] = {
      {"codex-acp", Managed("codex"), "managed_runtime_invalid: provider spec does not match requested provider", true},
      {"claude-acp", Command("claude-acp"),
       "managed_runtime_invalid: managed provider \"claude-acp\" cannot use command launch authority", true},
      {"claude-code", Command("claude-code"),
       "managed_runtime_invalid: managed provider \"claude-code\" cannot use command launch authority", true},
      {"grok-build", std::nullopt,
       "managed_runtime_invalid: managed provider \"grok-build\" requires an installed-provider reference", true},
      {"my-agent", Managed("my-agent"), "managed_runtime_invalid: provider \"my-agent\" has no pinned programs", true},
      // The provider record's own validation passes unchanged, without the sentinel.
      {"codex-acp", both, "managed_runtime_invalid: ACP provider must carry exactly one launch variant", false},
  };
  for (const auto& c : cases) {
    auto got = f.Resolve(c.provider, c.spec);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_EQ(base::Is(got.error(), ErrManagedRuntimeInvalid()), c.sentinel) << c.text;
  }
  // Every refusal above has to come before the first install, so that a bad record costs no
  // download or disk space.
  EXPECT_TRUE(f.installs->ensured.empty());

  // A default resolver has a null installer. The refusal comes before the Runner's executable is
  // asked for, so the real default function is not called.
  ProviderResolver bare;
  auto no_installer = bare.ResolveProviderOverrideForStart(base::Context::Background(), "codex-acp",
                                                           Managed("codex-acp"));
  ASSERT_FALSE(no_installer);
  EXPECT_EQ(no_installer.error().Text(),
            "managed_runtime_invalid: managed provider \"codex-acp\" requires the Runner's program installer");
}

TEST(ProviderResolutionTest, CommandAndAbsentSpecificationsOfUnknownProviders) {
  Fixture f;
  auto none = f.Resolve("my-agent", std::nullopt);
  ASSERT_TRUE(none) << none.error().Text();
  // Success without a provider: the outer result holds a value and the inner optional is empty.
  EXPECT_FALSE(none->has_value());

  // The blanks around the requested name are trimmed before it is compared with the record.
  auto custom = f.Resolve(" my-agent ", Command("my-agent"));
  ASSERT_TRUE(custom) << custom.error().Text();
  ASSERT_TRUE(custom->has_value());
  const acp::Provider& p = **custom;
  EXPECT_TRUE(p.is_custom);
  EXPECT_EQ(p.command, "/bin/agent");
  EXPECT_EQ(p.args, (std::vector<std::string>{"--stdio"}));
  EXPECT_EQ(p.env_vars, (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(p.channel, "binary");
  EXPECT_EQ(p.source, "custom");
  EXPECT_FALSE(p.managed_runtime.has_value());
}

TEST(ProviderResolutionTest, AdapterWithItsCLIRunsThroughTheRunnersExecutable) {
  Fixture f;
  // The trailing blank sits in the record's name here, which shows that both sides are trimmed for
  // the comparison.
  auto got = f.Resolve("codex-acp", Managed("codex-acp "));
  ASSERT_TRUE(got) << got.error().Text();
  const acp::Provider& p = **got;
  EXPECT_EQ(p.name, "codex-acp ");  // untrimmed, as the dispatch names it
  // Both programs are installed, adapter first, although only the adapter's launch is used.
  EXPECT_EQ(f.installs->ensured, (std::vector<std::string>{"codex-acp", "codex-cli"}));
  EXPECT_EQ(p.command, "/node");
  EXPECT_EQ(p.channel, "binary");
  EXPECT_EQ(p.source, "kelvara");
  EXPECT_FALSE(p.is_custom);
  ASSERT_TRUE(p.managed_runtime.has_value());
  EXPECT_EQ(p.managed_runtime->adapter_component, "codex-acp");
  EXPECT_EQ(p.managed_runtime->cli_component, "codex-cli");
  EXPECT_EQ(p.managed_runtime->agent_component, "");
  // The Runner's path as it is, without shell quoting, since this field holds a path and not a
  // command line.
  EXPECT_EQ(p.managed_cli_executable, "/opt/it's/kelvara");
  EXPECT_EQ(p.managed_programs_root, "/programs");
  EXPECT_EQ(p.managed_auth_provider_command, "");
}

TEST(ProviderResolutionTest, NativeAgentsCarryTheirCacheOrAuthCommand) {
  Fixture f;
  auto copilot = f.Resolve("github-copilot-cli", Managed("github-copilot-cli"));
  ASSERT_TRUE(copilot) << copilot.error().Text();
  // Only the ending is compared, so the test does not depend on the version folder of the pinned
  // program.
  EXPECT_TRUE((*copilot)->managed_package_cache.ends_with("/package-cache"));
  EXPECT_EQ((*copilot)->managed_cli_executable, "");
  EXPECT_EQ((*copilot)->managed_runtime->agent_component, "github-copilot-cli");

  auto grok = f.Resolve("grok-build", Managed("grok-build"));
  ASSERT_TRUE(grok) << grok.error().Text();
  // The quote in /opt/it's/kelvara is closed, escaped and reopened, while the two arguments follow
  // unquoted.
  EXPECT_EQ((*grok)->managed_auth_provider_command, R"('/opt/it'\''s/kelvara' runner grok-auth-placeholder)");
  EXPECT_EQ((*grok)->managed_package_cache, "");

  // From here on the Runner's path cannot be resolved. The program still installs, and the start
  // then fails with the cause's text after the refusal's own words.
  f.resolver.runner_executable = [] { return base::Result<std::string>(base::Unexpected("readlink failed")); };
  auto lost = f.Resolve("grok-build", Managed("grok-build"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Text(), "managed_runtime_invalid: resolve the Runner executable: readlink failed");
}

TEST(ProviderResolutionTest, FailedLifecycleByKindOfFailure) {
  Fixture f;
  const base::Error install = agentprograms::NewInstallError(
      agentprograms::kStorageFull, "claude-code-cli", "Claude Code could not be installed: the disk is full",
      base::Error("write: no space left on device"));
  // The CLI is the second program installed, so the adapter's Ensure succeeds before this failure
  // appears.
  f.installs->failures.emplace("claude-code-cli", install);
  auto got = f.Resolve("claude-acp", Managed("claude-acp"));
  ASSERT_FALSE(got);
  EXPECT_EQ(f.installs->ensured, (std::vector<std::string>{"claude-agent-acp", "claude-code-cli"}));
  // Compares the error itself and not just its text: resolution must pass installer errors on
  // unwrapped.
  EXPECT_TRUE(got.error().SameAs(install));

  runnerproto::TurnLifecycle lc = ProviderStartFailedLifecycle("t1", got.error());
  EXPECT_EQ(lc.turn_id, "t1");
  EXPECT_EQ(lc.status, "failed");
  EXPECT_EQ(lc.error, install.Text());
  ASSERT_TRUE(lc.wire_error.has_value());
  // The code of the install error becomes both the name and the issue kind.
  EXPECT_EQ(lc.wire_error->normalized.name, "runtime_software_storage_full");
  EXPECT_EQ(lc.wire_error->normalized.issue_kind, "runtime_software_storage_full");
  EXPECT_EQ(lc.wire_error->normalized.stage, "provider_install");
  EXPECT_EQ(lc.wire_error->normalized.display_summary, "Agent install failed");
  EXPECT_EQ(lc.wire_error->recovery.kind, "none");
  EXPECT_TRUE(lc.wire_error->recovery.user_actionable);

  runnerproto::TurnLifecycle local =
      ProviderStartFailedLifecycle("t2", base::Wrap(MakeLocalAgentError("Codex is gone."), "start"));
  EXPECT_EQ(local.error, "Codex is gone.");
  ASSERT_TRUE(local.wire_error.has_value());
  EXPECT_EQ(local.wire_error->message, "Codex is gone.");
  EXPECT_EQ(local.wire_error->normalized.name, "device_agent_unavailable");
  EXPECT_EQ(local.wire_error->normalized.stage, "provider_start");
  EXPECT_EQ(local.wire_error->normalized.display_summary, "Agent unavailable on this machine");

  runnerproto::TurnLifecycle other = ProviderStartFailedLifecycle("t3", base::Error("boom"));
  EXPECT_EQ(other.error, "acpexec: resolve provider runtime: boom");
  // An unknown kind of failure gives only the plain text, with no structured error for the client.
  EXPECT_FALSE(other.wire_error.has_value());
}

TEST(ProviderResolutionTest, DeviceRunnerUsesTheInstalledAgentWhateverTheSpecification) {
  Fixture f;
  // Stands in for the program lookup with three outcomes: a missing program, another kind of
  // error, and a path below /usr/bin for any other name.
  f.resolver.local_agents = LocalAgents{[](std::string_view name) -> base::Result<std::string> {
    if (name == "copilot") {
      // Has the not-found error as a cause, which is what base::Is looks for; the text itself
      // plays no part in the choice.
      return base::Unexpected(base::Error::Wrapped("exec: \"copilot\": executable file not found in $PATH",
                                                   {platform::ErrExecNotFound()}));
    }
    if (name == "agy") return base::Unexpected("permission check failed");
    return "/usr/bin/" + std::string(name);
  }};

  auto grok = f.Resolve("grok-build", Managed("grok-build"));
  ASSERT_TRUE(grok) << grok.error().Text();
  // The record is managed, yet the user's program is launched, and the display name is "Grok
  // Build" instead of the record's "Display".
  EXPECT_EQ((*grok)->command, "/usr/bin/grok");
  EXPECT_EQ((*grok)->args, (std::vector<std::string>{"agent", "--no-leader", "stdio"}));
  EXPECT_EQ((*grok)->display_name, "Grok Build");
  EXPECT_FALSE((*grok)->managed_runtime.has_value());
  EXPECT_TRUE(f.installs->ensured.empty());

  auto claude = f.Resolve("claude-acp", std::nullopt);
  ASSERT_TRUE(claude) << claude.error().Text();
  // Only the adapter is installed. A managed start would also install the CLI, but here the user's
  // own program takes that role.
  EXPECT_EQ(f.installs->ensured, (std::vector<std::string>{"claude-agent-acp"}));
  EXPECT_EQ((*claude)->command, "/node");
  EXPECT_EQ((*claude)->env_vars, (std::vector<std::string>{"CLAUDE_CODE_EXECUTABLE=/usr/bin/claude"}));

  const struct {
    std::string provider;
    std::optional<runnerproto::ACPProviderSpec> spec;
    std::string text;
    bool local;
  } failures[] = {
      {"claude-code", std::nullopt,
       "A chat on your machine runs Claude Code, Codex, Grok Build, Copilot CLI or Google Antigravity "
       "installed there; claude-code does not run there.",
       true},
      {"github-copilot-cli", std::nullopt,
       "Copilot CLI is not installed on this machine. Install it, sign in with copilot, then send again.", true},
      {"antigravity-cli", std::nullopt, "permission check failed", false},
      {"codex-acp", Command("codex"), "managed_runtime_invalid: provider spec does not match requested provider",
       false},
  };
  for (const auto& c : failures) {
    auto got = f.Resolve(c.provider, c.spec);
    ASSERT_FALSE(got) << c.provider;
    EXPECT_EQ(got.error().Text(), c.text);
    // Whether the failure is a local agent error decides which lifecycle the user sees, so it is
    // checked along with the text.
    EXPECT_EQ(FindLocalAgentError(got.error()) != nullptr, c.local) << c.provider;
  }

  // The installer is removed last because the steps above need it. The lookup still succeeds, so
  // the refusal comes from the adapter step.
  f.resolver.programs = nullptr;
  auto codex = f.Resolve("codex-acp", std::nullopt);
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().Text(), "managed_runtime_invalid: Codex's adapter requires the Runner's program installer");
}

TEST(ProviderResolutionTest, ShellCommandQuotesOnlyTheProgram) {
  // The blank in the path is covered by the quotes, and the arguments are appended without any.
  EXPECT_EQ(ShellCommand("/a b/x", {"runner", "--flag=1"}), "'/a b/x' runner --flag=1");
  // With no arguments the result ends at the closing quote, without a trailing blank.
  EXPECT_EQ(ShellCommand("it's", {}), R"('it'\''s')");
}

}  // namespace
}  // namespace kelvara::acpexec
