/*
 * Runs the launch code against real temporary folders and plain in-memory values, and compares
 * exact results and error texts. The channel tests go through Machine, which writes small scripts,
 * builds an environment that points at them and chains BuildACPAgent, EnsureProvisioned and
 * BuildLaunchPlan. The environment, identity and reuse tests need no folders; the reuse table puts
 * an identity hash into the live process and lets the request's provider be hashed against it.
 * Make supplies the provider that tests copy and alter. The catalog test follows one Catalog from
 * empty to shut down, so its steps depend on their order.
 */
#include "providers/acp/provider_launch.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/test_util.h"
#include "providers/acp/command_environment.h"

namespace kelvara::acp {
namespace {

platform::FileSystem& fs = platform::DefaultFileSystem();

// A folder of programs to search and a cache home for install metadata.
struct Machine {
  // Programs named here land in b, the one folder on PATH. Program called directly writes beside
  // b, so such a file exists but a PATH search cannot find it. The checks are EXPECT because a
  // gtest ASSERT returns from its function, which a constructor does not allow.
  explicit Machine(std::vector<std::string> programs) {
    EXPECT_TRUE(fs.Mkdir(bin.path() + "/b", 0755));
    for (const std::string& p : programs) Program("b/" + p);
    env = std::make_unique<platform::Environment>(std::vector<std::string>{
        "PATH=" + bin.path() + "/b", "HOME=" + bin.path(), "XDG_CACHE_HOME=" + bin.path() + "/cache"});
  }
  std::string Program(const std::string& name, uint32_t mode = 0755) {
    std::string path = bin / name;
    EXPECT_TRUE(fs.WriteFile(path, "#!/bin/sh\n", mode));
    // The mode is set again after the write because a umask can strip bits from the mode given at
    // creation.
    EXPECT_TRUE(fs.Chmod(path, mode));
    return path;
  }
  // ASSERT needs a void function, and a failure leaves Install alone; the calling test carries on.
  void Install(const std::string& provider, const std::string& json) {
    std::string dir = bin.path() + "/cache/kelvara/acp/installs";
    ASSERT_TRUE(fs.MkdirAll(dir, 0755));
    ASSERT_TRUE(fs.WriteFile(dir + "/" + provider + ".json", json, 0644));
  }
  // The first failing stage supplies the error, so a table row can expect text from resolving,
  // provisioning or planning. The agent is built over *env and is gone before Plan returns, which
  // keeps it within the environment's lifetime.
  base::Result<LaunchPlan> Plan(const Provider& p) {
    KV_ASSIGN_OR_RETURN(auto agent, BuildACPAgent(p, {}, *env));
    KV_RETURN_IF_ERROR(agent->EnsureProvisioned());
    return agent->BuildLaunchPlan();
  }
  platform::TempFolder bin;
  std::unique_ptr<platform::Environment> env;
};

// The argument --acp is a marker: a plan that still carries it took its arguments from the
// provider rather than from a registry artifact.
Provider Make(std::string name, std::string command, std::string channel = "") {
  Provider p;
  p.name = std::move(name);
  p.command = std::move(command);
  p.channel = std::move(channel);
  p.args = std::vector<std::string>{"--acp"};
  p.env_vars = std::vector<std::string>{"A=1", "CLAUDECODE=1"};
  return p;
}

// The two machines differ in npx alone, and neither has uvx. On bare, command npx gives one error
// under "auto" and another when the channel is named outright. Naming npx for my-agent on with_npx
// resolves, since npx is there, and then fails while the plan is built because the command is not
// npx.
TEST(LaunchChannels, ChannelTable) {
  Machine with_npx({"npx", "my-agent"});
  Machine bare({"my-agent"});
  struct Case {
    Machine* machine;
    std::string command, channel;
    std::string want;  // the plan's command, or the error text
  };
  const Case cases[] = {
      // "auto" follows the command, so a custom agent is not sent to npx.
      {&with_npx, "my-agent", "", "my-agent"},
      {&with_npx, "npx", "", "npx"},
      {&with_npx, "npx", "auto", "npx"},
      {&bare, "my-agent", "", "my-agent"},
      {&bare, "npx", "",
       "resolve channel for p: no available runtime channel found"},
      {&bare, "uvx", "auto",
       "resolve channel for p: no available runtime channel found"},
      {&bare, "my-agent", "binary", "my-agent"},
      {&bare, "npx", "npx", "resolve channel for p: runtime channel \"npx\" is not available"},
      {&bare, "x", "pip", "resolve channel for p: unknown runtime channel: \"pip\""},
      {&with_npx, "my-agent", "npx",
       "build launch plan for p via npx: npx driver requires command \"npx\", got \"my-agent\""},
      {&bare, "missing-agent", "",
       "binary not found on PATH or in install cache: missing-agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " / " + c.channel);
    auto plan = c.machine->Plan(Make("p", c.command, c.channel));
    // The want column serves both outcomes without a flag: a plan where an error was expected
    // fails here, as its command cannot equal the error text.
    if (plan) {
      EXPECT_EQ(plan->command, c.want);
      EXPECT_EQ(plan->args, std::vector<std::string>{"--acp"});
    } else {
      EXPECT_EQ(plan.error().Text(), c.want);
    }
  }
  auto missing = bare.Plan(Make("p", "missing-agent"));
  ASSERT_FALSE(missing);
  // Callers can recognise this failure by its typed detail, so the type must survive along with
  // the text.
  EXPECT_NE(base::As<BinaryNotFoundError>(missing.error()), nullptr);
}

TEST(LaunchChannels, ManagedProviders) {
  Machine m({});
  // The file starts as 0644, without execute bits. Widening by 0755 gives 0755, so masking with
  // 0111 below yields all three bits.
  std::string exe = m.Program("managed-exe", 0644);
  Provider p = Make("claude-acp", exe, "binary");
  p.managed_runtime = ManagedRuntimeProvider{"adapter", "cli", ""};
  auto plan = m.Plan(p);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->command, exe);
  // Verification made the file executable.
  EXPECT_EQ(fs.Stat(exe)->Perm() & 0111, 0111u);

  Provider relative = p;
  relative.command = "managed-exe";
  // The two methods are called directly because Plan would stop at the first error. Both must
  // refuse a relative command on their own, and the planning error adds its own prefix to the same
  // cause.
  auto agent = BuildACPAgent(relative, {}, *m.env);
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->EnsureProvisioned().error().Text(),
            "managed_runtime_invalid: measured provider command must be absolute");
  EXPECT_EQ((*agent)->BuildLaunchPlan().error().Text(),
            "build launch plan for claude-acp via binary: managed_runtime_invalid: measured "
            "provider command must be absolute");

