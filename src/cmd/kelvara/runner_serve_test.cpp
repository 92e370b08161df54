/*
 * Checks the start-up decisions of `runner serve` by calling its helpers directly, mostly from
 * tables that pair an input with the exact result or error text. The environment, random bytes,
 * callback files, agent programs and conformance run are passed in, so a case can choose what the
 * code sees. The reconnect loop is driven through `RunLoop`: a `LoopTrace` scripts which dials and
 * redials succeed and when the context ends, and `FakeConnection` and the injected wait append
 * what happened to the same trace. No back-off is slept there, so the tests compare the order and
 * length of waits rather than elapsed time. The last test enters `RunRunnerServe` itself, but only
 * as far as its flag errors.
 */
#include "cmd/kelvara/runner_serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "cmd/kelvara/runner_runtime.h"
#include "cmd/kelvara/test_services.h"
#include "logging/capturing_handler_testing.h"
#include "logging/format_handler.h"
#include "platform/file_system.h"
#include "platform/test_util.h"
#include "runnerproto/runner_process_identity.h"

namespace kelvara::cmd {
namespace {

using cmdtest::MapLookup;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// 32 bytes are 256 bits: 42 characters hold 252 of them, and the 43rd holds the last 4 followed by
// two zero bits. That is why the text ends in "8" (binary 111100), and why other last characters
// can decode to the same bytes without being canonical.
constexpr std::string_view kInstanceID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31

// URL and id are resolved independently, so one can come from its flag while the other comes from
// the environment.
TEST(RunnerServeTest, LaunchConfigPrefersTheFlagsOverTheEnvironment) {
  struct Case {
    std::string url_flag, id_flag;
    std::map<std::string, std::string, std::less<>> env;
    std::string want_url, want_id;
  };
  // The second row's flag is two spaces: it counts as blank only after trimming, and the
  // environment value that replaces it is trimmed too. With neither source the result is an empty
  // string, not an error.
  const std::vector<Case> cases = {
      {" ws://flag ", " r-flag ", {{"KELVARA_ENGINE_WS_URL", "ws://env"}, {"KELVARA_RUNNER_ID", "r-env"}},
       "ws://flag", "r-flag"},
      {"  ", "r-flag", {{"KELVARA_ENGINE_WS_URL", " ws://env "}}, "ws://env", "r-flag"},
      {"", "", {{"KELVARA_RUNNER_ID", " r-env "}}, "", "r-env"},
      {"", "", {}, "", ""},
  };
  for (const Case& c : cases) {
    RunnerLaunchConfig got = ResolveRunnerLaunchConfigWithEnvironment(c.url_flag, c.id_flag, MapLookup(c.env));
    EXPECT_EQ(got.engine_url, c.want_url);
    EXPECT_EQ(got.runner_id, c.want_id);
  }
  // A null lookup must behave like an empty environment; calling an empty std::function would
  // throw.
  EXPECT_EQ(ResolveRunnerLaunchConfigWithEnvironment("", "", nullptr).engine_url, "");
}

// The admission in the URL is decided first, so "device" in the variable has no effect on a URL
// without exactly one usable admission id.
TEST(RunnerServeTest, PlaceFollowsTheAdmissionAndThePlaceVariable) {
  struct Case {
    std::string url;
    std::string place;  // KELVARA_RUNNER_PLACE; "-" for unset
    RunnerPlace want;
  };
  // The refused admissions differ in kind: a repeated id, one that is blank only after
  // percent-decoding (%20%20), an empty one and a URL that does not parse. All give dial-in even
  // though the variable says "device". With a valid admission the variable is trimmed but compared
  // case-sensitively, so "Device" falls back to the managed sandbox.
  const std::vector<Case> cases = {
      {"wss://e/c?runner_id=x", "device", RunnerPlace::kDialIn},
      {"wss://e/c?runner_admission_id=adm-1", "-", RunnerPlace::kManagedSandbox},
      {"wss://e/c?runner_admission_id=adm-1", "device", RunnerPlace::kDevice},
      {"wss://e/c?runner_admission_id=adm-1", " device ", RunnerPlace::kDevice},
      {"wss://e/c?runner_admission_id=adm-1", "Device", RunnerPlace::kManagedSandbox},
      {"wss://e/c?runner_admission_id=a&runner_admission_id=b", "device", RunnerPlace::kDialIn},
      {"wss://e/c?runner_admission_id=%20%20", "device", RunnerPlace::kDialIn},
      {"wss://e/c?runner_admission_id=", "device", RunnerPlace::kDialIn},
      {"ws://[::1", "device", RunnerPlace::kDialIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " place=" + c.place);
    std::map<std::string, std::string, std::less<>> env;
    // Leaving the key out keeps "unset" distinct from "set to an empty string" in the map.
    if (c.place != "-") env["KELVARA_RUNNER_PLACE"] = c.place;
    EXPECT_EQ(RunnerPlaceOf(c.url, MapLookup(env)), c.want);
  }
}

// A result of 0 means the URL names no generation. An explicit "activation_generation=0" is
// therefore refused, so that 0 cannot have two meanings.
TEST(RunnerServeTest, ActivationGenerationAndEphemeral) {
  struct Case {
    std::string query;
    std::optional<std::int64_t> generation;  // nullopt: refused
    bool ephemeral;
  };
  // Where a key repeats, the first value decides: 3 wins over the later "x", which is not even
  // parsed, and "ephemeral=0" wins over the later 1. The two 19-digit rows sit on either side of
  // the int64 limit: ...807 is accepted and ...808 overflows and is refused.
  const std::vector<Case> cases = {
      {"", 0, false},
      {"activation_generation=", 0, false},
      {"activation_generation=%20", 0, false},
      {"activation_generation=7&ephemeral=1", 7, true},
      {"activation_generation=%207%20&ephemeral=%201%20", 7, true},
      {"activation_generation=3&activation_generation=x&ephemeral=0&ephemeral=1", 3, false},
      {"activation_generation=9223372036854775807", INT64_MAX, false},
      {"activation_generation=9223372036854775808", std::nullopt, false},
      {"activation_generation=0", std::nullopt, false},
      {"activation_generation=-1", std::nullopt, false},
      {"activation_generation=abc", std::nullopt, false},
      {"activation_generation=0x10", std::nullopt, false},
      {"ephemeral=true", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string url = "wss://engine.example/c?" + c.query;
    auto got = ActivationGenerationFromEngineURL(url);
    if (c.generation) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.generation);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "activation_generation must be a positive integer");
    }
    // Checked for refused generations as well, because the two readers work on the URL
    // independently.
    EXPECT_EQ(RunnerEngineURLIsEphemeral(url), c.ephemeral);
  }
  // An unparsable URL must surface the parser's own error, which quotes the URL, instead of the
  // message about a positive integer.
  auto bad = ActivationGenerationFromEngineURL("ws://[::1");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("ws://[::1"));
}

