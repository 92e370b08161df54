/*
 * Builds the attribution texts and turns an environment into one that makes git run the hook.
 * CoAuthorTrailer feeds both the settings and the script, so the two carry the same line.
 * AppendHookEnv checks the path and the inherited count first, then has WriteHookScript put the
 * script on disk, and only then edits a copy of the environment, so a refused input leaves the
 * disk as it was. Nothing is kept in memory between calls; the script file is what concurrent
 * callers share.
 */
#include "commitattribution/commitattribution.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "base/filepath.h"
#include "base/json.h"
#include "base/strconv.h"

namespace kelvara::commitattribution {
namespace {

constexpr std::string_view kProductName = "kelvara";
constexpr std::string_view kHookFile = "prepare-commit-msg";
// AppendHookEnv adds ".event" and ".command" to this prefix; both keys must carry the same name
// for git to see one hook.
constexpr std::string_view kHookName = "hook.kelvara-attribution";

// ClaudeSettingsJSON fills this by position, so swapping the two strings here would still compile
// and exchange their texts.
struct Attribution {
  std::string commit;
  std::string pr;
  bool session_url = false;

  static constexpr auto JsonFields() {
    using T = Attribution;
    return base::JsonRecord("commitattribution.attribution",
                            base::JsonField("commit", &T::commit),
                            base::JsonField("pr", &T::pr),
                            base::JsonField("sessionUrl", &T::session_url));
  }
};

struct Settings {
  Attribution attribution;

  static constexpr auto JsonFields() {
    using T = Settings;
    return base::JsonRecord("commitattribution.settings",
                            base::JsonField("attribution", &T::attribution));
  }
};

// The filter keeps every line but the attribution lines of agents; lines
// are compared in lower case. Addresses are those the agents write
// themselves.
constexpr std::string_view kScriptTemplate = R"SH(#!/bin/sh
# Commit attribution of the agents kelvara starts (prepare-commit-msg).
# Best effort: every failure leaves the message as it was and exits 0.
set +e
trailer='@TRAILER@'
msg=$1
[ -n "$msg" ] && [ -f "$msg" ] || exit 0
inside=$(git rev-parse --is-inside-work-tree 2>/dev/null) || exit 0
[ "$inside" = true ] || exit 0
for name in rebase-merge rebase-apply CHERRY_PICK_HEAD REVERT_HEAD sequencer; do
  path=$(git rev-parse --git-path "$name" 2>/dev/null) || exit 0
  [ -n "$path" ] || exit 0
  [ -e "$path" ] && exit 0
done
tmp=${TMPDIR:-/tmp}
filtered=$(mktemp "$tmp/kelvara-commit-msg.XXXXXX" 2>/dev/null) || exit 0
result=$(mktemp "$tmp/kelvara-commit-msg.XXXXXX" 2>/dev/null) || {
  rm -f "$filtered"
  exit 0
}
trap 'rm -f "$filtered" "$result"' EXIT
awk '
{
  line = tolower($0)
  if (line ~ /^co-authored-by:[ \t]*kelvara[^<]*</) next
  if (line ~ /^claude-session:/) next
  if (index(line, "generated with [claude") > 0) next
  if (line ~ /^generated with codex/) next
  if (line ~ /^(co-authored-by|signed-off-by|generated-by):/) {
    if (index(line, "<noreply@anthropic.com>") > 0) next
    if (index(line, "<noreply@openai.com>") > 0) next
    if (line ~ /<([0-9]+\+)?copilot@users\.noreply\.github\.com>/) next
    if (line ~ /<[^<>@]*@cursor\.com>/) next
    if (line ~ /^[a-z-]+:[ \t]*(claude|claude code|codex|copilot|github copilot|cursor|cursor agent|amp|droid|factory|gemini|antigravity)[ \t]*</) next
  }
  print
}' "$msg" >"$filtered" 2>/dev/null || exit 0
git interpret-trailers --if-exists addIfDifferent --trailer "$trailer" \
  <"$filtered" >"$result" 2>/dev/null || exit 0
if [ -s "$result" ]; then
  cat "$result" >"$msg" 2>/dev/null
fi
exit 0
)SH";

// The path becomes the whole value of the hook's command key with no quoting added, so blanks,
// tabs, line breaks and quotes are refused rather than escaped.
bool SafeForGitConfig(std::string_view path) {
  return !path.empty() && path.find_first_of(" \t\r\n\"'") == std::string_view::npos;
}

// The value of the last NAME=value entry of `name`, compared exactly.
std::optional<std::string_view> LookupEnvValue(const std::vector<std::string>& env,
                                               std::string_view name) {
  std::optional<std::string_view> value;
  for (const std::string& entry : env) {
    std::string_view e(entry);
    // The '=' right after the name keeps GIT_CONFIG_COUNTX=7 from being taken for
    // GIT_CONFIG_COUNT.
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') {
      value = e.substr(name.size() + 1);
    }
  }
  return value;
}

