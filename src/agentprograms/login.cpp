/*
 * Mints a random placeholder secret for one agent start and turns it into what the agent reads:
 * environment variables, a login file, settings, arguments and links. Start encodes the secret as
 * material for the login's kind, and Environment strips the parent's credentials before adding
 * variables taken from that material. The material is parsed again on the way, so one that its
 * reader would refuse ends the start early. The token checks and the Claude context's two text
 * forms, bare token and JSON, are also here.
 */
#include "agentprograms/login.h"

#include <openssl/crypto.h>

#include <array>
#include <utility>

#include "agentprograms/pattern.h"
#include "agentprograms/signin_material.h"
#include "base/filepath.h"
#include "base/unicode.h"

namespace kelvara::agentprograms {
namespace {

// Real credential variables of every known vendor: never passed to an agent.
constexpr std::array<std::string_view, 11> kCredentialNames = {
    "ANTHROPIC_API_KEY",           "ANTHROPIC_AUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_TOKEN",     "CLAUDE_CODE_OAUTH_REFRESH_TOKEN",
    "CLAUDE_CODE_OAUTH_SCOPES",    "CLAUDE_CODE_SUBSCRIPTION_TYPE",
    "CLAUDE_CODE_RATE_LIMIT_TIER", "OPENAI_API_KEY",
    "CODEX_ACCESS_TOKEN",          "CODEX_HOME",
    "CLAUDE_CONFIG_DIR",
};
// Prefixes also cover the home variables, so a GROK_HOME or COPILOT_HOME of the parent is gone
// before ReadBack adds its own.
constexpr std::array<std::string_view, 3> kCredentialPrefixes = {"XAI_", "GROK_", "COPILOT_"};
// Google's sign-in and telemetry settings, which only Antigravity reads.
constexpr std::array<std::string_view, 6> kAntigravityPrefixes = {
    "GEMINI_", "GOOGLE_", "CLOUDSDK_", "AGY_", "ANTIGRAVITY_", "OTEL_"};

template <std::size_t N>
bool HasPrefix(std::string_view name, const std::array<std::string_view, N>& prefixes) {
  for (std::string_view p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// `name` must already be normalised, as the comparison is exact. The Antigravity prefixes count
// only for that kind: OTEL_ settings still reach a Codex agent, for example.
bool Dropped(std::string_view name, std::string_view kind) {
  for (std::string_view n : kCredentialNames) {
    if (name == n) return true;
  }
  if (HasPrefix(name, kCredentialPrefixes)) return true;
  return kind == kAntigravityAccessToken && HasPrefix(name, kAntigravityPrefixes);
}

// One leading letter and up to 63 more characters, so 1 to 64 in all. The colon is what sets it
// apart from PlanWord: "user:read" is a scope but no plan word.
bool Scope(std::string_view s) {
  static const RE2& re = Pattern("^[a-z][a-z0-9_:]{0,63}$");
  return RE2::FullMatch(s, re);
}

bool PlanWord(std::string_view s) {
  static const RE2& re = Pattern("^[a-z][a-z0-9_]{0,63}$");
  return RE2::FullMatch(s, re);
}

// Takes a decoded rune, not a byte: 0x80 to 0x9F also occur as later bytes of ordinary UTF-8
// characters, which a bytewise test would refuse.
bool Control(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Checks the material by its kind and appends the variables that carry it. It must run after the
// parent's entries are filtered, because the names it adds are themselves on the dropped lists. A
// failed parse returns an error, and the caller then discards `out`.
base::Status ReadBack(Environment& out, std::string_view kind, std::string_view material,
                      std::string_view home) {
  const std::string at(home);
  if (kind == kGrokAccessToken) {
    KV_RETURN_IF_ERROR(ParseGrokSessionRecord(material));
    out.push_back("GROK_HOME=" + at);
  } else if (kind == kClaudeOAuthToken) {
    KV_ASSIGN_OR_RETURN(const ClaudeAuthorizationContext context,
                        ParseClaudeAuthorizationContext(material));
    out.push_back("CLAUDE_CODE_OAUTH_TOKEN=" + context.access_token);
    out.push_back("CLAUDE_CONFIG_DIR=" + at);
    // Empty plan fields add no variable at all, so a bare token yields just the token and the
    // config folder.
    if (!context.scopes.empty()) {
      out.push_back("CLAUDE_CODE_OAUTH_SCOPES=" + Joined(context.scopes));
    }
    if (!context.subscription_type.empty()) {
      out.push_back("CLAUDE_CODE_SUBSCRIPTION_TYPE=" + context.subscription_type);
    }
    if (!context.rate_limit_tier.empty()) {
      out.push_back("CLAUDE_CODE_RATE_LIMIT_TIER=" + context.rate_limit_tier);
    }
  } else if (kind == kCodexAccessToken) {
    // Only material that is not JSON is passed as a token variable. JSON material stays out of the
    // environment, and the agent gets just its home folder.
    if (!base::JsonValue::Parse(material, base::JsonNumberMode::kText)) {
      out.push_back("CODEX_ACCESS_TOKEN=" + std::string(material));
    }
    out.push_back("CODEX_HOME=" + at);
  } else if (kind == kCopilotAccessToken) {
    KV_RETURN_IF_ERROR(ValidateCopilotPlaceholder(material));
    out.push_back("COPILOT_GITHUB_TOKEN=" + std::string(material));
    out.push_back("COPILOT_HOME=" + at);
  } else if (kind == kAntigravityAccessToken) {
    // Checked but not exported: this kind learns its folder from the arguments set in Start.
    KV_RETURN_IF_ERROR(ParseAntigravitySignIn(material));
  } else {
    return base::Unexpected(ErrInvalidProjectionType());
  }
  return base::Ok();
}

// Zeroes the minted material on every way out of a start.
class Wiped {
 public:
  // Keeps a reference, so the string must outlive this object. Declared after the string, it is
  // destroyed first and clears the buffer before the string frees it.
  explicit Wiped(std::string& s) : s_(s) {}
  ~Wiped() { OPENSSL_cleanse(s_.data(), s_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& s_;
};

// Holds nothing but its constant spec, so one object can serve many starts, each with a secret of
// its own.
class PlaceholderLogin final : public Login {
 public:
  explicit PlaceholderLogin(PlaceholderLoginSpec spec) : spec_(std::move(spec)) {}

  base::Status Accepts(const Launch& launch) const override {
    // An empty plan is accepted by every login; one with content only where the spec allows it.
    if (!spec_.takes_plan && !launch.plan.Empty()) {
      return base::Unexpected("agentprograms: only Claude Code's login takes a plan");
    }
    return base::Ok();
  }

  // The return type needs its namespace, because inside this class the plain name Environment
  // means this method. The common filtering comes first, then the kind's own shaping of the
  // result.
  base::Result<agentprograms::Environment> Environment(const agentprograms::Environment& env,
                                                       std::string_view home,
                                                       std::string_view material,
                                                       const Launch& launch) const override {
    KV_ASSIGN_OR_RETURN(const agentprograms::Environment child,
                        ChildEnvironment(env, spec_.kind, material, home));
    const std::string_view kind = spec_.kind;
    if (kind == kGrokAccessToken) return GrokBuildEnvironment(child, launch.auth_provider_command);
    if (kind == kClaudeOAuthToken) return ClaudeCodeEnvironment(child);
    if (kind == kCodexAccessToken) return CodexEnvironment(child);
    if (kind == kCopilotAccessToken) return CopilotEnvironment(child, launch.package_cache);
    if (kind == kAntigravityAccessToken) return AntigravityEnvironment(child);
    // ChildEnvironment already refuses an unknown kind, so this is reached only if a kind is added
    // to ReadBack but not to the list above.
    return base::Unexpected(ErrInvalidProjectionType());
  }

  base::Result<AgentStart> Start(const agentprograms::Environment& env, std::string_view home,
                                 const Launch& launch) const override {
    // Comes before the secret is minted, so a refused plan creates nothing that needs wiping.
    KV_RETURN_IF_ERROR(Accepts(launch));
    NativeAuthorizationPlaceholder placeholder;
    KV_ASSIGN_OR_RETURN(placeholder.secret, RandomBase64URL(64));
    const Wiped wipe_secret(placeholder.secret);
    placeholder.issued_at = base::Time::Now().UTC();
    // Plan details are attached only when there are some, and only for Claude.
    if (spec_.kind == kClaudeOAuthToken && !launch.plan.Empty()) {
      placeholder.claude_subscription =
          ClaudeSubscriptionContext{.scopes = launch.plan.scopes,
                                    .subscription_type = launch.plan.subscription_type,
                                    .rate_limit_tier = launch.plan.rate_limit_tier};
    }
    KV_ASSIGN_OR_RETURN(std::string material, placeholder.Material(spec_.kind));
    const Wiped wipe_material(material);

    AgentStart start;
    // The wipers above clear the local strings even if this fails. On success the returned start
    // holds its own copies, which outlast them.
    KV_ASSIGN_OR_RETURN(start.environment, Environment(env, home, material, launch));
    if (!spec_.file.empty()) start.files.push_back(LoginFile{.name = spec_.file, .data = material});
    if (spec_.settings) {
      start.settings.push_back(
          HomeSettings{.file = spec_.settings->file, .values = spec_.settings->values});
    }
    if (spec_.kind == kAntigravityAccessToken) {
      // Only the log path uses the trimmed form: home "/h/" gives "/h/agy.log" and "/" gives
      // "/agy.log", without a doubled slash. The folder argument passes home as given.
      std::string_view trimmed = home;
      while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
      start.args = {"--gemini-dir",   std::string(home),
                    "--app-data-dir", ".",
                    "--log-file",     std::string(trimmed) + "/agy.log"};
      start.links = SkillLinks("skills", launch.sandbox_skills);
    } else if (spec_.kind == kCopilotAccessToken) {
      if (!launch.instructions.empty()) {
        start.files.push_back(
            LoginFile{.name = "copilot-instructions.md", .data = launch.instructions + "\n"});
      }
      start.links = SkillLinks("skills", launch.sandbox_skills);
    }
    return start;
  }

 private:
  const PlaceholderLoginSpec spec_;
};

}  // namespace

// One shared object built on first use, which wrapped errors carry in their chain so that callers
// can match them.
const base::Error& ErrInvalidProjectionSecret() {
  static const base::Error err("invalid provider credential projection secret");
  return err;
}

// Gives a text such as "invalid provider credential projection secret: scopes". The callers here
// pass the name of the field and not its value, which keeps the secret out of messages.
base::Error InvalidProjectionSecret(std::string_view what) {
  return base::Error::Wrapped(ErrInvalidProjectionSecret().Text() + ": " + std::string(what),
                              {ErrInvalidProjectionSecret()});
}

// Refuses whitespace anywhere, so "a b" fails here, while CanonicalNonempty refuses it only at the
// ends and accepts "a b".
bool PlainToken(std::string_view s) {
  if (s.empty()) return false;
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (base::IsSpace(r.rune) || Control(r.rune)) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

bool CanonicalNonempty(std::string_view text) {
  if (text.empty() || base::TrimSpace(text) != text || !base::ValidUTF8(text)) return false;
  for (std::string_view s = text; !s.empty();) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (Control(r.rune)) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// Only the token is required. An empty scope list or plan field passes, but an empty string inside
// the scope list fails. The first bad field is the one reported.
base::Status ClaudeAuthorizationContext::Validate() const {
  if (!PlainToken(access_token)) return base::Unexpected(InvalidProjectionSecret("access_token"));
  for (const std::string& scope : scopes) {
    if (!Scope(scope)) return base::Unexpected(InvalidProjectionSecret("scopes"));
  }
  if (!subscription_type.empty() && !PlanWord(subscription_type)) {
    return base::Unexpected(InvalidProjectionSecret("subscription_type"));
  }
  if (!rate_limit_tier.empty() && !PlanWord(rate_limit_tier)) {
    return base::Unexpected(InvalidProjectionSecret("rate_limit_tier"));
  }
  return base::Ok();
}

// Without plan details the result is the bare token, otherwise a JSON object.
// ParseClaudeAuthorizationContext tells the two apart by the leading brace.
base::Result<std::string> ClaudeAuthorizationContext::Encode() const {
  KV_RETURN_IF_ERROR(Validate());
  if (scopes.empty() && subscription_type.empty() && rate_limit_tier.empty()) return access_token;
  return base::Encode(*this);
}

base::Result<ClaudeAuthorizationContext> ParseClaudeAuthorizationContext(
    std::string_view material) {
  ClaudeAuthorizationContext context;
  const std::string_view trimmed = base::TrimSpace(material);
  if (trimmed.starts_with('{')) {
    auto decoded = base::Decode<ClaudeAuthorizationContext>(trimmed, base::DecodeMode::kStrict);
    // The decoder's own error is replaced by a fixed text, so no part of the material can reach
    // the message through it.
    if (!decoded) return base::Unexpected(InvalidProjectionSecret("claude authorization context"));
    context = std::move(*decoded);
  } else {
    // Takes the untrimmed material on purpose of the check below: "tok" followed by a newline
    // fails Validate instead of being quietly trimmed.
    context.access_token = std::string(material);
  }
  KV_RETURN_IF_ERROR(context.Validate());
  return context;
}

std::shared_ptr<const Login> NewPlaceholderLogin(PlaceholderLoginSpec spec) {
  return std::make_shared<const PlaceholderLogin>(std::move(spec));
}

// A single agent for the provider wins over its set of programs, where the cli's login is used.
// Returns null when the provider has neither, so callers must test the result.
std::shared_ptr<const Login> ProviderLogin(std::string_view provider) {
  if (auto agent = ProviderAgent(provider)) return agent->definition.login;
  if (auto programs = ProviderPrograms(provider)) return programs->cli.definition.login;
  return nullptr;
}

// Copies the parent's entries in order, leaving out credentials and entries without "=", then
// appends the login's own variables. This order matters: CLAUDE_CODE_OAUTH_TOKEN, for example, is
// dropped from the parent and added afresh by ReadBack.
base::Result<Environment> ChildEnvironment(const Environment& env, std::string_view kind,
                                           std::string_view material, std::string_view home) {
  Environment out;
  for (const std::string& entry : env) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (Dropped(NormalisedName(entry), kind)) continue;
    out.push_back(entry);
  }
  KV_RETURN_IF_ERROR(ReadBack(out, kind, material, home));
  return out;
}

// Each link is named after the last part of its target: "/s/review" with folder "skills" becomes
// skills/review. No skills give no links.
std::vector<HomeLink> SkillLinks(std::string_view folder, const std::vector<std::string>& skills) {
  std::vector<HomeLink> links;
  for (const std::string& skill : skills) {
    links.push_back(HomeLink{
        .folder = std::string(folder), .name = base::filepath::Base(skill), .target = skill});
  }
  return links;
}

}  // namespace kelvara::agentprograms