// Writes byte i with value i (wrapping after 255), so a 32-byte request yields 0 to 31, whose
// base64url form is `kInstanceID`. A fresh identity thus becomes a fixed, comparable value.
RandomSource CountingRandom() {
  return [](std::span<unsigned char> out) -> base::Status {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
    return base::Ok();
  };
}

// The inherited and the fresh identity come out as the same text here, so success rows are
// compared with one constant.
TEST(RunnerServeTest, ProcessIdentityFromTheParentOrFresh) {
  struct Case {
    std::optional<std::string> env;  // KELVARA_RUNNER_PROCESS_INSTANCE_ID
    std::string want;                // "" for the refusal
  };
  // Only an unset variable leads to a fresh identity. A variable that is set but empty is refused,
  // so a broken hand-over from the parent does not silently produce a new identity. Padding with
  // "=" is refused as well, since the canonical form is unpadded.
  const std::vector<Case> cases = {
      {std::nullopt, std::string(kInstanceID)},
      {"  " + std::string(kInstanceID) + "\n", std::string(kInstanceID)},
      {"", ""},
      {"short", ""},
      {std::string(kInstanceID) + "=", ""},
      // The last character carries stray low bits: not canonical.
      {std::string(kInstanceID.substr(0, 42)) + "9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    std::map<std::string, std::string, std::less<>> env;
    if (c.env) env["KELVARA_RUNNER_PROCESS_INSTANCE_ID"] = *c.env;
    auto got = RunnerProcessIdentityForLaunch(CountingRandom(), MapLookup(env));
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "KELVARA_RUNNER_PROCESS_INSTANCE_ID is invalid");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->instance_id, c.want);
    EXPECT_TRUE(got->option != nullptr);
  }
}

