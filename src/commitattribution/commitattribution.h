// Commit attribution for the agents the runner starts: their commits carry
// the product as co-author, and other agents' own attribution lines are
// dropped from the message.
//
// Claude Code is told through its settings (ClaudeSettingsJSON); every
// agent gets a prepare-commit-msg hook registered only through git's
// numbered configuration variables in its environment (AppendHookEnv),
// never in a repository or a git configuration file. The hook is best
// effort: it never blocks or fails a commit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"

namespace kelvara::commitattribution {

// The address of the product's bot account in the co-author trailer.
inline constexpr std::string_view kCoAuthorEmail = "bot@kelvara.dev";
// The product's web site, the target of the pull-request footer's link.
inline constexpr std::string_view kWebSite = "https://kelvara.dev";

// "Co-authored-by: kelvara <kCoAuthorEmail>".
std::string CoAuthorTrailer();
// The robot emoji, then "Generated with [kelvara](kWebSite)".
std::string PullRequestFooter();

// The settings object with the one key "attribution" (commit trailer,
// pull-request footer, "sessionUrl" false), for the caller to lay over the
// Claude agent's own settings.
std::string ClaudeSettingsJSON();

// The hook script's text with the co-author trailer filled in.
std::string HookScript();

// Writes the hook script "prepare-commit-msg" into `hook_folder` and returns
// a copy of `env` (NAME=value entries) that registers it with git:
// GIT_CONFIG_KEY_n/VALUE_n, KEY_n+1/VALUE_n+1 and GIT_CONFIG_COUNT=n+2,
// with n the inherited GIT_CONFIG_COUNT (0 when absent). Fails with "commit
// attribution hook path is not safe for git config", "inherited
// GIT_CONFIG_COUNT is not a count", or the file system's error; the caller
// then starts the agent with its environment unchanged.
base::Result<std::vector<std::string>> AppendHookEnv(
    const std::vector<std::string>& env, std::string_view hook_folder,
    platform::FileSystem& fs = platform::DefaultFileSystem());

}  // namespace kelvara::commitattribution
