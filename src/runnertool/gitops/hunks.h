// Internal to gitops: the hunks of a one-file unified diff, which the
// diffs list and single hunks are applied from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "resources/workspacegit/repository.h"
#include "runnerproto/git_messages.h"

namespace kelvara::gitops {

// A listed hunk and the one-file, one-hunk patch that applies it alone.
struct GitHunk {
  runnerproto::GitDiffHunk info;
  std::string patch;
};

// The hunks of the diff in its order; none unless it is the text diff of
// exactly one file (not a submodule). A header whose numbers git could not
// have written drops its hunk.
std::vector<GitHunk> GitHunks(std::string_view diff);

// The normalised path once it names a tracked file without conflict:
// ErrUnresolvedMerge() for a conflicted one, ErrInvalidGitPath() for one
// that is refused or in neither the index nor HEAD.
base::Result<std::string> RequireHunkFile(const base::Context& ctx, const workspacegit::Repository& repo,
                             const std::string& path);

}  // namespace kelvara::gitops
