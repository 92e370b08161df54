// Placeholder sign-in: a managed agent never receives a real credential.
// On each start a Login mints fresh placeholder material shaped like the
// vendor's own credential, says which files, settings and links go into the
// agent's private home, builds the agent's whole environment from the
// caller's with every known real credential variable removed, and adds
// vendor arguments. Writing the result into the home is the caller's.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentprograms/program_catalog.h"
#include "agentprograms/vendor_environment.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_raw.h"

namespace kelvara::agentprograms {

// The vendor shape of a placeholder; any value but these five is refused
// with "invalid provider credential projection type".
using ProviderCredentialProjectionType = std::string;
inline constexpr std::string_view kClaudeOAuthToken = "claude_oauth_token";
inline constexpr std::string_view kCodexAccessToken = "codex_access_token";
inline constexpr std::string_view kGrokAccessToken = "grok_access_token";
inline constexpr std::string_view kCopilotAccessToken = "copilot_access_token";
inline constexpr std::string_view kAntigravityAccessToken = "antigravity_access_token";

// "invalid provider credential projection secret": wrapped by every
// read-back failure of placeholder material ("<this>: access_token").
const base::Error& ErrInvalidProjectionSecret();
// "<ErrInvalidProjectionSecret>: <what>", wrapping it.
base::Error InvalidProjectionSecret(std::string_view what);
// Not empty and free of white space and control characters.
bool PlainToken(std::string_view s);

// A Claude subscription plan; empty when all three fields are.
struct ClaudePlan {
  std::vector<std::string> scopes = {};
  std::string subscription_type = {};
  std::string rate_limit_tier = {};
  bool Empty() const {
    return scopes.empty() && subscription_type.empty() && rate_limit_tier.empty();
  }
};

// The plan as Claude Code's material carries it (each key left out when empty).
struct ClaudeSubscriptionContext {
  std::vector<std::string> scopes = {};
  std::string subscription_type = {};
  std::string rate_limit_tier = {};
  static constexpr auto JsonFields() {
    using T = ClaudeSubscriptionContext;
    return base::JsonRecord(
        "agentprograms.ClaudeSubscriptionContext",
        base::JsonField("scopes", &T::scopes, base::kOmitEmpty),
        base::JsonField("subscription_type", &T::subscription_type, base::kOmitEmpty),
        base::JsonField("rate_limit_tier", &T::rate_limit_tier, base::kOmitEmpty));
  }
};

// What Claude Code's material holds: a token and optionally its plan.
struct ClaudeAuthorizationContext {
  std::string access_token = {};
  std::vector<std::string> scopes = {};
  std::string subscription_type = {};
  std::string rate_limit_tier = {};
  static constexpr auto JsonFields() {
    using T = ClaudeAuthorizationContext;
    return base::JsonRecord(
        "agentprograms.ClaudeAuthorizationContext",
        base::JsonField("access_token", &T::access_token),
        base::JsonField("scopes", &T::scopes, base::kOmitEmpty),
        base::JsonField("subscription_type", &T::subscription_type, base::kOmitEmpty),
        base::JsonField("rate_limit_tier", &T::rate_limit_tier, base::kOmitEmpty));
  }

  // Fails, wrapping ErrInvalidProjectionSecret, with "...: access_token",
  // "...: scopes", "...: subscription_type" or "...: rate_limit_tier".
  base::Status Validate() const;
  // The JSON object when a plan field is set, else the bare token.
  base::Result<std::string> Encode() const;
};

// A JSON object of the four keys (trimmed material starting with "{"),
// else the untrimmed material as the token; validated either way.
base::Result<ClaudeAuthorizationContext> ParseClaudeAuthorizationContext(std::string_view material);

// What a start is checked against and started with.
struct Launch {
  ClaudePlan plan = {};                          // Claude Code only
  std::string auth_provider_command = {};        // Grok Build's token command
  std::string package_cache = {};                // shared cache of a program that keeps one
  std::vector<std::string> sandbox_skills = {};  // skill folder paths
  std::string instructions = {};                 // session instructions
};

struct LoginFile {
  std::string name = {};  // relative to the agent home
  std::string data = {};
  bool operator==(const LoginFile&) const = default;
};

// A symbolic link `name` in `folder` (relative to the home) to `target`.
struct HomeLink {
  std::string folder = {};
  std::string name = {};
  std::string target = {};
  bool operator==(const HomeLink&) const = default;
};

// Top-level keys to merge into the JSON file `file` of the home.
struct HomeSettings {
  std::string file = {};
  std::map<std::string, base::RawJSON> values = {};
  bool operator==(const HomeSettings&) const = default;
};

// What a sign-in contributes to one agent start.
struct AgentStart {
  std::vector<LoginFile> files = {};
  std::vector<HomeLink> links = {};
  std::vector<HomeSettings> settings = {};
  agentprograms::Environment environment = {};  // the agent's whole environment
  std::vector<std::string> args = {};           // after the program's own arguments
};

// The placeholder sign-in of one agent program. Immutable; safe for
// concurrent use.
class Login {
 public:
  virtual ~Login() = default;
  // Whether a start with these options may be tried: only Claude Code's
  // login takes a plan.
  virtual base::Status Accepts(const Launch& launch) const = 0;
  // The agent's environment for `material`: the credential-free caller
  // environment with the material read back, then the vendor's pass.
  virtual base::Result<agentprograms::Environment> Environment(
      const agentprograms::Environment& env, std::string_view home, std::string_view material,
      const Launch& launch) const = 0;
  // Mints fresh material and lays out the whole start for the home (an
  // absolute path). A failure returns no start and nothing is written.
  virtual base::Result<AgentStart> Start(const agentprograms::Environment& env,
                                         std::string_view home, const Launch& launch) const = 0;
};

// What distinguishes one program's placeholder sign-in.
struct PlaceholderLoginSpec {
  ProviderCredentialProjectionType kind = {};
  bool takes_plan = false;                       // a Claude subscription plan may be given
  std::string file = {};                         // home file receiving the material; empty for none
  std::optional<ProgramSettings> settings = {};  // only `file` and `values` are used
};
std::shared_ptr<const Login> NewPlaceholderLogin(PlaceholderLoginSpec spec);

// The login of a provider (ID or alias): its agent program's, else its
// CLI's; null when unknown or without one.
std::shared_ptr<const Login> ProviderLogin(std::string_view provider);

// `env` without entries lacking "=" and without every known vendor
// credential variable, then the material's variables for `kind` and `home`.
base::Result<agentprograms::Environment> ChildEnvironment(const agentprograms::Environment& env,
                                                          std::string_view kind,
                                                          std::string_view material,
                                                          std::string_view home);

// Not empty, no surrounding white space, valid UTF-8, no control character.
bool CanonicalNonempty(std::string_view text);

// One link per skill path, in order: {folder, last element, path}.
std::vector<HomeLink> SkillLinks(std::string_view folder, const std::vector<std::string>& skills);

}  // namespace kelvara::agentprograms