// Uses the real generator for the format and for two draws being different, which for 256 random
// bits fails only with negligible chance. The failing source then shows that its cause is kept
// after the prefix.
TEST(RunnerServeTest, FreshProcessIdentityIsCanonicalOrReportsTheRandomFailure) {
  auto real = NewRunnerProcessInstanceID(CryptoRandomSource());
  ASSERT_TRUE(real);
  EXPECT_EQ(real->size(), 43u);
  EXPECT_TRUE(runnerproto::IsRunnerProcessInstanceID(*real));
  EXPECT_NE(*real, *NewRunnerProcessInstanceID(CryptoRandomSource()));

  auto failed = NewRunnerProcessInstanceID([](std::span<unsigned char>) -> base::Status {
    return base::Unexpected("entropy exhausted");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "generate Runner process instance identity: entropy exhausted");
}

// Builds a runtime description whose source SHA is "abc123", with a valid inventory and its
// matching digest. It uses EXPECT_TRUE because the ASSERT macros return without a value and so
// cannot be used in a function that returns one.
RunnerRuntime TestRuntime() {
  cmdtest::Script script;
  auto calls = std::make_shared<cmdtest::Calls>();
  cmdtest::FakePrograms programs(script, calls);
  auto runtime = DescribeRunnerRuntime("abc123", std::string(64, 'a'), programs);
  EXPECT_TRUE(runtime) << runtime.error().Text();
  return *runtime;
}

// Covers the three outcomes: a digest that matches after trimming, a well-formed digest of
// something else, and an inventory that is itself invalid.
TEST(RunnerServeTest, MeasuredIdentityNeedsTheSameDigest) {
  const RunnerRuntime rt = TestRuntime();
  auto ok = MeasuredRuntimeHelloIdentity(" " + rt.inventory_digest + " ", rt.inventory);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->runtime_source_sha, "abc123");
  EXPECT_EQ(ok->runtime_component_inventory, rt.inventory);
  EXPECT_EQ(ok->runtime_component_inventory_digest, rt.inventory_digest);

  auto other = MeasuredRuntimeHelloIdentity(std::string(64, '0'), rt.inventory);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "measured RuntimeBundle inventory digest does not match");

  // A blank target makes the inventory invalid. The error must be the validation's and not the
  // digest mismatch, which pins that validation comes before the comparison.
  runnerproto::RuntimeComponentInventory broken = rt.inventory;
  broken.target = " ";
  auto invalid = MeasuredRuntimeHelloIdentity(rt.inventory_digest, broken);
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().Text(), ::testing::StartsWith("validate measured RuntimeBundle inventory: "));
}

// The selector is not trimmed, unlike the other environment values tested here: " tmpl" and "tmpl
// " are refused, because a canonical reference must already equal its trimmed form.
TEST(RunnerServeTest, TemplateSelectorAndActivationIdentity) {
  struct Case {
    std::optional<std::string> ref;  // nullopt: unset
    bool canonical;
  };
  const std::vector<Case> cases = {
      {"tmpl-1", true}, {"a:b/c@d", true}, {std::nullopt, false}, {"", false},      {" tmpl", false},
      {"tmpl ", false}, {"a b", false},    {"a\tb", false},       {"a\nb", false}, {"a\rb", false},
  };
  const RunnerRuntime rt = TestRuntime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref.value_or("<unset>"));
    // An unset reference has no text to validate, so that row only exercises the environment path,
    // where it gives the same error as an empty one.
    if (c.ref) {
      EXPECT_EQ(ValidRuntimeTemplateSelector(*c.ref), c.canonical);
    }
    std::map<std::string, std::string, std::less<>> env;
    if (c.ref) env["KELVARA_RUNTIME_TEMPLATE_REF"] = *c.ref;
    auto got = ActivationHelloIdentityFromEnvironment(MapLookup(env), kInstanceID, 5, rt.source_sha,
                                                      rt.inventory_digest, rt.inventory);
    if (!c.canonical) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "activation Runner requires a canonical KELVARA_RUNTIME_TEMPLATE_REF");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->runtime_template_ref, *c.ref);
    EXPECT_EQ(got->activation_generation, 5);
    EXPECT_EQ(got->runner_process_instance_id, kInstanceID);
    EXPECT_EQ(got->runtime_component_inventory_digest, rt.inventory_digest);
  }
  // Having no lookup at all is reported with a different text, without the word "canonical", so
  // the two situations can be told apart.
  auto no_lookup = ActivationHelloIdentityFromEnvironment(nullptr, kInstanceID, 5, rt.source_sha,
                                                          rt.inventory_digest, rt.inventory);
  ASSERT_FALSE(no_lookup);
  EXPECT_EQ(no_lookup.error().Text(), "activation Runner requires KELVARA_RUNTIME_TEMPLATE_REF");
}

// ElementsAre also fixes the order of the folders, so adding or reordering one has to be reflected
// here.
TEST(RunnerServeTest, SandboxSkillsOnlyInAManagedSandbox) {
  EXPECT_THAT(RunnerSandboxSkills(true),
              ElementsAre("/opt/kelvara/skills/kelvara", "/opt/kelvara/skills/kelvara-automation",
                          "/opt/kelvara/skills/kelvara-factory", "/opt/kelvara/skills/kelvara-sandbox"));
  EXPECT_TRUE(RunnerSandboxSkills(false).empty());
}

