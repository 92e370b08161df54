// The branch and state queries that the git panel shows beside the
// mutations: branches, upstream distance, merge state, committer identity
// and a commit's message.
#include <array>
#include <utility>

#include "base/filepath.h"
#include "base/strconv.h"
#include "base/unicode.h"
#include "platform/file_system.h"
#include "resources/workspacegit/repository.h"
#include "resources/workspacegit/text.h"

namespace kelvara::workspacegit {

using base::Error;
using base::Result;
using base::Unexpected;

namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Removes one newline only, unlike Trimmed, so spaces that belong to a path or name stay.
void DropTrailingNewline(std::string& s) {
  if (s.ends_with('\n')) s.pop_back();
}

// A count git printed, or nullopt unless it is a non-negative integer.
std::optional<int64_t> Count(std::string_view text) {
  Result<int64_t> n = base::Atoi(text);
  if (!n || *n < 0) return std::nullopt;
  return *n;
}

}  // namespace

// Returns an empty string when HEAD is detached: with --quiet, git then exits with 1 and prints
// nothing, which is why that code is allowed. Other failures stay errors. On a branch called main
// the result is "main" with short_name and "refs/heads/main" without.
Result<std::string> Repository::SymbolicHead(const base::Context& ctx, bool short_name) const {
  std::vector<std::string> args = {"symbolic-ref", "--quiet"};
  if (short_name) args.push_back("--short");
  args.push_back("HEAD");
  KV_ASSIGN_OR_RETURN(std::string out, RunReadAllowExitCodes(ctx, {1}, std::move(args)));
  return Trimmed(out);
}

Result<std::string> Repository::UpstreamRef(const base::Context& ctx, const std::string& ref,
                                            std::string_view format) const {
  // Gives an empty string for a branch without an upstream, as git prints just an empty line for
  // it.
  KV_ASSIGN_OR_RETURN(std::string out, RunRead(ctx, {"for-each-ref", std::string(format), ref}));
  return Trimmed(out);
}

Result<Repository::BranchList> Repository::Branches(const base::Context& ctx) const {
  BranchList list;
  KV_ASSIGN_OR_RETURN(std::string current, SymbolicHead(ctx, true));
  // current stays unset when HEAD is detached.
  if (!current.empty()) list.current = std::move(current);
  KV_ASSIGN_OR_RETURN(std::string out,
                      RunRead(ctx, {"for-each-ref", "--sort=refname",
                                    "--format=%(refname:short)%00%(objectname)%00%(upstream:short)",
                                    "refs/heads/"}));
  DropTrailingNewline(out);
  for (std::string_view line : SplitOn(out, '\n')) {
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = SplitOn(line, '\0');
    // %00 puts a NUL between the fields, which no ref name can contain. A branch without an
    // upstream still has three fields, the last one empty, so another count means broken output.
    if (fields.size() != 3 || fields[0].empty() || fields[1].empty()) {
      return Unexpected("git for-each-ref returned an invalid branch");
    }
    runnerproto::GitBranch branch{std::string(fields[0]), std::string(fields[1]), std::nullopt};
    if (!fields[2].empty()) branch.upstream = std::string(fields[2]);
    list.branches.push_back(std::move(branch));
  }
  return list;
}

// An empty answer, not an error, stands for a detached HEAD or a branch without an upstream. The
// distances are counted only once an upstream is known, since @{upstream} would make git fail
// without one.
Result<std::optional<runnerproto::GitUpstream>> Repository::Upstream(const base::Context& ctx) const {
  using Answer = std::optional<runnerproto::GitUpstream>;
  KV_ASSIGN_OR_RETURN(std::string ref, SymbolicHead(ctx, false));
  if (ref.empty()) return Answer();
  KV_ASSIGN_OR_RETURN(std::string name, UpstreamRef(ctx, ref, "--format=%(upstream:short)"));
  if (name.empty()) return Answer();
  KV_ASSIGN_OR_RETURN(std::string out,
                      RunRead(ctx, {"rev-list", "--left-right", "--count", "@{upstream}...HEAD"}));
  // An output of 2 and then 5 means 2 behind and 5 ahead.
  const std::vector<std::string_view> fields = Fields(out);
  if (fields.size() != 2) return Unexpected("git rev-list returned invalid upstream distances");
  // Left of "..." is the upstream: its own commits are the ones behind.
  const std::optional<int64_t> behind = Count(fields[0]);
  if (!behind) return Unexpected("git rev-list returned invalid behind count");
  const std::optional<int64_t> ahead = Count(fields[1]);
  if (!ahead) return Unexpected("git rev-list returned invalid ahead count");
  return Answer(runnerproto::GitUpstream{std::move(name), *ahead, *behind});
}