  // The folder's path is absolute, so it passes the check above and reaches the one that refuses
  // directories.
  Provider folder = p;
  folder.command = m.bin.path();
  auto f = BuildACPAgent(folder, {}, *m.env);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->EnsureProvisioned().error().Text(),
            "managed_runtime_invalid: measured provider command is unavailable: " +
                m.bin.path() + " is a directory, not an executable");
}

// reg-agent is on PATH and installed-agent is not, so the planned command shows which source won.
// The arguments come from the artifact for this platform in either case.
TEST(LaunchChannels, RegistryProviderUsesInstalledPath) {
  Machine m({"reg-agent"});
  std::string installed = m.Program("installed-agent");
  Provider p = Make("reg", "reg-agent");
  p.distribution[std::string(PlatformKey())] = RegistryArtifact{"u", "", "", {"--stdio"}};

  struct Case {
    std::string metadata;  // empty: no file
    std::string want_command;
  };
  // Rows three and four name the same working file and differ in version alone: "unknown" counts
  // as not installed. A relative path or a vanished file also falls back to the command on PATH.
  const Case cases[] = {
      {"", "reg-agent"},
      {"not json", "reg-agent"},
      {R"({"version":"unknown","executable_path":")" + installed + R"("})", "reg-agent"},
      {R"({"version":"1.2","executable_path":")" + installed + R"("})", installed},
      {R"({"version":"1.2","executable_path":"installed-agent"})", "reg-agent"},
      {R"({"version":"1.2","executable_path":")" + m.bin.path() + R"(/gone"})", "reg-agent"},
  };
  // The cache is cleared on each round, or a row without metadata would read the file left by the
  // row before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    (void)fs.RemoveAll(m.bin.path() + "/cache");
    if (!c.metadata.empty()) m.Install("reg", c.metadata);
    auto plan = m.Plan(p);
    ASSERT_TRUE(plan) << plan.error().Text();
    EXPECT_EQ(plan->command, c.want_command);
    EXPECT_EQ(plan->args, std::vector<std::string>{"--stdio"});  // the artifact's
  }
}

