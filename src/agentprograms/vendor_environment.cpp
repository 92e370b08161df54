/*
 * Turns a list of NAME=value entries into the environment one vendor's agent is started with, by
 * copying the list, leaving entries out by name and appending replacements at the end. The Claude
 * Code and Antigravity passes use a fixed name list, while the Grok Build and Copilot passes scan
 * normalised names and prefixes. The Codex passes decode one JSON entry into a map, change a
 * single key and write the map back through a shared encoder. A pass that can fail returns its
 * error in place of the list, so a caller never gets a half-built environment.
 */
#include "agentprograms/vendor_environment.h"

#include <algorithm>
#include <array>

#include "base/filepath.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/unicode.h"

namespace kelvara::agentprograms {

namespace {

constexpr std::string_view kCodexConfig = "CODEX_CONFIG";

// Without "=" find gives npos, so substr keeps the whole entry. The result is a view into the
// entry and must not outlive it.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }
std::string_view ValueOf(std::string_view entry) {
  // Cutting at the first "=" keeps later ones in the value: "A=b=c" gives "b=c".
  const std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
}


// substr clamps to the length of s, so an s shorter than the prefix compares unequal instead of
// being read past its end.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether `raw` decodes as a JSON object (null does not).
bool IsObject(std::string_view raw) {
  auto v = base::JsonValue::Parse(raw, base::JsonNumberMode::kText);
  return v && v->IsObject();
}

base::Result<CodexConfig> DecodeObject(std::string_view raw) {
  // The shape check runs first, so null, arrays and scalars are refused before the map decode is
  // tried.
  if (!IsObject(raw)) return base::Unexpected("not an object");
  return base::Decode<CodexConfig>(raw);
}

// Serves twice: these names are filtered from the inherited environment and the entries are then
// appended as written. The size must match the list, since missing initialisers would become empty
// entries.
constexpr std::array<std::string_view, 21> kGrokFixed = {
    "GROK_MEMORY=0",
    "GROK_ASK_USER_QUESTION=0",
    "DISABLE_TELEMETRY=1",
    "DISABLE_ERROR_REPORTING=1",
    "DISABLE_FEEDBACK_COMMAND=1",
    "GROK_TELEMETRY_ENABLED=false",
    "GROK_TELEMETRY_MIXPANEL_ENABLED=false",
    "GROK_TELEMETRY_MIXPANEL_TOKEN=",
    "GROK_TELEMETRY_EVENTS_URL=",
    "GROK_TELEMETRY_EVENTS_API_KEY=",
    "GROK_TELEMETRY_TRACE_UPLOAD=false",
    "GROK_TRACE_UPLOAD=false",
    "GROK_INSTRUMENTATION=disabled",
    "OTEL_SDK_DISABLED=true",
    "GROK_EXTERNAL_OTEL=false",
    "GROK_CRASH_HANDLER=false",
    "GROK_FEEDBACK_ENABLED=false",
    "GROK_FEEDBACK_TRACE_CARD=false",
    "GROK_DISABLE_AUTOUPDATER=1",
    "GROK_TURN_SUMMARY=0",
    "GROK_PROMPT_SUGGESTIONS=false",
};

// The comparison is exact, so the caller must pass a name that NormalisedName has already put in
// upper case.
bool IsGrokFixedName(std::string_view upper) {
  return std::any_of(kGrokFixed.begin(), kGrokFixed.end(),
                     [&](std::string_view e) { return NameOf(e) == upper; });
}

// Drops `names` and appends `entries` in order.
Environment Replaced(const Environment& env, const std::vector<std::string_view>& names,
                     std::initializer_list<std::string_view> entries) {
  // The names must cover those in the entries, or an inherited entry would stay beside its
  // replacement.
  Environment out = WithoutEnvironmentKeys(env, names);
  for (std::string_view e : entries) out.emplace_back(e);
  return out;
}

}  // namespace

std::string NormalisedName(std::string_view entry) {
  // " grok_memory =1" becomes "GROK_MEMORY". Bytes outside a to z, including those of non-ASCII
  // characters, stay as they are.
  std::string out(base::TrimSpace(NameOf(entry)));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Environment WithoutEnvironmentKeys(const Environment& env, const std::vector<std::string_view>& names) {
  Environment out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    const std::string_view name = NameOf(entry);
    // Names are compared without trimming, unlike in NormalisedName, so " K=1" is not dropped for
    // "K".
    const bool drop = std::any_of(names.begin(), names.end(),
                                  [&](std::string_view n) { return base::EqualFold(name, n); });
    if (!drop) out.push_back(entry);
  }
  return out;
}

bool Within(std::string_view path, std::string_view root) {
  // The relative path decides, not a shared prefix: for root "/a", "/a/b" gives "b" and is inside,
  // while "/ab" gives "../ab" and is outside. Testing for "../" with its slash keeps a child named
  // "..x" inside.
  auto rel = base::filepath::Rel(root, path);
  if (!rel) return false;
  return !(*rel == ".." || StartsWith(*rel, "../"));
}

base::Result<CodexConfig> CodexConfiguration(const Environment& env) {
  std::string_view value;
  for (const std::string& entry : env) {
    // Later matches overwrite earlier ones, so a final entry with no value hides a filled one
    // before it and yields the empty map. The view points into env, which outlives it here.
    if (base::EqualFold(NameOf(entry), kCodexConfig)) value = ValueOf(entry);
  }
  if (value.empty()) return CodexConfig{};
  auto config = DecodeObject(value);
  if (!config) return base::Unexpected("managed Codex configuration requires a CODEX_CONFIG JSON object");
  return config;
}

base::Result<Environment> WithCodexConfiguration(const Environment& env, const CodexConfig& config) {
  auto encoded = base::Encode(config);
  if (!encoded) return base::Unexpected(base::Wrap(encoded.error(), "encode managed Codex configuration"));
  // All spellings and duplicates go before the append, which leaves exactly one configuration
  // entry, at the end.
  Environment out = WithoutEnvironmentKeys(env, {kCodexConfig});
  out.push_back(std::string(kCodexConfig) + "=" + *encoded);
  return out;
}

Environment ClaudeCodeEnvironment(const Environment& env) {
  return Replaced(env, {"MCP_SDK_GENERATION", "MCP_PROTOCOL_NEGOTIATION", "CLAUDE_CODE_DISABLE_AUTO_MEMORY"},
                  {"MCP_SDK_GENERATION=v2", "MCP_PROTOCOL_NEGOTIATION=auto", "CLAUDE_CODE_DISABLE_AUTO_MEMORY=1"});
}

Environment AntigravityEnvironment(const Environment& env) {
  return Replaced(env, {"AGY_CLI_DISABLE_AUTO_UPDATE"}, {"AGY_CLI_DISABLE_AUTO_UPDATE=1"});
}

base::Result<Environment> CodexEnvironment(const Environment& env) {
  KV_ASSIGN_OR_RETURN(CodexConfig config, CodexConfiguration(env));
  CodexConfig features;
  // A missing key starts from an empty map, but a key that is present with null or a non-object is
  // an error.
  if (auto it = config.find("features"); it != config.end()) {
    auto decoded = DecodeObject(it->second.text);
    if (!decoded) return base::Unexpected("managed Codex MCP configuration requires a features JSON object");
    features = std::move(*decoded);
  }
  // Assignment overwrites an existing false, and the other features keep their values.
  features["mcp_2026_07_28"] = base::RawJSON("true");
  auto encoded = base::Encode(features);
  if (!encoded) return base::Unexpected(base::Wrap(encoded.error(), "encode managed Codex MCP features"));
  config["features"] = base::RawJSON(std::move(*encoded));
  return WithCodexConfiguration(env, config);
}

base::Result<Environment> WithCodexDeveloperInstructions(const Environment& env,
                                                         std::string_view instructions) {
  KV_ASSIGN_OR_RETURN(CodexConfig config, CodexConfiguration(env));
  std::string text;
  if (auto it = config.find("developer_instructions"); it != config.end()) {
    auto v = base::JsonValue::Parse(it->second.text, base::JsonNumberMode::kText);
    if (!v || !(v->IsString() || v->IsNull())) {
      return base::Unexpected("Codex configuration requires string developer_instructions");
    }
    // Null leaves the text empty, the same as an absent key.
    if (v->IsString()) text = v->AsString();
  }
  // The blank line is added only after existing text: "a" and "b" give "a\n\nb", while no text and
  // "b" give just "b". Repeated calls append again, even for the same instructions.
  text = text.empty() ? std::string(instructions) : text + "\n\n" + std::string(instructions);
  KV_ASSIGN_OR_RETURN(std::string encoded, base::Encode(text));
  config["developer_instructions"] = base::RawJSON(std::move(encoded));
  return WithCodexConfiguration(env, config);
}

base::Result<Environment> GrokBuildEnvironment(const Environment& env, std::string_view command) {
  // Trimming is only for this check; the command is appended exactly as given.
  if (base::TrimSpace(command).empty()) {
    return base::Unexpected("managed Grok Build requires the Runner's auth provider command");
  }
  Environment out;
  for (const std::string& entry : env) {
    const std::string name = NormalisedName(entry);
    // The fixed list has to be checked by name because entries such as DISABLE_TELEMETRY match
    // none of the prefixes below.
    if (IsGrokFixedName(name) || StartsWith(name, "OTEL_")) continue;
    // This also removes an inherited GROK_AUTH_PROVIDER_COMMAND, so the one appended at the end is
    // the only one.
    if ((StartsWith(name, "GROK_") || StartsWith(name, "XAI_")) && name != "GROK_HOME") continue;
    out.push_back(entry);
  }
  for (std::string_view e : kGrokFixed) out.emplace_back(e);
  out.push_back("GROK_AUTH_PROVIDER_COMMAND=" + std::string(command));
  return out;
}

base::Result<Environment> CopilotEnvironment(const Environment& env, std::string_view package_cache) {
  std::optional<std::string> home;
  std::string token;
  Environment out;
  for (const std::string& entry : env) {
    const std::string name = NormalisedName(entry);
    // Home and token are read before the prefix test drops their entries, and the last occurrence
    // wins. They are appended again below under their exact names.
    if (name == "COPILOT_HOME") home = std::string(ValueOf(entry));
    if (name == "COPILOT_GITHUB_TOKEN") token = std::string(ValueOf(entry));
    if (StartsWith(name, "COPILOT_") || StartsWith(name, "OTEL_") || name == "GH_TOKEN" ||
        name == "GITHUB_TOKEN" || name == "GH_HOST") {
      continue;
    }
    out.push_back(entry);
  }
  if (!home || !base::filepath::IsAbs(*home)) return base::Unexpected("managed Copilot CLI requires its native home");
  if (base::TrimSpace(token).empty()) return base::Unexpected("managed Copilot CLI requires its placeholder sign-in");
  const std::string cache = base::filepath::Clean(package_cache);
  // Both paths are cleaned so that "/h/" and "/h" compare equal. A cache equal to the home or
  // below it is refused: with home "/h", "/h/cache" fails and "/hx" passes.
  if (!base::filepath::IsAbs(package_cache) || Within(cache, base::filepath::Clean(*home))) {
    return base::Unexpected("managed Copilot CLI requires its shared package cache");
  }
  out.push_back("COPILOT_HOME=" + *home);
  out.push_back("COPILOT_GITHUB_TOKEN=" + token);
  out.push_back("COPILOT_PKG_CACHE_HOME=" + cache);
  return out;
}

}  // namespace kelvara::agentprograms
