/*
 * Drives the managed agent start against in-memory homes and a fixed sign-in. ProgramAgentStarts
 * decides whether a spec gets an AgentStart. That start takes a home from the registry, lays out
 * the sign-in's files, settings and links in it, and runs the caller's start function inside the
 * home's environment. Settling then binds the home to the process or releases it. The fixture's
 * registry and fake holder are shared between starts, so a test can look at the same home from
 * both sides.
 */
#include "runnertool/acpexec/managed_start.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "logging/capturing_handler_testing.h"
#include "platform/test_util.h"
#include "providers/acp/process.h"

namespace kelvara::acpexec {
namespace {

using credentialprojection::Home;

// A home in memory; retirement fails while `retire_error` is set.
class FakeHome final : public Home {
 public:
  // The path is fixed at construction, and the layout test finds it again in the agent's HOME
  // variable.
  explicit FakeHome(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  base::Result<std::string> ReadFile(std::string_view name) override {
    auto it = files.find(std::string(name));
    // A missing file is reported as ENOENT, the way a real open would fail, so a caller can tell a
    // file not there yet from one it cannot read.
    if (it == files.end()) return base::Unexpected(base::PathErrnoError("open", name, ENOENT));
    return it->second;
  }
  base::Status WriteFile(std::string_view name, std::string_view data) override {
    // Fails just the one file a test names. Files written before it stay in the map, which lets a
    // test see how far the layout got.
    if (name == fail_write) return base::Unexpected("disk full");
    files[std::string(name)] = std::string(data);
    return base::Ok();
  }
  base::Status Link(std::string_view, std::string_view name, std::string_view) override {
    // Only the link name decides the outcome, and nothing is recorded. Tests therefore learn about
    // a refused link from the log rather than from the home.
    if (name == "broken") return base::Unexpected("link refused");
    return base::Ok();
  }
  base::Status WithNativeProcessEnvironment(std::vector<std::string> env,
                                            const credentialprojection::NativeProcessStart& start) override {
    // The marker goes in last, after the sign-in's own variables. Finding it at the end of the
    // environment shows that the start function ran inside this call.
    env.push_back("WRITER=1");
    return start(std::move(env), [this](std::int64_t pid) {
      recorded_pid = pid;
      return base::Ok();
    });
  }
  // The one step of retirement that a test can make fail. Waiting and releasing succeed in this
  // fake.
  base::Status MarkRetiring() override { return retire_error ? base::Status(base::Unexpected(*retire_error)) : base::Ok(); }
  base::Status WaitForRetirement(const base::Context&) override { return base::Ok(); }
  base::Status Release() override {
    // Counts calls instead of guarding against a second one, so a double release would show up as
    // 2.
    ++releases;
    return base::Ok();
  }

  std::map<std::string, std::string> files;
  std::string fail_write;
  std::optional<base::Error> retire_error;
  // Stays at -1 until the start function reports a process id through the callback it was given.
  std::int64_t recorded_pid = -1;
  int releases = 0;

 private:
  std::string path_;
};

class FakeHomes final : public credentialprojection::HomeHolder {
 public:
  // Makes a new home on each call, even for the same chat and provider. A count that stays at 1
  // over two starts thus proves that the registry reused the home.
  base::Result<std::shared_ptr<Home>> Hold(std::string_view chat, std::string_view provider) override {
    ++holds;
    auto home = std::make_shared<FakeHome>("/homes/" + std::string(chat) + "/" + std::string(provider));
    // Replaced by the next hold. A test that needs an earlier home must copy this pointer before
    // it takes another one.
    last = home;
    return std::shared_ptr<Home>(home);
  }
  int holds = 0;
  std::shared_ptr<FakeHome> last;
};

// A sign-in that lays out fixed files, settings and links.
class FakeLogin final : public agentprograms::Login {
 public:
  base::Status Accepts(const agentprograms::Launch&) const override { return base::Ok(); }
  base::Result<agentprograms::Environment> Environment(const agentprograms::Environment& env, std::string_view,
                                                       std::string_view, const agentprograms::Launch&) const override {
    return env;
  }
  base::Result<agentprograms::AgentStart> Start(const agentprograms::Environment& env, std::string_view home,
                                                const agentprograms::Launch&) const override {
    // Fails before anything is laid out, so this switch covers the case of a home that was taken
    // but not written to.
    if (fail) return base::Unexpected("mint failed");
    agentprograms::AgentStart s;
    // The order matters to the failure test: it makes the second file fail and expects the first
    // to be there.
    s.files = {{"auth.json", "{}"}, {"second.json", "{}"}};
    // Settings come as raw JSON values per key. The second file is valid here and becomes the
    // problem case once a test overwrites it with an array.
    s.settings = {{"settings.json", {{"model", base::RawJSON("\"x\"")}}},
                  {"bad.json", {{"k", base::RawJSON("1")}}}};
    // The second link is the one FakeHome refuses. Its directory ends in a slash, so the expected
    // log value "skills/broken" also checks that the join does not double it.
    s.links = {{"skills", "one", "/skills/one"}, {"skills/", "broken", "/skills/two"}};
    s.environment = env;
    // Appended to the variables passed in, so the order is the caller's, then HOME, then the
    // marker FakeHome adds.
    s.environment.push_back("HOME=" + std::string(home));
    s.args = {"--home-arg"};
    return s;
  }
  bool fail = false;
};

// An empty managed runtime is enough to make the spec managed. What counts is that the optional is
// set, not what it holds.
runnerproto::ACPProviderSpec Managed(std::string name) {
  runnerproto::ACPProviderSpec spec;
  spec.name = std::move(name);
  spec.managed_runtime = runnerproto::ManagedACPProviderSpec{};
  return spec;
}

// The registry is built from homes, so homes has to stay declared before it: members are
// initialized in declaration order.
struct Fixture {
  std::shared_ptr<FakeHomes> homes = std::make_shared<FakeHomes>();
  std::shared_ptr<AgentHomeRegistry> registry = std::make_shared<AgentHomeRegistry>(homes);
  std::shared_ptr<logging::logtest::CapturingHandler> log = std::make_shared<logging::logtest::CapturingHandler>();
  std::shared_ptr<FakeLogin> login = std::make_shared<FakeLogin>();