base::Result<int64_t> GitConfigCount(const std::vector<std::string>& env) {
  auto text = LookupEnvValue(env, "GIT_CONFIG_COUNT");
  // No entry means 0, but an entry with an empty value goes on to Atoi and is refused.
  if (!text) return 0;
  auto n = base::Atoi(*text);
  // Two entries are added to it, so the largest counts are refused too.
  if (!n || *n < 0 || *n > std::numeric_limits<int64_t>::max() - 2) {
    return base::Unexpected("inherited GIT_CONFIG_COUNT is not a count");
  }
  return *n;
}

// Replaces the first entry of `name` in place, or appends one.
void SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = fmt::format("{}={}", name, value);
  for (std::string& e : env) {
    std::string_view v(e);
    // A bare name without '=' is replaced as well. For the name GIT_CONFIG_KEY_3, the entry
    // GIT_CONFIG_KEY_30=x does not match, since the character after the prefix is 0.
    if (v == name || (v.starts_with(name) && v.size() > name.size() && v[name.size()] == '=')) {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

// Agents start at the same time and share the script, so each writes a
// temporary file of its own, created exclusively beside the script, and
// renames it over the script: a reader sees the old or the new text whole.
base::Status WriteHookScript(platform::FileSystem& fs, std::string_view folder,
                             const std::string& path) {
  const std::string text = HookScript();
  // When the text is already right, only the mode is restored and the file stays in place. A
  // script that cannot be read counts as different and is written anew.
  if (auto current = fs.ReadFile(path); current && *current == text) {
    return fs.Chmod(path, 0755);
  }
  KV_RETURN_IF_ERROR(fs.MkdirAll(folder, 0700));
  KV_ASSIGN_OR_RETURN(auto tmp, fs.CreateTemp(folder, std::string(kHookFile) + ".*.tmp", 0755));
  const std::string tmp_path = tmp->Name();
  base::Status written = tmp->Write(text);
  // Closes even after a failed write, so the handle is not left open; a close error counts only
  // when the write succeeded, which keeps the first error.
  base::Status closed = tmp->Close();
  if (written && !closed) written = closed;
  // Only a fully written and closed file is renamed. After any failure, the rename's included, the
  // temporary file is removed, and an error of that removal is dropped.
  if (written) written = fs.Rename(tmp_path, path);
  if (!written) (void)fs.Remove(tmp_path);
  return written;
}

}  // namespace

std::string CoAuthorTrailer() {
  return fmt::format("Co-authored-by: {} <{}>", kProductName, kCoAuthorEmail);
}

std::string PullRequestFooter() {
  return fmt::format("\U0001F916 Generated with [{}]({})", kProductName, kWebSite);
}

std::string ClaudeSettingsJSON() {
  Settings settings{Attribution{CoAuthorTrailer(), PullRequestFooter(), false}};
  // Plain strings and a bool cannot fail to encode.
  return base::Encode(settings).value_or("{}");
}

std::string HookScript() {
  std::string script(kScriptTemplate);
  constexpr std::string_view kMark = "@TRAILER@";
  // The mark stands between single quotes in the shell text, so the trailer must hold no single
  // quote. The template must keep the mark: without it, find gives npos and replace throws.
  script.replace(script.find(kMark), kMark.size(), CoAuthorTrailer());
  return script;
}

base::Result<std::vector<std::string>> AppendHookEnv(const std::vector<std::string>& env,
                                                     std::string_view hook_folder,
                                                     platform::FileSystem& fs) {
  const std::string path = base::filepath::Join({hook_folder, kHookFile});
  if (!SafeForGitConfig(path)) {
    return base::Unexpected("commit attribution hook path is not safe for git config");
  }
  KV_ASSIGN_OR_RETURN(int64_t n, GitConfigCount(env));
  KV_RETURN_IF_ERROR(WriteHookScript(fs, hook_folder, path));

  std::vector<std::string> out = env;
  // With n = 3 this sets KEY_3/VALUE_3 to the event and KEY_4/VALUE_4 to the command, then the
  // count to 5. Leftover entries with those numbers are overwritten, not doubled.
  SetEnv(out, fmt::format("GIT_CONFIG_KEY_{}", n), fmt::format("{}.event", kHookName));
  SetEnv(out, fmt::format("GIT_CONFIG_VALUE_{}", n), kHookFile);
  SetEnv(out, fmt::format("GIT_CONFIG_KEY_{}", n + 1), fmt::format("{}.command", kHookName));
  SetEnv(out, fmt::format("GIT_CONFIG_VALUE_{}", n + 1), path);
  SetEnv(out, "GIT_CONFIG_COUNT", fmt::format("{}", n + 2));
  return out;
}

}  // namespace kelvara::commitattribution