TEST(LaunchChannels, InstalledMetadataFixture) {
  Machine m({});
  m.Install("codex-acp", R"({"provider":"","version":"0.3.1","channel":"binary",)"
                         R"("platform":"linux-amd64","executable_path":"/opt/codex",)"
                         R"("installed_at":"2026-01-02T03:04:05Z"})");
  BinaryInstallLayout layout = *DefaultBinaryInstallLayout(*m.env);
  EXPECT_EQ(layout.root, m.bin.path() + "/cache/kelvara/acp");
  InstalledMetadata meta = ReadInstalledMetadata(layout, "codex-acp");
  // The file holds an empty provider, so the name asked for fills it in.
  EXPECT_EQ(meta.provider, "codex-acp");
  EXPECT_EQ(meta.version, "0.3.1");
  EXPECT_EQ(meta.executable_path, "/opt/codex");
  EXPECT_EQ(meta.installed_at.FormatRFC3339(), "2026-01-02T03:04:05Z");
  InstalledMetadata none = ReadInstalledMetadata(layout, "absent");
  EXPECT_EQ(none.version, "unknown");
  EXPECT_EQ(none.platform, PlatformKey());
}

TEST(LaunchEnvironment, Operations) {
  // The old entry matches despite its case, and the result takes the spelling of the new key.
  EXPECT_EQ(SetEnv({"X=0", "Foo=1"}, "FOO", "2"), (std::vector<std::string>{"X=0", "FOO=2"}));
  EXPECT_EQ(SetEnv({"X=0"}, "FOO", "2"), (std::vector<std::string>{"X=0", "FOO=2"}));
  EXPECT_EQ(FilterEnvKeys({"CLAUDECODE=1", "A=1", "ClaudeCode=1"}, {"claudecode"}),
            std::vector<std::string>{"A=1"});
  // An entry splits at its first equals sign, so A=2=3 gives the value 2=3. The later A wins, and
  // B, having no sign, is dropped.
  EXPECT_EQ(EnvSliceToMap({"A=1", "B", "A=2=3"}),
            (std::map<std::string, std::string>{{"A", "2=3"}}));

  CommandEnvironment vars{{"A=1", "PATH=x", "A=2", "=3", "B"}, {}, false};
  // The list's own PATH=x is ignored and the given PATH stays. The last A wins: A=0 is removed and
  // A=2 goes to the end. The entries with no name or no equals sign vanish.
  EXPECT_EQ(vars.Apply({"A=0", "C=1", "PATH=/usr/bin"}),
            (std::vector<std::string>{"C=1", "PATH=/usr/bin", "A=2"}));
  CommandEnvironment folders{{}, {"T"}, false};
  // T already leads PATH, so it is not added twice, though PATH moves to the end.
  EXPECT_EQ(folders.Apply({"PATH=T:W", "C=1"}), (std::vector<std::string>{"C=1", "PATH=T:W"}));
  // Here names are case-sensitive, unlike in SetEnv: path is another variable, and a new PATH is
  // made without a trailing separator.
  EXPECT_EQ(folders.Apply({"path=lower"}), (std::vector<std::string>{"path=lower", "PATH=T"}));
  CommandEnvironment none;
  EXPECT_EQ(none.Apply({"A=1"}), std::vector<std::string>{"A=1"});

  // The default chain drops the runner's CLAUDECODE from a plan.
  LaunchPlan plan{"c", {}, {"claudecode=1", "A=1"}, ""};
  EXPECT_EQ(DefaultOverrides().Apply(plan, Provider{}).env, std::vector<std::string>{"A=1"});
}