  // Builds the AgentStart directly, without the checks ProgramAgentStarts makes first. Starts from
  // one fixture share its registry, so a later one can take over a home that an earlier one left
  // held.
  std::shared_ptr<AgentStart> NewStart(std::string chat = "c1") {
    return std::make_shared<AgentStart>(registry, logging::Logger(log), std::move(chat), "codex-acp", login,
                                        agentprograms::Launch{});
  }
};

// Separates the three answers of StartManagedAgent: a null start for an agent that is not managed
// here, an error for a managed spec that cannot be served, and a real start.
TEST(ManagedStartTest, WhenAStartIsManagedAndWhyItIsRefused) {
  // With local agents in the resolver and no chat homes, even a managed spec gives success with a
  // null start. Saved sessions are still kept, though no managed login is written.
  ProgramAgentStarts device({.resolver = {.programs = nullptr, .local_agents = LocalAgents{}}});
  auto none = device.StartManagedAgent("c1", Managed("claude-acp"), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_TRUE(device.KeepsSavedSessions());
  EXPECT_FALSE(device.WritesManagedLogins());

  Fixture f;
  ProgramAgentStarts managed({.agent_homes = f.registry, .sandbox_skills = {"/skills/a"}});
  // Has neither homes nor local agents. It is the setup in which a managed spec is refused instead
  // of passed over.
  ProgramAgentStarts homeless({});
  EXPECT_TRUE(managed.WritesManagedLogins());
  EXPECT_TRUE(managed.KeepsSavedSessions());
  EXPECT_FALSE(homeless.KeepsSavedSessions());

  // No managed runtime is set, so the result is a null start although this runner does have homes.
  runnerproto::ACPProviderSpec command;
  command.name = "claude-acp";
  command.command = "/bin/claude";
  auto plain = managed.StartManagedAgent("c1", command, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, nullptr);

  auto planned = Managed("codex-acp");
  // Puts a plan on a provider other than Claude Code, which turns an otherwise acceptable spec
  // into the last refusal below.
  planned.managed_runtime->claude_plan = runnerproto::ClaudePlan{{"user:inference"}, "max", ""};
  // The first two rows share the runner without homes. The unknown agent is still refused for its
  // login, which shows that the login is checked before the homes. The third row has a chat id of
  // blanks only, which counts as missing.
  const struct {
    ProgramAgentStarts* starts;
    std::string chat;
    runnerproto::ACPProviderSpec spec;
    std::string text;
  } refused[] = {
      {&homeless, "c1", Managed("my-agent"), "managed_runtime_invalid: my-agent starts with no login"},
      {&homeless, "c1", Managed("codex-acp"), "managed_runtime_invalid: chat homes are unavailable"},
      {&managed, "  ", Managed("codex-acp"), "managed_runtime_invalid: a managed agent needs its chat and provider"},
      {&managed, "c1", planned,
       "managed_runtime_invalid: codex-acp: agentprograms: only Claude Code's login takes a plan"},
  };
  for (const auto& c : refused) {
    auto got = c.starts->StartManagedAgent(c.chat, c.spec, std::nullopt);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.text);
    // The text differs per row but the error kind is the same, so callers can match the kind
    // without parsing the message.
    EXPECT_TRUE(base::Is(got.error(), ErrManagedRuntimeInvalid()));
  }
  // Refusals come before a home is taken, so a refused start leaves nothing to release.
  EXPECT_EQ(f.homes->holds, 0);

  acp::Provider resolved;
  resolved.managed_auth_provider_command = "'/k' runner grok-auth-placeholder";
  resolved.managed_package_cache = "/p/package-cache";
  // The provider name is trimmed but the chat id is kept as given: " grok-build " becomes
  // "grok-build" while " c1 " keeps its spaces. The next test shows that padded chat id being
  // refused later, when the home is taken.
  auto start = managed.StartManagedAgent(" c1 ", Managed(" grok-build "), resolved);
  ASSERT_TRUE(start) << start.error().Text();
  auto* agent_start = dynamic_cast<AgentStart*>(start->get());
  ASSERT_NE(agent_start, nullptr);
  EXPECT_EQ(agent_start->ChatID(), " c1 ");
  EXPECT_EQ(agent_start->Provider(), "grok-build");
  // Both values come from the resolved provider, while the skills come from the runner's own
  // options. The launch joins the two sources.
  EXPECT_EQ(agent_start->Launch().auth_provider_command, "'/k' runner grok-auth-placeholder");
  EXPECT_EQ(agent_start->Launch().package_cache, "/p/package-cache");
  EXPECT_EQ(agent_start->Launch().sandbox_skills, (std::vector<std::string>{"/skills/a"}));
  // Making the start object runs nothing. The flag changes only once the start function has been
  // run.
  EXPECT_FALSE(agent_start->Spawned());
  EXPECT_TRUE(ProviderHasLogin(Managed(" codex-acp ")));
  EXPECT_FALSE(ProviderHasLogin(command));
  EXPECT_FALSE(ProviderHasLogin(std::nullopt));
}

// Uses the real home holder on disk instead of the fake. Opening the state directory works, but
// taking a home fails, and the failure has to reach the caller without the agent being started.
TEST(ManagedStartTest, ThisBuildRefusesEveryChatHomeAtTheTake) {
  platform::TempFolder dir;
  ProgramAgentStarts starts({});
  // A state path that is itself a symbolic link is refused, even though it leads to a usable
  // directory. The refusal leaves the runner without homes, and a later open with a plain path
  // still works.
  ASSERT_TRUE(platform::DefaultFileSystem().Symlink(dir.path(), dir / "link"));
  EXPECT_FALSE(starts.OpenAgentHomes(dir / "link"));
  EXPECT_FALSE(starts.WritesManagedLogins());
  auto opened = starts.OpenAgentHomes(dir / "state");
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(starts.WritesManagedLogins());

  // The two ids fail for different reasons: "c1" with an unavailable native state, " c1 " because
  // the padded id does not match its scope.
  for (std::string chat : {"c1", " c1 "}) {
    auto start = starts.StartManagedAgent(chat, Managed("codex-acp"), std::nullopt);
    ASSERT_TRUE(start) << start.error().Text();
    bool started = false;
    base::Status st = (*start)->WithAgentEnvironment(
        {"PATH=/bin"}, [&](std::vector<std::string>, std::vector<std::string>, const auto&) {
          started = true;
          return base::Ok();
        });
    ASSERT_FALSE(st);
    EXPECT_FALSE(started);
    const auto* native = credentialprojection::FindNativeStateError(st.error());
    if (chat == "c1") {
      ASSERT_NE(native, nullptr);
      EXPECT_EQ(native->NativeStateUnavailableReason(), "state_invalid");
    } else {
      EXPECT_TRUE(st.error().SameAs(credentialprojection::ErrNativeStateScopeMismatch()));
    }
    // Settling with no process and the start's error must be harmless even though no home was ever
    // obtained.
    starts.SettleAgentStart(*start, nullptr, st.error());
    EXPECT_FALSE(dynamic_cast<AgentStart*>(start->get())->Spawned());
  }
  EXPECT_EQ(starts.PendingHomes({}), 0u);
  EXPECT_TRUE(starts.RetireAll());
}

// Covers a complete start, then a second one on the same home whose settings file can no longer be
// merged.
TEST(ManagedStartTest, StartLaysOutTheHomeAndStartsInsideItsWriterEnvironment) {
  Fixture f;
  auto start = f.NewStart();
  std::vector<std::string> got_env, got_args;
  base::Status st = start->WithAgentEnvironment(
      {"PATH=/bin"}, [&](std::vector<std::string> env, std::vector<std::string> args,
                         const std::function<base::Status(std::int64_t)>& report) {
        got_env = std::move(env);
        got_args = std::move(args);
        // Reports a process id from inside the start function, which is the only time the callback
        // is at hand. The home must receive exactly this number.
        return report(42);
      });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(start->Spawned());
  FakeHome& home = *f.homes->last;
  EXPECT_EQ(got_env, (std::vector<std::string>{"PATH=/bin", "HOME=/homes/c1/codex-acp", "WRITER=1"}));
  EXPECT_EQ(got_args, (std::vector<std::string>{"--home-arg"}));
  EXPECT_EQ(home.recorded_pid, 42);
  EXPECT_EQ(home.files["auth.json"], "{}");
  EXPECT_EQ(home.files["settings.json"], "{\"model\":\"x\"}\n");
  EXPECT_EQ(home.files["bad.json"], "{\"k\":1}\n");

  // The second start has to merge its key into an existing file. An array has no keys to set, so
  // the file is kept and a warning is logged, and the start goes on.
  home.files["bad.json"] = "[1]";  // not an object: left as it is
  (void)start->WithAgentEnvironment({}, [](auto, auto, const auto&) { return base::Ok(); });
  EXPECT_EQ(home.files["bad.json"], "[1]");
  EXPECT_EQ(f.homes->holds, 1);  // the second start took the held home over

  std::vector<std::string> warnings;
  std::string link;
  for (const auto& r : f.log->Records()) {
    warnings.push_back(r.message);
    for (const auto& a : r.attrs) {
      if (a.key == "link") link = a.value.string_value();
    }
  }
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "chat home settings not set; the agent starts without them"),
            warnings.end());
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "chat home link not made; the agent starts without it"),
            warnings.end());
  // The name in the log joins the link's directory and its name, which tells a maintainer which of
  // the two links failed.
  EXPECT_EQ(link, "skills/broken");
}

