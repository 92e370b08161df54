/*
 * Checks the agent catalog from three sides: look-ups in the built-in table, the rules of
 * Agent::Validate with their exact messages, and the refusal of repeated keys by a Registry. The
 * look-up tests read the table built at program start, while the registry test fills a local one
 * and leaves the built-in table alone. Valid supplies the correct agent that the validation and
 * registry tests then alter.
 */
#include "providers/agentcatalog/agent_catalog.h"

#include <gtest/gtest.h>

namespace kelvara::agentcatalog {
namespace {

TEST(Lookup, TrimsButKeepsCase) {
  auto codex = Lookup(" codex\t");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->id, "codex-acp");
  EXPECT_FALSE(Lookup("Codex"));
  EXPECT_FALSE(Lookup("codex-cli"));  // a program name, not a provider
}

// Compares whole declarations, so an alias entry that differed from the ID entry in any field
// would fail.
TEST(Lookup, AliasGivesTheRealDeclaration) {
  auto claude = Lookup("claude-code");
  ASSERT_TRUE(claude);
  EXPECT_EQ(*claude, *Lookup("claude-acp"));
  EXPECT_EQ(claude->id, "claude-acp");
  ASSERT_TRUE(claude->cloud_runtime);
  EXPECT_EQ(claude->cloud_runtime->adapter_component, "claude-agent-acp");
  EXPECT_EQ(claude->cloud_runtime->cli_component, "claude-code-cli");
  ASSERT_EQ(claude->sign_in.size(), 2u);
  EXPECT_EQ(claude->sign_in[1], Token("ANTHROPIC_API_KEY", "Use an API key or token"));
}

// The IDs are listed by hand, so an agent added to the built-in table is covered only once it is
// added here too.
TEST(Lookup, EveryDeclaredAgentIsValidAndSignsIn) {
  for (const char* id :
       {"antigravity-cli", "claude-acp", "codex-acp", "github-copilot-cli", "grok-build"}) {
    auto agent = Lookup(id);
    ASSERT_TRUE(agent) << id;
    EXPECT_TRUE(agent->Validate()) << id;
    EXPECT_TRUE(agent->HasAccountCredential()) << id;
    EXPECT_TRUE(agent->runs_in.Includes(Place::kCloud)) << id;
  }
  for (const char* alias : {"antigravity", "copilot", "grok"}) {
    auto agent = Lookup(alias);
    ASSERT_TRUE(agent) << alias;
    // These three agents are native programs whose component has the same name as their ID. The
    // two agents driven through an adapter are left out because their agent_component is empty.
    EXPECT_EQ(agent->cloud_runtime->agent_component, agent->id);
  }
}

// The smallest agent used here that passes every rule: one sign-in method, a native component and
// no aliases. A test changes one thing and knows that any error comes from that change.
Agent Valid() {
  return Agent{.id = "x",
               .runs_in = kCloud,
               .cloud_runtime = CloudRuntime{.agent_component = "x"},
               .sign_in = {Subscription("f", "Sign in")}};
}

// Several cases break two rules at once to pin down the order of the checks. The blank ID also has
// no sign-in method, for instance, and the message has to be the one about the ID.
TEST(Validate, FirstBrokenRuleWins) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*change)(Agent&);
    const char* want;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](Agent&) {}, ""},
      {"blank id",
       [](Agent& a) {
         a.id = " ";
         a.sign_in.clear();
       },
       "agent ID is required"},
      {"no sign-in",
       [](Agent& a) {
         a.sign_in.clear();
         a.runs_in = {};
       },
       "agent \"x\" declares no sign-in method"},
      {"nowhere", [](Agent& a) { a.runs_in = {}; }, "agent \"x\" declares nowhere to run"},
      {"token without variable or label", [](Agent& a) { a.sign_in = {Token(" ", "")}; },
       "agent \"x\" declares a token sign-in with no environment variable"},
      {"subscription without flow", [](Agent& a) { a.sign_in = {Subscription("", "L")}; },
       "agent \"x\" declares a subscription sign-in with no flow"},
      {"unknown kind before blank label",
       [](Agent& a) { a.sign_in = {SignInMethod{.kind = "oauth", .flow = "f"}}; },
       "agent \"x\" declares unknown sign-in kind \"oauth\""},
      {"blank label", [](Agent& a) { a.sign_in.push_back(Token("V", "\t")); },
       "agent \"x\" declares a token sign-in with no label"},
      {"cloud without runtime", [](Agent& a) { a.cloud_runtime.reset(); },
       "agent \"x\" runs in the cloud but names no runtime components"},
      {"agent beside CLI", [](Agent& a) { a.cloud_runtime->cli_component = "c"; },
       "agent \"x\" names a native agent component beside an adapter or CLI"},
      {"agent beside a blank adapter, untrimmed",
       [](Agent& a) { a.cloud_runtime->adapter_component = " "; },
       "agent \"x\" names a native agent component beside an adapter or CLI"},
      {"only a CLI", [](Agent& a) { a.cloud_runtime = CloudRuntime{.cli_component = "c"}; },
       "agent \"x\" runs in the cloud but names no adapter component"},
      {"adapter without CLI",
       [](Agent& a) { a.cloud_runtime = CloudRuntime{.adapter_component = "a"}; }, ""},
      {"runtime outside the cloud", [](Agent& a) { a.runs_in = RunsIn{.bits = 2}; },
       "agent \"x\" names cloud runtime components but does not run in the cloud"},
      {"no runtime outside the cloud",
       [](Agent& a) {
         // The value 2 is not zero, so the agent does run somewhere, but 2 & 1 is 0, so that place
         // is not the cloud. Validate then skips the cloud rules.
         a.runs_in = RunsIn{.bits = 2};
         a.cloud_runtime.reset();
       },
       ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a new agent, so changes do not carry over to the next one.
    Agent agent = Valid();
    c.change(agent);
    auto st = agent.Validate();
    if (std::string(c.want).empty()) {
      // The text after << is evaluated only when the check fails, so the error is not read from a
      // status that succeeded.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

// The steps build on one another: "a" and its alias "b" are filed first, and the later agents
// collide with those keys or with themselves.
TEST(Registry, RefusesRepeatedKeysAndFilesNothing) {
  Registry registry;
  Agent first = Valid();
  first.id = "a";
  first.aliases = {"b"};
  ASSERT_TRUE(registry.Register(first));

  Agent alias_is_id = Valid();
  alias_is_id.id = "c";
  // An alias that equals an ID already filed. The new ID "c" is free, so finding "c" afterwards
  // would show that the agent had been stored in part.
  alias_is_id.aliases = {"a"};
  auto st = registry.Register(alias_is_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "agentcatalog: duplicate declaration for provider \"a\"");
  EXPECT_FALSE(registry.Lookup("c"));

  Agent same_id = Valid();
  // The reverse case: a new ID that equals an earlier alias, as IDs and aliases share one set of
  // keys.
  same_id.id = "b";
  EXPECT_EQ(registry.Register(same_id).error().Text(),
            "agentcatalog: duplicate declaration for provider \"b\"");

  Agent self_alias = Valid();
  self_alias.id = "d";
  // Here the registry has no "d" at all; the clash is within the declaration itself.
  self_alias.aliases = {"d"};
  EXPECT_EQ(registry.Register(self_alias).error().Text(),
            "agentcatalog: duplicate declaration for provider \"d\"");

  Agent invalid = Valid();
  invalid.sign_in.clear();
  // A validation error comes back with the catalog's prefix in front of the unchanged message.
  EXPECT_EQ(registry.Register(invalid).error().Text(),
            "agentcatalog: agent \"x\" declares no sign-in method");
  // Alias "b" still leads to the first agent, so the refused agent with ID "b" did not replace it.
  // The spaces show that a local Registry trims the query as well.
  EXPECT_EQ(registry.Lookup(" b ")->id, "a");
}

}  // namespace
}  // namespace kelvara::agentcatalog