// The attachment folder and the sandbox skills belong to the managed sandbox only, while the
// device marker is set only for the device. The device case leaves both gateway variables unset
// and expects no gateway rather than one with empty fields.
TEST(RunnerServeTest, ACPTurnRunnerOptionsFollowThePlace) {
  auto managed = ServeACPRunnerOptions(RunnerPlace::kManagedSandbox, true,
                                       MapLookup({{"KELVARA_SANDBOX_GATEWAY_URL", "https://gw"},
                                                  {"KELVARA_SANDBOX_GATEWAY_MCP_TOKEN", "tok"}}));
  EXPECT_TRUE(managed.trust_all_paths);
  EXPECT_EQ(managed.attachment_root, "/workspace/attachments");
  EXPECT_EQ(managed.sandbox_skills, RunnerSandboxSkills(true));
  EXPECT_FALSE(managed.device_runner);
  ASSERT_TRUE(managed.sandbox_gateway.has_value());
  EXPECT_EQ(managed.sandbox_gateway->url, "https://gw");
  EXPECT_EQ(managed.sandbox_gateway->mcp_token, "tok");

  auto device = ServeACPRunnerOptions(RunnerPlace::kDevice, false, MapLookup({}));
  EXPECT_TRUE(device.device_runner);
  EXPECT_TRUE(device.attachment_root.empty());
  EXPECT_TRUE(device.sandbox_skills.empty());
  EXPECT_FALSE(device.sandbox_gateway.has_value());
}

// Passes the same managed agent spec to the starts of two places. On a device the call succeeds
// with a null pointer, meaning there is no managed start to use; in a managed sandbox it is
// refused while the chat homes are not open.
TEST(RunnerServeTest, AgentStartsFollowThePlace) {
  auto starts = ServeAgentStarts(ServeACPRunnerOptions(RunnerPlace::kDevice, false, MapLookup({})));
  ASSERT_TRUE(starts) << starts.error().Text();
  // A separate owner is kept because `starts` is assigned again below for the managed place.
  std::shared_ptr<acpexec::ProgramAgentStarts> device = *starts;
  EXPECT_TRUE(device->KeepsSavedSessions());
  EXPECT_FALSE(device->WritesManagedLogins());
  runnerproto::ACPProviderSpec spec;
  spec.name = "codex-acp";
  spec.managed_runtime = runnerproto::ManagedACPProviderSpec{};
  auto none = device->StartManagedAgent("c1", spec, std::nullopt);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, nullptr);

  // A managed place keeps no saved sessions until its chat homes are open.
  starts = ServeAgentStarts(ServeACPRunnerOptions(RunnerPlace::kManagedSandbox, true, MapLookup({})));
  ASSERT_TRUE(starts) << starts.error().Text();
  std::shared_ptr<acpexec::ProgramAgentStarts> managed = *starts;
  EXPECT_FALSE(managed->KeepsSavedSessions());
  auto refused = managed->StartManagedAgent("c1", spec, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "managed_runtime_invalid: chat homes are unavailable");
}