// Checks both points at which a layout can fail: the sign-in giving nothing, and a file write
// failing halfway. In both the home is given back and the agent is not started.
TEST(ManagedStartTest, AFailedLayoutReleasesTheHome) {
  Fixture f;
  f.login->fail = true;
  auto start = f.NewStart();
  bool started = false;
  base::Status st = start->WithAgentEnvironment({}, [&](auto, auto, const auto&) {
    started = true;
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mint failed");
  EXPECT_FALSE(started);
  EXPECT_EQ(f.homes->last->releases, 1);
  EXPECT_EQ(f.registry->Pending({}), 0u);

  f.login->fail = false;
  // Takes the home ahead of the start so that a failing write can be set on it. The start then
  // takes over this same home.
  ASSERT_TRUE(f.registry->Take("c1", "codex-acp"));
  f.homes->last->fail_write = "second.json";
  auto second = f.NewStart();
  base::Status written = second->WithAgentEnvironment({}, [&](auto, auto, const auto&) {
    started = true;
    return base::Ok();
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "disk full");
  EXPECT_FALSE(started);
  EXPECT_EQ(f.homes->last->files.count("auth.json"), 1u);  // written in order up to the failure
  // The first home was already released, so this count belongs to the new one and shows a single
  // release.
  EXPECT_EQ(f.homes->last->releases, 1);
}

// Follows homes through the registry's states: held but unbound, bound to a process, released, or
// put back after a failed retirement.
TEST(ManagedStartTest, RegistryBindsReleasesAndCountsPendingHomes) {
  Fixture f;
  AgentHomeRegistry& r = *f.registry;
  ASSERT_TRUE(r.Take("c1", "codex-acp"));
  auto first = f.homes->last;
  ASSERT_TRUE(r.Take("c1", "grok-build"));
  ASSERT_TRUE(r.Take("c2", "codex-acp"));
  // One process may hold several homes of a chat, so both of these are bound to p1.
  r.Bind("c1", "codex-acp", "p1");
  r.Bind("c1", "grok-build", "p1");
  r.Bind("c9", "codex-acp", "p1");  // not held: nothing happens
  EXPECT_EQ(r.Pending({"c1", "c2"}), 1u);  // c2's home is unbound
  // Pending counts a home that is unbound or whose chat is not in the list. With only c2 listed,
  // the two bound homes of c1 count, and so does c2's unbound one: 2 + 1 = 3.
  EXPECT_EQ(r.Pending({"c2"}), 3u);
  auto keys = r.HeldBy("c1", "p1");
  // The order of the returned keys is not part of the contract, so they are sorted before the
  // comparison.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{AgentHomeRegistry::Key("c1", "codex-acp"),
                                            AgentHomeRegistry::Key("c1", "grok-build")}));
  // "c" is a prefix of "c1" but a different chat, so a lookup by plain key prefix would fail here.
  EXPECT_TRUE(r.HeldBy("c", "p1").empty());

  // A mismatching or empty process id leaves a bound home alone.
  EXPECT_TRUE(r.ReleaseKey(AgentHomeRegistry::Key("c1", "codex-acp"), "p2"));
  EXPECT_TRUE(r.ReleaseKey(AgentHomeRegistry::Key("c1", "codex-acp"), ""));
  EXPECT_EQ(first->releases, 0);
  // Taking a held home over unbinds it from its process.
  auto again = r.Take("c1", "codex-acp");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first.get());
  EXPECT_TRUE(r.HeldBy("c1", "p1").size() == 1);
  // The same call left the home alone while it was bound. Now that it is unbound, the empty
  // process id matches and the home is released.
  EXPECT_TRUE(r.ReleaseKey(AgentHomeRegistry::Key("c1", "codex-acp"), ""));
  EXPECT_EQ(first->releases, 1);

  // A failed retirement puts the home back unbound.
  ProgramAgentStarts starts({.agent_homes = f.registry, .logger = logging::Logger(f.log)});
  auto grok = f.registry->Take("c1", "grok-build");
  ASSERT_TRUE(grok);
  // The take above removed the binding, so it has to be made again before a release by process can
  // find this home.
  f.registry->Bind("c1", "grok-build", "p1");
  auto* grok_home = static_cast<FakeHome*>(grok->get());
  grok_home->retire_error = base::Error("writers still running");
  starts.ReleaseAgentHomesForProcess("c1", "p1");
  EXPECT_EQ(f.log->AwaitMessage("chat home release deferred").message, "chat home release deferred");
  // An empty process id looks up unbound homes. The home is still held but no longer tied to p1,
  // so a later start or RetireAll can pick it up.
  EXPECT_EQ(r.HeldBy("c1", "").size(), 1u);
  starts.ReleaseAgentHomesForProcess("c1", "  ");  // a blank process id releases nothing

  // The retirement error is still set, so this fails as well. Unlike a release by process, it
  // drops the failed home, and the pending count falls to 0.
  base::Status retired = starts.RetireAll();
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().Text(), "writers still running");
  EXPECT_EQ(starts.PendingHomes({}), 0u);  // failed homes are not stored back
}

