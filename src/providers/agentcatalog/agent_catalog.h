// The agent providers the system knows: each under a stable ID and its
// aliases, with where it runs, the pinned programs of its cloud runtime and
// the ways a user signs it in. The built-in table is filled once at start
// and read without locking from then on; a defect in it stops the program.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvara::agentcatalog {

// "subscription" or "token".
using SignInKind = std::string;
inline constexpr std::string_view kSubscription = "subscription";
inline constexpr std::string_view kToken = "token";

// The name of a subscription sign-in flow.
using SubscriptionFlow = std::string;

// A place an agent runs in, one bit each.
enum class Place : std::uint8_t {
  kCloud = 1,  // the service's managed runtime
};

// A set of places.
struct RunsIn {
  std::uint8_t bits = 0;
  bool Includes(Place place) const { return (bits & static_cast<std::uint8_t>(place)) != 0; }
  bool operator==(const RunsIn&) const = default;
};
inline constexpr RunsIn kCloud{static_cast<std::uint8_t>(Place::kCloud)};

// The pinned programs (by program name) that run an agent in the cloud:
// either an adapter driving a CLI, or one native ACP agent program.
struct CloudRuntime {
  std::string cli_component = {};
  std::string adapter_component = {};
  std::string agent_component = {};
  bool operator==(const CloudRuntime&) const = default;
};

// One way to sign an agent in. `flow` is used by subscription methods,
// `env_var` (the variable that carries the token) by token methods.
struct SignInMethod {
  SignInKind kind = {};
  std::string label = {};
  SubscriptionFlow flow = {};
  std::string env_var = {};
  bool operator==(const SignInMethod&) const = default;
};

SignInMethod Subscription(std::string flow, std::string label);
SignInMethod Token(std::string env_var, std::string label);

// A declared agent provider.
struct Agent {
  std::string id = {};
  std::vector<std::string> aliases = {};
  RunsIn runs_in = {};
  std::optional<CloudRuntime> cloud_runtime = {};
  std::vector<SignInMethod> sign_in = {};

  // The first rule the declaration breaks, e.g. "agent \"x\" declares no
  // sign-in method"; none for a valid one.
  base::Status Validate() const;
  // Whether the agent declares at least one sign-in method.
  bool HasAccountCredential() const { return !sign_in.empty(); }
  bool operator==(const Agent&) const = default;
};

// A catalog under construction: the ID and every alias of an agent are keys
// to the same declaration. Built-in use only; not thread-safe while filled.
class Registry {
 public:
  // Validates `agent` and files it under its ID and then each alias, keys
  // untrimmed. Fails with "agentcatalog: <validation error>" or
  // "agentcatalog: duplicate declaration for provider \"key\"" and then
  // files nothing.
  base::Status Register(Agent agent);
  std::optional<Agent> Lookup(std::string_view provider) const;

 private:
  std::map<std::string, Agent, std::less<>> agents_;
};

// The built-in agent named by `provider` (an ID or an alias, surrounding
// white space trimmed, compared case-sensitively); nullopt when unknown.
std::optional<Agent> Lookup(std::string_view provider);

}  // namespace kelvara::agentcatalog