TEST(RunnerServeTest, CallbackURL) {
  const std::string engine = "wss://engine.internal:8443/internal/runner/connect?a=1&b=2";
  // The JSON body is 35 bytes, so 4061 spaces bring it to exactly 4096. Trailing spaces are legal
  // JSON whitespace, so the document stays valid and only its length can decide between this row
  // and the one with a single extra space.
  const std::string padded_origin = [] {
    std::string body = R"({"origin":"https://cb.example.com"})";
    return body + std::string(kRunnerCallbackMaxBytes - body.size(), ' ');
  }();
  struct Case {
    std::string name;
    std::string engine_url;
    std::string instance_id;
    std::optional<std::string> file;  // nullopt: no such file
    bool read_fails = false;
    std::string want;  // the URL, or the error text
  };
  // Only host and port are taken from the callback: the engine's 8443 becomes 9443, or disappears
  // when the origin names no port, while scheme, path and query stay. A trailing "/" in the origin
  // is tolerated, but any longer path, a user, a query or a fragment is refused. The last row has
  // a valid callback and still fails, because the engine URL is plain ws.
  const std::vector<Case> cases = {
      {"no file", engine, "abc_-1", std::nullopt, false, engine},
      {"origin host replaces the engine's", engine, "abc", R"({"origin":"https://cb.example.com:9443/"})", false,
       "wss://cb.example.com:9443/internal/runner/connect?a=1&b=2"},
      {"exactly 4096 bytes", engine, "abc", padded_origin, false,
       "wss://cb.example.com/internal/runner/connect?a=1&b=2"},
      {"4097 bytes", engine, "abc", padded_origin + " ", false, "invalid Runner callback"},
      {"identity with a dot", engine, "a.b", std::nullopt, false, "invalid Runner callback identity"},
      {"identity too long", engine, std::string(129, 'a'), std::nullopt, false, "invalid Runner callback identity"},
      {"empty identity", engine, "", std::nullopt, false, "invalid Runner callback identity"},
      {"unreadable", engine, "abc", std::nullopt, true, "Runner callback could not be read"},
      {"not an object", engine, "abc", R"(["https://cb"])", false, "invalid Runner callback"},
      {"origin not a string", engine, "abc", R"({"origin":7})", false, "invalid Runner callback"},
      {"no origin", engine, "abc", R"({"url":"https://cb"})", false, "invalid Runner callback"},
      {"not JSON", engine, "abc", "origin=https://cb", false, "invalid Runner callback"},
      {"http origin", engine, "abc", R"({"origin":"http://cb.example.com"})", false,
       "invalid Runner callback origin"},
      {"origin with a path", engine, "abc", R"({"origin":"https://cb.example.com/x"})", false,
       "invalid Runner callback origin"},
      {"origin with a user", engine, "abc", R"({"origin":"https://u@cb.example.com"})", false,
       "invalid Runner callback origin"},
      {"origin with a query", engine, "abc", R"({"origin":"https://cb.example.com?x=1"})", false,
       "invalid Runner callback origin"},
      {"origin with a fragment", engine, "abc", R"({"origin":"https://cb.example.com#f"})", false,
       "invalid Runner callback origin"},
      {"origin without a host", engine, "abc", R"({"origin":"https:///"})", false,
       "invalid Runner callback origin"},
      {"plain ws engine URL", "ws://engine/c", "abc", R"({"origin":"https://cb.example.com"})", false,
       "invalid initial Runner callback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the reader is not called, as when the identity is refused before a path is
    // built.
    std::string asked;
    RunnerCallbackReader read = [&](std::string_view path) -> base::Result<std::string> {
      asked = std::string(path);
      if (c.read_fails) return base::Unexpected("permission denied");
      // The "no such file" answer is wrapped, so the code must recognise it by matching the error
      // chain and not by its text. The plain "permission denied" above does not match and has to
      // end in an error instead of the unchanged URL.
      if (!c.file) return base::Unexpected(base::Wrap(base::ErrNotExist(), "open " + std::string(path)));
      return *c.file;
    };
    auto got = RunnerCallbackURL(c.engine_url, c.instance_id, read);
    // `want` holds either a URL or an error text, so one comparison covers both outcomes.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
    // Whenever a file was asked for, its path must be the fixed folder, the identity and ".json".
    // This is why the identity may not contain characters such as a dot.
    if (!asked.empty()) {
      EXPECT_EQ(asked, "/run/kelvara/runner-callbacks/" + c.instance_id + ".json");
    }
  }
  // This build never finds a callback file.
  auto built_in = RunnerCallbackURL(engine, "abc", nullptr);
  ASSERT_TRUE(built_in);
  EXPECT_EQ(*built_in, engine);
}

// Starts from a dispatch without a spec, then reuses one dispatch and breaks one field at a time,
// so each refusal has a single cause.
TEST(RunnerServeTest, AdapterFactory) {
  runnerproto::DispatchTurn without;
  auto missing = RunnerAdapterFactory()(without);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "direct-model dispatch is missing the LLM adapter spec");

  runnerproto::DispatchTurn with;
  with.llm_adapter = runnerproto::LLMAdapterSpec{.provider = "openai", .protocol = "openai",
                                                 .base_url = "https://api.example/v1"};
  with.byok_key = "sk-test";
  llm::AdapterConfig config = AdapterConfigForDispatch(with);
  EXPECT_EQ(config.provider, "openai");
  EXPECT_EQ(config.protocol, "openai");
  EXPECT_EQ(config.base_url, "https://api.example/v1");
  EXPECT_EQ(config.api_key, "sk-test");
  auto adapter = RunnerAdapterFactory()(with);
  ASSERT_TRUE(adapter) << adapter.error().Text();
  EXPECT_EQ((*adapter)->Provider(), "openai");

  // The factory's refusals come back unchanged.
  with.llm_adapter->protocol = "cohere";
  auto unsupported = RunnerAdapterFactory()(with);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Text(), "unsupported protocol: cohere");
  with.llm_adapter->protocol = "anthropic";
  with.byok_key.clear();
  auto keyless = RunnerAdapterFactory()(with);
  ASSERT_FALSE(keyless);
  // The typed `ProviderError` must still be reachable; turning the factory's failure into a plain
  // text error would lose it for callers that inspect the type.
  ASSERT_NE(base::As<llm::ProviderError>(keyless.error()), nullptr);
  EXPECT_EQ(base::As<llm::ProviderError>(keyless.error())->message, "API key is required");
}

// The first two calls fail on their arguments and the run counter must still be 0 afterwards. The
// third passes the checks and fails in the run itself.
TEST(RunnerServeTest, ConformanceChecksBeforeItRuns) {
  cmdtest::Script script;
  auto calls = std::make_shared<cmdtest::Calls>();
  cmdtest::FakePrograms programs(script, calls);
  auto runtime = ResolveRunnerRuntime(programs);
  ASSERT_TRUE(runtime) << runtime.error().Text();
  const base::Context bg = base::Context::Background();
  int runs = 0;
  // Takes any arguments, counts the call and fails, so it serves both to prove that no run was
  // started and to supply a failing run.
  const ManagedRuntimeConformanceRun never = [&runs](auto&&...)
      -> base::Result<acpexec::ManagedRuntimeConformanceEvidence> {
    ++runs;
    return base::Unexpected("the run failed");
  };
  // Gives an empty string on success and the error text otherwise; only the output path and the
  // source SHA vary between calls.
  auto run = [&](std::string_view output, std::string_view sha) {
    base::Status st = RunManagedRuntimeConformanceCommand(bg, output, sha, "t", "linux", "amd64", "1.2.3.4:80",
                                                          programs, never);
    return st ? std::string() : st.error().Text();
  };
  EXPECT_EQ(run("  ", runtime->source_sha), "--conformance-output is required");
  EXPECT_EQ(run("/tmp/out.json", "other"),
            "this Runner was built from " + runtime->source_sha + ", not the requested other");
  EXPECT_EQ(runs, 0);
  platform::TempFolder dir;
  const std::string out = dir.path() + "/out.json";
  EXPECT_EQ(run(out, runtime->source_sha), "the run failed");
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(platform::DefaultFileSystem().Stat(out)) << "a failed run writes no evidence";
}

// The injected run fills in only the source SHA and the target. The bundle hash, contract versions
// and inventory digest read back below must therefore have been added by the command.
TEST(RunnerServeTest, ConformanceWritesTheCompletedEvidence) {
  cmdtest::Script script;
  auto calls = std::make_shared<cmdtest::Calls>();
  cmdtest::FakePrograms programs(script, calls);
  auto runtime = ResolveRunnerRuntime(programs);
  ASSERT_TRUE(runtime) << runtime.error().Text();
  std::vector<std::string> seen;
  const ManagedRuntimeConformanceRun fake =
      [&seen](const base::Context&, std::string_view sha, std::string_view target, std::string_view os,
              std::string_view arch, std::string_view probe, const std::string& root,
              std::vector<std::string>) -> base::Result<acpexec::ManagedRuntimeConformanceEvidence> {
    seen = {std::string(sha), std::string(target), std::string(os), std::string(arch), std::string(probe), root};
    acpexec::ManagedRuntimeConformanceEvidence ev;
    ev.source_sha = std::string(sha);
    ev.target = std::string(target);
    return ev;
  };
  platform::TempFolder dir;
  // Neither "a" nor "b" exists yet, so the command has to create both parents, and the spaces put
  // around the path below must be trimmed first.
  const std::string out = dir.path() + "/a/b/evidence.json";
  ASSERT_TRUE(RunManagedRuntimeConformanceCommand(base::Context::Background(), " " + out + " ",
                                                  runtime->source_sha, "runner-linux-amd64", "linux", "amd64",
                                                  "10.0.0.1:443", programs, fake));
  // Fails the test if the run was not called, before the entries are read by index.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1], "runner-linux-amd64");
  EXPECT_EQ(seen[4], "10.0.0.1:443");
  EXPECT_TRUE(seen[5].ends_with("/.local/share/kelvara/programs")) << seen[5];
  platform::FileSystem& fs = platform::DefaultFileSystem();
  auto info = fs.Stat(out);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm(), 0600u);
  // Checks that the folder has no permission bit outside 0755 rather than exactly 0755, since the
  // process umask may clear bits. 0700 passes; 0775 fails, because masking it gives 0755.
  EXPECT_EQ(fs.Stat(dir.path() + "/a/b")->Perm() & 0755u, fs.Stat(dir.path() + "/a/b")->Perm());
  auto text = fs.ReadFile(out);
  ASSERT_TRUE(text);
  ASSERT_TRUE(text->ends_with("}\n"));
  // The first newline being the last character means there is exactly one, so the evidence is a
  // single line.
  EXPECT_EQ(text->find('\n'), text->size() - 1) << "one compact line";
  auto back = base::Decode<acpexec::ManagedRuntimeConformanceEvidence>(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->runner_sha256, runtime->bundle_sha256);
  EXPECT_EQ(back->startup_contract_version, "runner-startup-v1");
  EXPECT_EQ(back->projection_contract_version, "provider-credential-projection-v1");
  EXPECT_EQ(back->runtime_component_inventory_digest, runtime->inventory_digest);
  // Also pins "source_sha" as the first key, which decoding the JSON would not notice.
  EXPECT_TRUE(text->starts_with(R"({"source_sha":")")) << *text;
}

// ---- the reconnect loop ----

// What the loop did, in order: "dial ok", "dial fail", "redial ok",
// "redial fail", "wait 250ms", "close".
struct LoopTrace {
  std::vector<std::string> events;
  // Results are taken from the front, and an empty queue counts as a failure. A test only lists
  // results up to its last success.
  std::deque<bool> dial_results;    // true: succeeds
  std::deque<bool> redial_results;  // true: succeeds
  int stop_at_wait = 0;             // the ctx ends during this wait (1-based)
  // Makes the context end from inside `Done()` while the link stays up, in place of a link that
  // ends at once.
  bool stop_while_connected = false;
  std::string close_error;
};

// A scripted connection that records its calls in the trace. It holds the trace by reference, so
// the trace must outlive the connection, and it keeps its own copy of the cancel function.
class FakeConnection final : public RunnerDialConnection {
 public:
  FakeConnection(LoopTrace& trace, base::CancelFunc cancel) : trace_(trace), cancel_(std::move(cancel)) {}
  base::Status Close() override {
    trace_.events.push_back("close");
    if (!trace_.close_error.empty()) return base::Unexpected(trace_.close_error);
    return base::Ok();
  }
  // Returns a new signal per call. In the normal mode it has fired before the loop sees it, so the
  // link counts as ended immediately. With `stop_while_connected` it does not fire, and the ended
  // context is the loop's only way out.
  std::shared_ptr<const base::Signal> Done() override {
    auto done = std::make_shared<base::Signal>();
    if (trace_.stop_while_connected) {
      cancel_();  // a signal arrives while the link is up
    } else {
      done->Fire();  // every link ends at once
    }
    return done;
  }
  base::Status Redial(const base::Context&) override {
    const bool ok = Next(trace_.redial_results);
    trace_.events.push_back(ok ? "redial ok" : "redial fail");
    if (!ok) return base::Unexpected("runner redial: refused");
    return base::Ok();
  }
  // Static so that the dial function in `RunLoop` can use the same rule before any connection
  // exists.
  static bool Next(std::deque<bool>& results) {
    if (results.empty()) return false;
    bool ok = results.front();
    results.pop_front();
    return ok;
  }

 private:
  LoopTrace& trace_;
  base::CancelFunc cancel_;
};

struct LoopResult {
  std::string status;  // "" when it succeeded
  std::vector<std::string> log;
};

// Runs the loop to its end with scripted dials and waits, then reduces its log to "phase retry_in"
// pairs. The trace must contain a stop, either at a wait or while connected, or the loop would not
// end.
LoopResult RunLoop(LoopTrace& trace, base::Duration initial) {
  auto out = std::make_shared<logging::logtest::RecordingWriter>();
  const logging::Logger logger(logging::NewTextHandler(out));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int waits = 0;
  RunnerDialFunc dial = [&](const base::Context&) -> base::Result<std::shared_ptr<RunnerDialConnection>> {
    const bool ok = FakeConnection::Next(trace.dial_results);
    trace.events.push_back(ok ? "dial ok" : "dial fail");
    if (!ok) return base::Unexpected("runner dial: connection refused");
    return std::make_shared<FakeConnection>(trace, cancel);
  };
  // Records the requested wait before possibly cancelling, so the wait during which the context
  // ends still appears in the trace. It returns at once, reporting true if the context has ended,
  // as the `BackoffWait` contract asks.
  BackoffWait wait = [&](const base::Context& c, base::Duration d) {
    trace.events.push_back("wait " + d.String());
    if (++waits == trace.stop_at_wait) cancel();
    return c.Done();
  };
  base::Status st = RunRunnerReconnectLoop(ctx, dial, initial, logger, wait);
  cancel();
  LoopResult r{st ? "" : st.error().Text(), {}};
  for (const std::string& line : out->Writes()) {
    // Searches for " key=" and skips key length plus 2 for the space and the "=", then reads up to
    // the next space or newline. " retry_in=250ms" gives "250ms"; a missing key gives an empty
    // string.
    const auto field = [&](std::string_view key) {
      size_t at = line.find(" " + std::string(key) + "=");
      if (at == std::string::npos) return std::string();
      at += key.size() + 2;
      return line.substr(at, line.find_first_of(" \n", at) - at);
    };
    // Holds for each line written, so any other message or level logged by the loop fails the
    // test.
    EXPECT_THAT(line, HasSubstr("level=WARN msg=\"runner dial failed; retrying\""));
    r.log.push_back(field("phase") + " " + field("retry_in"));
  }
  return r;
}

// The zero duration selects the 250 ms default. Five doublings reach 8 s, and the remaining waits
// stay there.
TEST(ReconnectLoopTest, FailedDialsBackOffFrom250msTo8s) {
  LoopTrace trace;
  trace.stop_at_wait = 8;
  LoopResult r = RunLoop(trace, base::Duration());
  EXPECT_EQ(r.status, "");
  EXPECT_THAT(r.log, ElementsAre("dial 250ms", "dial 500ms", "dial 1s", "dial 2s", "dial 4s", "dial 8s", "dial 8s",
                                 "dial 8s"));
  EXPECT_THAT(trace.events, ElementsAre("dial fail", "wait 250ms", "dial fail", "wait 500ms", "dial fail", "wait 1s",
                                        "dial fail", "wait 2s", "dial fail", "wait 4s", "dial fail", "wait 8s",
                                        "dial fail", "wait 8s", "dial fail", "wait 8s"));
}

// A link that ended also costs a wait, but an unlogged one, which is why seven waits leave only
// four log lines. Each good link resets the wait to 250 ms and the following failure continues at
// 500 ms. After "dial ok" no further dial appears, and the close error becomes the loop's result.
TEST(ReconnectLoopTest, OnceConnectedOnlyRedialsAndStartsOverAfterEachGoodLink) {
  LoopTrace trace;
  trace.dial_results = {false, true};
  trace.redial_results = {false, false, true, true};
  trace.stop_at_wait = 7;
  trace.close_error = "close failed";
  LoopResult r = RunLoop(trace, kInitialReconnectBackoff);
  EXPECT_EQ(r.status, "close failed");
  EXPECT_THAT(r.log, ElementsAre("dial 250ms", "redial 500ms", "redial 1s", "redial 500ms"));
  EXPECT_THAT(trace.events,
              ElementsAreArray({"dial fail", "wait 250ms", "dial ok", "wait 250ms", "redial fail", "wait 500ms",
                                "redial fail", "wait 1s", "redial ok", "wait 250ms", "redial ok", "wait 250ms",
                                "redial fail", "wait 500ms", "close"}));
}

// The connection is closed exactly once if there is one, whether the context ends during a link or
// during a back-off. Without a connection there is no close and the result is success.
TEST(ReconnectLoopTest, EndOfContextClosesTheConnection) {
  struct Case {
    std::string name;
    LoopTrace trace;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  {
    LoopTrace t;
    t.dial_results = {true};
    t.stop_while_connected = true;
    cases.push_back({"while connected", std::move(t), {"dial ok", "close"}});
  }
  {
    LoopTrace t;
    t.dial_results = {true};
    t.redial_results = {false};
    t.stop_at_wait = 2;
    cases.push_back({"during a back-off", std::move(t), {"dial ok", "wait 250ms", "redial fail", "wait 500ms", "close"}});
  }
  {
    LoopTrace t;
    t.stop_at_wait = 1;
    cases.push_back({"without a connection", std::move(t), {"dial fail", "wait 250ms"}});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A negative initial back-off must act like zero, so the waits expected above start at 250 ms.
    LoopResult r = RunLoop(c.trace, std::chrono::milliseconds(-5));
    EXPECT_EQ(r.status, "");
    EXPECT_THAT(c.trace.events, ElementsAreArray(c.want));
  }
}

// From 3 s the waits are 3 s and 6 s, and the next doubling to 12 s is cut to 8 s. The cap need
// not be a power-of-two multiple of the start.
TEST(ReconnectLoopTest, InitialBackoffIsKeptWhenPositive) {
  LoopTrace trace;
  trace.stop_at_wait = 3;
  RunLoop(trace, std::chrono::seconds(3));
  EXPECT_THAT(trace.events, ElementsAre("dial fail", "wait 3s", "dial fail", "wait 6s", "dial fail", "wait 8s"));
}

// The context is checked before the first dial, and an early end is a normal return and not an
// error.
TEST(ReconnectLoopTest, EndedContextDialsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  int dials = 0;
  base::Status st = RunRunnerReconnectLoop(
      ctx,
      [&](const base::Context&) -> base::Result<std::shared_ptr<RunnerDialConnection>> {
        ++dials;
        return base::Unexpected("unused");
      },
      kInitialReconnectBackoff, logging::Logger());
  EXPECT_TRUE(st);
  EXPECT_EQ(dials, 0);
}

// The wiring lacks the required agent programs, so these errors are only reachable if the words
// are checked before anything uses it.
TEST(RunnerServeTest, StrayWordsAndBadFlagsFailBeforeAnythingElse) {
  cmdtest::RecordedStdio io;
  ServeWiring wiring;  // no agent programs: nothing past the flags may run
  auto run = [&](const Words& words) {
    base::Status st = RunRunnerServe(words, io.stdio(), MapLookup({}), wiring);
    return st ? std::string() : st.error().Text();
  };
  EXPECT_EQ(run({"stray"}), R"(kelvara runner serve takes no arguments, only flags: ["stray"])");
  // "r" is consumed as the value of --runner-id and is not reported. The stray words are quoted
  // one by one, so "b c" remains visible as a single word.
  EXPECT_EQ(run({"--runner-id", "r", "a", "b c"}),
            R"(kelvara runner serve takes no arguments, only flags: ["a" "b c"])");
  // Has to stay ahead of the next run, which shares the same stdio: stray words print no usage,
  // whereas an unknown flag does.
  EXPECT_EQ(io.err->Text(), "");
  EXPECT_EQ(run({"--bogus"}), "flag provided but not defined: -bogus");
  EXPECT_THAT(io.err->Text(), HasSubstr("Usage of kelvara runner serve:"));
  EXPECT_THAT(io.err->Text(), HasSubstr("-managed-runtime-conformance"));
}

}  // namespace
}  // namespace kelvara::cmd