Result<std::string> Repository::MergeState(const base::Context& ctx) const {
  KV_ASSIGN_OR_RETURN(std::string git_dir, RunRead(ctx, {"rev-parse", "--absolute-git-dir"}));
  DropTrailingNewline(git_dir);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMarks = {{
      {"rebase-merge", "rebase"},
      {"rebase-apply", "rebase"},
      {"MERGE_HEAD", "merge"},
  }};
  // The marks are tried in order, so a rebase wins when MERGE_HEAD exists too. Only a missing mark
  // leads to the next one; another error is returned, as it would otherwise pass for "none".
  for (const auto& [name, state] : kMarks) {
    Result<platform::FileInfo> found =
        platform::DefaultFileSystem().Stat(base::filepath::Join({git_dir, std::string(name)}));
    if (found) return std::string(state);
    if (!base::Is(found.error(), base::ErrNotExist())) {
      return Unexpected(base::Wrap(found.error(), "read Git operation state"));
    }
  }
  return std::string("none");
}

Result<std::optional<runnerproto::GitCommitIdentity>> Repository::CommitterIdentity(
    const base::Context& ctx) const {
  using Answer = std::optional<runnerproto::GitCommitIdentity>;
  // Only the configured name and e-mail, never ones guessed from the system.
  Result<std::string> out = RunRead(ctx, {"-c", "user.useConfigOnly=true", "var", "GIT_COMMITTER_IDENT"});
  if (!out) {
    // git fails when the name or e-mail is not configured. These texts tell that case, which gives
    // an empty answer, from other failures.
    for (std::string_view none : {"fatal: no name was given", "fatal: no email was given",
                                  "fatal: empty ident name", "fatal: empty ident email"}) {
      if (out.error().Text().find(none) != std::string::npos) return Answer();
    }
    return Unexpected(out.error());
  }
  std::string ident = std::move(*out);
  DropTrailingNewline(ident);
  // git prints the name, the e-mail in angle brackets, then time and zone. With a name and an
  // e-mail of 4 characters each, open is 4 and close is 10, so the e-mail starts at 6 and has 10 -
  // 4 - 2 = 4 characters. An empty name (open is 0) or an empty e-mail (open + 2 equals close) is
  // refused.
  const std::size_t open = ident.rfind(" <");
  const std::size_t close = ident.rfind("> ");
  if (open == std::string::npos || close == std::string::npos || open == 0 || open + 2 >= close) {
    return Unexpected("git var returned an invalid committer identity");
  }
  return Answer(runnerproto::GitCommitIdentity{ident.substr(0, open), ident.substr(open + 2, close - open - 2)});
}

Result<std::string> Repository::CommitMessage(const base::Context& ctx, const std::string& id) const {
  // Checked first, so that an id failing the check never becomes a git argument.
  KV_RETURN_IF_ERROR(ValidateGitObjectID(id));
  KV_ASSIGN_OR_RETURN(std::string object, RunRead(ctx, {"cat-file", "commit", id}));
  // The first empty line ends the commit's headers. A header that spans lines continues each with
  // a space, so it cannot hold one. The message is returned as stored, including a final newline.
  const std::size_t separator = object.find("\n\n");
  if (separator == std::string::npos) return Unexpected("git commit object has no message separator");
  return object.substr(separator + 2);
}

}  // namespace kelvara::workspacegit
