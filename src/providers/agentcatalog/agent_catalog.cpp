/*
 * Holds the built-in table of agents and answers look-ups in it by ID or alias. Declare and the
 * sign-in helpers build plain Agent values without checking them; Registry::Register then
 * validates each one and files a copy under every key. The table is built once, inside Builtin,
 * and is forced into being during static initialisation. A declaration that breaks a rule or
 * repeats a key aborts the program, so a look-up only ever sees the full table.
 */
#include "providers/agentcatalog/agent_catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/quote.h"
#include "base/unicode.h"

namespace kelvara::agentcatalog {
namespace {

// White space alone counts as empty, so " " does not pass for a name or label.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Status Refuse(const Agent& agent, std::string_view what) {
  return base::Unexpected("agent " + base::Quote(agent.id) + " " + std::string(what));
}

// The detail that belongs to the kind is checked before the label, so a token method lacking both
// is reported for its variable. By the time the label is checked the kind is one of the two known
// ones and can go into the message.
base::Status ValidateSignIn(const Agent& agent, const SignInMethod& method) {
  if (method.kind == kToken) {
    if (Blank(method.env_var)) {
      return Refuse(agent, "declares a token sign-in with no environment variable");
    }
  } else if (method.kind == kSubscription) {
    if (Blank(method.flow)) return Refuse(agent, "declares a subscription sign-in with no flow");
  } else {
    return Refuse(agent, "declares unknown sign-in kind " + base::Quote(method.kind));
  }
  if (Blank(method.label)) {
    return Refuse(agent, "declares a " + method.kind + " sign-in with no label");
  }
  return base::Ok();
}

base::Status ValidateCloud(const Agent& agent) {
  if (!agent.cloud_runtime) {
    return Refuse(agent, "runs in the cloud but names no runtime components");
  }
  const CloudRuntime& rt = *agent.cloud_runtime;
  // The adapter and CLI are tested with empty() and not Blank, so even an adapter of " " beside a
  // native agent is refused.
  if (!Blank(rt.agent_component) && (!rt.adapter_component.empty() || !rt.cli_component.empty())) {
    return Refuse(agent, "names a native agent component beside an adapter or CLI");
  }
  // A CLI on its own is not enough, since an adapter has to drive it. An adapter without a CLI
  // passes.
  if (Blank(rt.agent_component) && Blank(rt.adapter_component)) {
    return Refuse(agent, "runs in the cloud but names no adapter component");
  }
  return base::Ok();
}

// Shorthand for the table below: each agent made here runs in the cloud and has exactly one alias.
Agent Declare(std::string id, std::string alias, CloudRuntime runtime,
              std::vector<SignInMethod> sign_in) {
  return Agent{.id = std::move(id),
               .aliases = {std::move(alias)},
               .runs_in = kCloud,
               .cloud_runtime = std::move(runtime),
               .sign_in = std::move(sign_in)};
}

Registry BuildBuiltin() {
  // The designated initialisers must keep the member order of CloudRuntime, with the CLI before
  // the adapter, or the code will not compile.
  const Agent agents[] = {
      Declare("antigravity-cli", "antigravity", {.agent_component = "antigravity-cli"},
              {Subscription("antigravity_subscription", "Sign in with Google")}),
      Declare("claude-acp", "claude-code",
              {.cli_component = "claude-code-cli", .adapter_component = "claude-agent-acp"},
              {Subscription("claude_subscription", "Sign in with Claude subscription"),
               Token("ANTHROPIC_API_KEY", "Use an API key or token")}),
      Declare("codex-acp", "codex",
              {.cli_component = "codex-cli", .adapter_component = "codex-acp"},
              {Subscription("chatgpt_subscription", "Sign in with ChatGPT subscription"),
               Token("OPENAI_API_KEY", "Use an API key or token")}),
      Declare("github-copilot-cli", "copilot", {.agent_component = "github-copilot-cli"},
              {Subscription("copilot_subscription", "Sign in with GitHub Copilot subscription")}),
      Declare("grok-build", "grok", {.agent_component = "grok-build"},
              {Subscription("grok_subscription", "Sign in with Grok subscription")}),
  };
  Registry registry;
  for (const Agent& agent : agents) {
    if (auto st = registry.Register(agent); !st) {
      // A defect of the table above: no partial catalog may ever be used.
      std::fprintf(stderr, "%s\n", st.error().Text().c_str());
      std::abort();
    }
  }
  return registry;
}

const Registry& Builtin() {
  // A function-local static is built on the first call, and once only, even if several threads
  // arrive together.
  static const Registry registry = BuildBuiltin();
  return registry;
}

// Fills the table during static initialisation, so a defect stops the
// program at start rather than at its first look-up.
[[maybe_unused]] const Registry& kBuiltinAtStart = Builtin();

}  // namespace

// Sets only the fields of its kind and leaves env_var empty. An empty flow or label is not caught
// here but by Agent::Validate.
SignInMethod Subscription(std::string flow, std::string label) {
  return SignInMethod{
      .kind = std::string(kSubscription), .label = std::move(label), .flow = std::move(flow)};
}

SignInMethod Token(std::string env_var, std::string label) {
  return SignInMethod{
      .kind = std::string(kToken), .label = std::move(label), .env_var = std::move(env_var)};
}

// The order of the checks decides which error is reported. The ID comes first because every later
// message quotes it.
base::Status Agent::Validate() const {
  if (Blank(id)) return base::Unexpected("agent ID is required");
  if (sign_in.empty()) return Refuse(*this, "declares no sign-in method");
  if (runs_in.bits == 0) return Refuse(*this, "declares nowhere to run");
  for (const SignInMethod& method : sign_in) KV_RETURN_IF_ERROR(ValidateSignIn(*this, method));
  if (runs_in.Includes(Place::kCloud)) return ValidateCloud(*this);
  // Reached only by agents that do not run in the cloud, for which a runtime would be a
  // contradiction.
  if (cloud_runtime) {
    return Refuse(*this, "names cloud runtime components but does not run in the cloud");
  }
  return base::Ok();
}

base::Status Registry::Register(Agent agent) {
  if (auto st = agent.Validate(); !st) {
    return base::Unexpected("agentcatalog: " + st.error().Text());
  }
  std::vector<std::string> keys = {agent.id};
  keys.insert(keys.end(), agent.aliases.begin(), agent.aliases.end());
  // All keys are checked before any is stored, so a refusal leaves the registry as it was. With
  // "a" already filed, an agent "c" with alias "a" passes at "c", fails at "a", and neither key is
  // added.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Searches only the keys before position i. For ID "d" with alias "d", the second key finds
    // the first and is refused, though the map holds no "d" yet.
    const bool repeated = std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i),
                                    keys[i]) != keys.begin() + static_cast<std::ptrdiff_t>(i);
    if (repeated || agents_.contains(keys[i])) {
      return base::Unexpected("agentcatalog: duplicate declaration for provider " +
                              base::Quote(keys[i]));
    }
  }
  // Each key gets its own copy of the whole declaration, so a look-up by alias returns the agent
  // with its real ID.
  for (const std::string& key : keys) agents_.emplace(key, agent);
  return base::Ok();
}

std::optional<Agent> Registry::Lookup(std::string_view provider) const {
  // Only the query is trimmed, and case is left alone: " codex\t" is found, "Codex" is not. The
  // result is a copy that the caller may change freely.
  auto it = agents_.find(base::TrimSpace(provider));
  if (it == agents_.end()) return std::nullopt;
  return it->second;
}

std::optional<Agent> Lookup(std::string_view provider) { return Builtin().Lookup(provider); }

}  // namespace kelvara::agentcatalog