// Settling depends on both the process and the error. Without an error the home is bound to the
// process, and with one it is released even if a process is passed.
TEST(ManagedStartTest, SettleBindsALiveProcessAndReleasesOtherwise) {
  Fixture f;
  ProgramAgentStarts starts({.agent_homes = f.registry, .logger = logging::Logger(f.log)});
  auto start = f.NewStart();
  ASSERT_TRUE(start->WithAgentEnvironment({}, [](auto, auto, const auto&) { return base::Ok(); }));
  acp::ProcessConfig config;
  config.id = "proc-1";
  auto process = acp::Process::NewProcess(config);
  starts.SettleAgentStart(start, process, std::nullopt);
  EXPECT_EQ(f.registry->HeldBy("c1", "proc-1").size(), 1u);
  // Releasing by process id works only because settling recorded the binding under that same id.
  starts.ReleaseAgentHomesForProcess("c1", "proc-1");
  EXPECT_EQ(f.homes->last->releases, 1);

  auto failed = f.NewStart();
  ASSERT_TRUE(failed->WithAgentEnvironment({}, [](auto, auto, const auto&) { return base::Ok(); }));
  // The earlier home is gone, so this start holds a fresh one, and the release count of 1 below is
  // its own.
  starts.SettleAgentStart(failed, process, base::Error("start failed"));
  EXPECT_EQ(f.homes->last->releases, 1);
  EXPECT_EQ(f.registry->Pending({}), 0u);
}

}  // namespace
}  // namespace kelvara::acpexec
