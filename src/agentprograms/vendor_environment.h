// The vendor passes over an agent program's launch environment: variables
// each vendor's agent must not see are dropped and fixed values set (memory,
// telemetry, error reporting and updates off), and the Codex configuration
// variable that carries session instructions for the Codex adapter.
//
// An environment is a list of "NAME=value" entries (an entry without "=" is
// all name). Every function is pure: it returns a new list and never changes
// the one it is given.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_raw.h"

namespace kelvara::agentprograms {

using Environment = std::vector<std::string>;
// The Codex configuration: top-level key to its raw JSON value.
using CodexConfig = std::map<std::string, base::RawJSON>;

// The name of an entry, trimmed of white space and in upper case (the
// names compared against are ASCII).
std::string NormalisedName(std::string_view entry);

// `env` without the entries whose name equals one of `names`, ignoring
// letter case; the others keep their order.
Environment WithoutEnvironmentKeys(const Environment& env, const std::vector<std::string_view>& names);

// Whether `path` is `root` or lies below it.
bool Within(std::string_view path, std::string_view root);

// The value of the last CODEX_CONFIG entry as a map; none or an empty value
// gives an empty map. Fails with "managed Codex configuration requires a
// CODEX_CONFIG JSON object" for any value that is not a JSON object.
base::Result<CodexConfig> CodexConfiguration(const Environment& env);
// `env` without its CODEX_CONFIG entries and with "CODEX_CONFIG=<config>"
// appended, the configuration compact with its keys in byte order.
base::Result<Environment> WithCodexConfiguration(const Environment& env, const CodexConfig& config);

// The Claude Code and Antigravity passes; they cannot fail.
Environment ClaudeCodeEnvironment(const Environment& env);
Environment AntigravityEnvironment(const Environment& env);
// The Codex pass: the configuration's "features" gets mcp_2026_07_28 true.
base::Result<Environment> CodexEnvironment(const Environment& env);
// The Grok Build pass with the runner's auth-provider command.
base::Result<Environment> GrokBuildEnvironment(const Environment& env, std::string_view command);
// The Copilot CLI pass with the shared package cache folder.
base::Result<Environment> CopilotEnvironment(const Environment& env, std::string_view package_cache);

// Adds `instructions` to the Codex configuration's developer_instructions,
// after the existing ones and a blank line.
base::Result<Environment> WithCodexDeveloperInstructions(const Environment& env,
                                                         std::string_view instructions);

}  // namespace kelvara::agentprograms
