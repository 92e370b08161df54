// The commit attribution the manager adds when it starts an agent: Claude
// Code's settings in the session meta, and for every agent a git hook
// registered through the environment alone.
#include <map>

#include "base/filepath.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/unicode.h"
#include "commitattribution/commitattribution.h"
#include "platform/user_dirs.h"
#include "providers/acp/prompt_envelope.h"

namespace kelvara::acp {

namespace {

using Members = std::map<std::string, base::RawJSON>;

// The parse establishes that the text is a JSON object; the decode then splits it into members
// whose values stay raw JSON.
base::Result<Members> DecodeObject(std::string_view text) {
  auto v = base::JsonValue::Parse(text, base::JsonNumberMode::kText);
  if (!v || !v->IsObject()) return base::Unexpected("settings are not a JSON object");
  return base::Decode<Members>(text);
}

// Merges at the top level only: an attribution key replaces the whole existing value, and the
// other existing keys are kept. An existing "idleCompaction" of true therefore becomes false.
// Blank settings count as an empty object.
base::Result<std::string> MergeClaudeAttributionSettings(std::string_view existing) {
  const std::string_view trimmed = base::TrimSpace(existing);
  Members merged;
  if (!trimmed.empty()) {
    if (trimmed.front() != '{') return base::Unexpected("settings are not a JSON object");
    KV_ASSIGN_OR_RETURN(merged, DecodeObject(trimmed));
  }
  KV_ASSIGN_OR_RETURN(Members attribution, DecodeObject(commitattribution::ClaudeSettingsJSON()));
  attribution["idleCompaction"] = base::RawJSON("false");
  for (auto& [key, value] : attribution) merged[key] = std::move(value);
  return base::Encode(merged);
}

}  // namespace

SessionNewParams WithCommitAttribution(const SessionNewParams& params, const Provider* provider) {
  if (provider == nullptr || provider->name != "claude-acp") return params;
  SessionNewParams out = CloneSessionNewParams(&params);
  // Each missing level is created before the next one is dereferenced; levels already present keep
  // their other contents.
  if (!out.meta) out.meta = SessionMeta{};
  if (!out.meta->claude_code) out.meta->claude_code = ClaudeCodeMeta{};
  if (!out.meta->claude_code->options) out.meta->claude_code->options = ClaudeCodeOptions{};
  ClaudeCodeOptions& options = *out.meta->claude_code->options;
  // Settings that cannot be merged are left as they were, and the session parameters are still
  // returned.
  if (auto merged = MergeClaudeAttributionSettings(options.settings.text)) {
    options.settings = base::RawJSON(std::move(*merged));
  }
  return out;
}

// Attribution is optional here: with no user cache directory, or when the hook environment cannot
// be built, the caller gets `env` back unchanged. Only the second case is logged, and only if
// there is a logger.
std::vector<std::string> WithCommitAttributionEnv(const std::vector<std::string>& env,
                                                  const logging::Logger* logger) {
  auto cache = platform::UserCacheDir();
  if (!cache) return env;
  auto hooked = commitattribution::AppendHookEnv(env, base::filepath::Join({*cache, "kelvara-runner", "git-hooks"}));
  if (hooked) return std::move(*hooked);
  if (logger != nullptr) logger->Debug("commit attribution hook skipped", {{"error", hooked.error()}});
  return env;
}

}  // namespace kelvara::acp