TEST(LaunchIdentity, CoversWhatLaunches) {
  Provider a = Make("p", "agent");
  Provider b = a;
  b.display_name = "Other name";
  b.version = "9";
  b.description = "d";
  EXPECT_EQ(ProviderLaunchIdentity(&a), ProviderLaunchIdentity(&b));
  // A SHA-256 digest is 32 bytes, written as two hex digits each.
  EXPECT_EQ(ProviderLaunchIdentity(&a).size(), 64u);
  EXPECT_EQ(ProviderLaunchIdentity(nullptr), "");

  Provider more = a;
  more.args->push_back("--x");
  Provider no_args = a;
  no_args.args.reset();
  Provider empty_args = a;
  empty_args.args = std::vector<std::string>{};
  Provider managed = a;
  // Even with all its parts empty, a present managed runtime must hash differently from an absent
  // one.
  managed.managed_runtime = ManagedRuntimeProvider{};
  for (const Provider* other : {&more, &no_args, &managed}) {
    EXPECT_NE(ProviderLaunchIdentity(&a), ProviderLaunchIdentity(other));
  }
  // An absent list is null, an empty one []: different launches on record.
  EXPECT_NE(ProviderLaunchIdentity(&no_args), ProviderLaunchIdentity(&empty_args));

  Provider copy = a.WithChannel("npx");
  EXPECT_EQ(copy.channel, "npx");
  EXPECT_EQ(a.channel, "");
}

}  // namespace
}  // namespace kelvara::acp

namespace kelvara::acp {
namespace {

// The base request matches the live process, and each row changes fresh copies of both, so rows
// cannot affect one another.
TEST(LaunchReuse, ReuseTable) {
  Provider override_a = Make("claude-acp", "agent");
  Provider renamed = override_a;
  renamed.display_name = "Claude (renamed)";
  // The name is the same and the command differs, so the identity must tell them apart, not the
  // provider name.
  Provider other = Make("claude-acp", "agent2");
  const LiveProcessView live{"prompting", "/w", ProviderLaunchIdentity(&override_a), true,
                             "s-now", "s-replaced", "claude-acp"};
  ReuseRequest base_req{"/w", &override_a, false, false, std::nullopt, "claude-acp"};

  struct Case {
    std::string name;
    std::function<void(LiveProcessView&, ReuseRequest&)> change;
    bool want;
  };
  const Case cases[] = {
      {"same", [](LiveProcessView&, ReuseRequest&) {}, true},
      {"ready", [](LiveProcessView& p, ReuseRequest&) { p.state = "ready"; }, true},
      {"error", [](LiveProcessView& p, ReuseRequest&) { p.state = "error"; }, false},
      {"stopping", [](LiveProcessView& p, ReuseRequest&) { p.state = "stopping"; }, false},
      {"folder with blanks", [](LiveProcessView&, ReuseRequest& r) { r.work_dir = "  /w\n"; }, true},
      {"relative folder", [](LiveProcessView&, ReuseRequest& r) { r.work_dir = "w"; }, false},
      {"renamed override", [&](LiveProcessView&, ReuseRequest& r) { r.provider_override = &renamed; },
       true},
      {"other override", [&](LiveProcessView&, ReuseRequest& r) { r.provider_override = &other; },
       false},
      {"no override on either",
       [](LiveProcessView& p, ReuseRequest& r) {
         // A null override hashes to the empty string, so the live side must be empty too for the
         // two to match.
         p.launch_identity.clear();
         r.provider_override = nullptr;
       },
       true},
      {"named session missing",
       [](LiveProcessView&, ReuseRequest& r) { r.continue_only_named_session = true; }, false},
      {"named session blank",
       [](LiveProcessView&, ReuseRequest& r) {
         // A blank id counts as no id, like the missing one above.
         r.continue_only_named_session = true;
         r.last_completed_session_id = " ";
       },
       false},
      {"named session without context",
       [](LiveProcessView& p, ReuseRequest& r) {
         // With no conversation to continue, the missing session id no longer blocks reuse.
         r.continue_only_named_session = true;
         p.has_conversation_context = false;
       },
       true},
      {"exact resume of the replaced session",
       [](LiveProcessView&, ReuseRequest& r) {
         // An exact resume accepts the session this process replaced at startup as well as its
         // current one, after trimming blanks from the requested id.
         r.require_exact_resume = true;
         r.last_completed_session_id = " s-replaced ";
       },
       true},
      {"exact resume of the current session",
       [](LiveProcessView&, ReuseRequest& r) {
         r.require_exact_resume = true;
         r.last_completed_session_id = "s-now";
       },
       true},
      {"exact resume of another session",
       [](LiveProcessView&, ReuseRequest& r) {
         r.require_exact_resume = true;
         r.last_completed_session_id = "s-other";
       },
       false},
      {"other provider name", [](LiveProcessView&, ReuseRequest& r) { r.provider_name = "codex-acp"; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveProcessView p = live;
    ReuseRequest r = base_req;
    c.change(p, r);
    EXPECT_EQ(CanReuseProcessForRequest(&p, r), c.want);
  }
  EXPECT_FALSE(CanReuseProcessForRequest(nullptr, base_req));
}

}  // namespace
}  // namespace kelvara::acp

#include "providers/acp/provider_catalog.h"

namespace kelvara::acp {
namespace {

TEST(LaunchCatalog, EmptyUntilHooksAreSet) {
  Catalog catalog;
  EXPECT_FALSE(catalog.Lookup("claude-acp"));
  EXPECT_FALSE(catalog.RuntimePreference("claude-acp"));
  EXPECT_TRUE(catalog.EnvOverrides("claude-acp").empty());

  int calls = 0;
  catalog.SetRuntimePreferencesFunc([&] {
    ++calls;
    return std::map<std::string, std::string>{{"claude-acp", "npx"}};
  });
  EXPECT_EQ(catalog.RuntimePreference("claude-acp"), "npx");
  EXPECT_FALSE(catalog.RuntimePreference("codex-acp"));
  // One hit and one miss make two calls: the hook runs on each lookup and its answer is not
  // cached.
  EXPECT_EQ(calls, 2);

  auto registry = std::make_shared<ProviderRegistry>();
  registry->providers["p"] = Make("p", "agent");
  catalog.ReplaceRegistry(registry);
  ASSERT_TRUE(catalog.Lookup("p"));
  EXPECT_EQ(catalog.Lookup("p")->command, "agent");

  // Custom providers answer names the registry does not hold.
  Provider custom = Make("p", "custom-agent");
  custom.is_custom = true;
  catalog.SetCustomProviders({custom, Make("c", "mine")});
  // The registry wins for p although a custom provider has the same name; that shadowed entry
  // still counts in CustomProviders.
  EXPECT_EQ(catalog.Lookup("p")->command, "agent");
  EXPECT_EQ(catalog.Lookup("c")->command, "mine");
  EXPECT_EQ(catalog.CustomProviders().size(), 2u);
  // Setting the list replaces it as a whole, so an empty one removes c.
  catalog.SetCustomProviders({});
  EXPECT_FALSE(catalog.Lookup("c"));

  EXPECT_FALSE(catalog.Background().Done());
  catalog.Shutdown();
  // A second Shutdown must be harmless.
  catalog.Shutdown();
  EXPECT_TRUE(catalog.Background().Done());
}

}  // namespace
}  // namespace kelvara::acp
