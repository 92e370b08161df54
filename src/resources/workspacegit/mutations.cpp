// The mutations of Repository: stage, commit, restore, apply a patch and
// switch. Each checks the state the user last saw before it changes it.
#include <fmt/format.h>

#include <unordered_set>

#include "base/quote.h"
#include "base/unicode.h"
#include "resources/workspacegit/repository.h"
#include "resources/workspacegit/text.h"

namespace kelvara::workspacegit {

using base::Error;
using base::Result;
using base::Status;
using base::Unexpected;

namespace {

constexpr base::Duration kCommitTimeout = 60 * base::kSecond;

std::vector<std::string> Concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The non-empty NUL-separated fields of git's -z output.
std::unordered_set<std::string> NulSet(std::string_view out) {
  std::unordered_set<std::string> set;
  for (std::string_view field : SplitOn(out, '\0')) {
    if (!field.empty()) set.emplace(field);
  }
  return set;
}

// The first path missing from its group, as the refusal.
Status AllInGroup(const std::vector<std::string>& paths, const std::unordered_set<std::string>& group) {
  for (const std::string& path : paths) {
    if (!group.contains(path)) {
      // Wraps ErrInvalidGitPath so that base::Is still matches it while the text names the path,
      // as in "invalid git path: x.log is not a file in the selected group".
      return Unexpected(Error::Wrapped(
          fmt::format("{}: {} is not a file in the selected group", ErrInvalidGitPath().Text(), path),
          {ErrInvalidGitPath()}));
    }
  }
  return base::Ok();
}

// A switch git refused because local changes would be overwritten, with
// the paths it listed under that line (tab-indented, C-quoted when git
// quoted them); any other failure unchanged.
Error ReadSwitchFailure(const Error& err) {
  const CommandError* failure = base::As<CommandError>(err);
  constexpr std::string_view kOverwritten = "would be overwritten";
  if (failure == nullptr || failure->message.find(kOverwritten) == std::string::npos) return err;
  std::vector<std::string> paths;
  bool listing = false;
  for (std::string_view line : SplitOn(failure->message, '\n')) {
    if (!listing) {
      // The line with the phrase only opens the list; the paths start on the line after it.
      listing = line.find(kOverwritten) != std::string_view::npos;
      continue;
    }
    // The first line without a tab ends the list, for example "Please commit your changes."
    if (!line.starts_with('\t')) break;
    line.remove_prefix(1);
    if (line.starts_with('"')) {
      Result<std::string> unquoted = base::Unquote(line);
      // One path that cannot be unquoted drops the whole refusal and returns git's own error, so
      // the user is not shown a list with a path missing.
      if (!unquoted) return err;
      paths.push_back(std::move(*unquoted));
    } else {
      paths.emplace_back(line);
    }
  }
  return MakeRefusal(std::string(kRefusalWouldOverwrite),
                     "Switching branches would overwrite local changes. Commit or discard them first.",
                     std::move(paths));
}

}  // namespace

Error MakeRefusal(std::string code, std::string message, std::vector<std::string> paths) {
  // Copied before message is moved: the same words serve as the error's text and as
  // Refusal::message, which callers get back with base::As<Refusal>.
  std::string text = message;
  return Error::WithDetail(std::move(text), Refusal{std::move(code), std::move(message), std::move(paths)});
}

Status Repository::Stage(const base::Context& ctx, const std::vector<std::string>& paths,
                         bool stage) const {
  KV_ASSIGN_OR_RETURN(std::vector<std::string> clean, NormalizeMutationPaths(paths));
  std::vector<std::string> args = stage ? std::vector<std::string>{"add", "--"}
                                        : std::vector<std::string>{"restore", "--staged", "--"};
  // Literal pathspecs, so that a file named "*.txt" or ":!x" stages only
  // itself. Only for these commands: a commit's hooks would inherit it.
  KV_RETURN_IF_ERROR(Run(ctx, Concat(std::move(args), clean), {"GIT_LITERAL_PATHSPECS=1"}));
  return base::Ok();
}

Result<std::string> Repository::Commit(const base::Context& ctx, const std::string& message, bool amend,
                                       bool sign_off, bool stage_all,
                                       const std::optional<std::string>& expected_head) const {
  // Tested before anything else, so a blank message is refused without starting git.
  if (base::TrimSpace(message).empty()) {
    return Unexpected(MakeRefusal(std::string(kRefusalMessageRequired), "Write a commit message."));
  }
  // An empty head stands for a branch without commits. The comparison below is of whole strings,
  // so an abbreviated id counts as a changed HEAD.
  KV_ASSIGN_OR_RETURN(std::string head, CurrentHead(ctx));
  // No expected head: the caller expects a branch without commits.
  const bool as_expected = expected_head ? !head.empty() && head == *expected_head : head.empty();
  if (!as_expected) {
    return Unexpected(MakeRefusal(std::string(kRefusalHeadChanged),
                                  "HEAD changed. Refresh the Git panel before committing."));
  }
  if (amend) {
    if (head.empty()) {
      return Unexpected(MakeRefusal(std::string(kRefusalAmendUnborn), "There is no commit to amend."));
    }
    KV_ASSIGN_OR_RETURN(bool published, HeadPublished(ctx));
    if (published) {
      return Unexpected(MakeRefusal(std::string(kRefusalAmendPublished),
                                    "The last commit is already on the upstream. Make a new commit."));
    }
  }
  // The first step that changes the repository, so the head and amend checks must stay above it.
  // What it stages remains staged if the commit is then refused or fails.
  if (stage_all) KV_RETURN_IF_ERROR(Run(ctx, {"add", "-A"}));
  KV_ASSIGN_OR_RETURN(std::string staged, RunRead(ctx, {"diff", "--cached", "--name-only", "-z"}));
  // An amend with nothing staged still rewrites the message.
  if (staged.empty() && !amend) {
    return Unexpected(
        MakeRefusal(std::string(kRefusalNothingToCommit), "There are no staged changes to commit."));
  }
  std::vector<std::string> args = {"commit", "-m", message};
  if (amend) args.push_back("--amend");
  if (sign_off) args.push_back("--signoff");
  // The longer timeout goes on a copy, because this method is const and the other commands of this
  // object must keep their own limit.
  Repository long_running = *this;
  long_running.timeout_ = kCommitTimeout;  // hooks may take their time
  if (Result<std::string> done = long_running.Run(ctx, std::move(args)); !done) {
    const CommandError* failure = base::As<CommandError>(done.error());
    // Status 1 is reported as a failed hook, with the error's text as the message. A plain commit
    // with nothing staged, which also ends with 1, was already refused above. Other statuses, such
    // as git's 128 for fatal errors, go back unchanged.
    if (failure != nullptr && failure->status == 1) {
      return Unexpected(MakeRefusal(std::string(kRefusalHookFailed), done.error().Text()));
    }
    return Unexpected(done.error());
  }
  return CurrentHead(ctx);
}

// Tells whether the upstream already holds HEAD, which is what stops an amend in Commit(). A
// detached HEAD or a branch without an upstream counts as not published. The check compares refs
// in the local repository and does not fetch.
Result<bool> Repository::HeadPublished(const base::Context& ctx) const {
  KV_ASSIGN_OR_RETURN(std::string ref, SymbolicHead(ctx, false));
  if (ref.empty()) return false;
  KV_ASSIGN_OR_RETURN(std::string upstream, UpstreamRef(ctx, ref, "--format=%(upstream)"));
  if (upstream.empty()) return false;
  // Goes through Execute() because here a failing status can be an answer: 0 means HEAD is an
  // ancestor of the upstream or the same commit, 1 means it is not, and anything else is a real
  // error.
  Outcome outcome = Execute(ctx, Step{{"merge-base", "--is-ancestor", "HEAD", upstream}, Mode::kRead, std::nullopt, nullptr});
  if (!outcome.failure) return true;
  if (ExitStatus(*outcome.failure) == 1) return false;
  return Unexpected(GitFailure("merge-base", *outcome.failure, outcome.out));
}

// Throws away work: tracked files get their index content back, so staged changes survive, and
// untracked files are deleted. Paths count from the top folder even when this object is rooted in
// a subfolder. Both lists may be given, but not both empty.
Status Repository::Restore(const base::Context& ctx, const std::vector<std::string>& tracked,
                           const std::vector<std::string>& untracked) const {
  if (tracked.empty() && untracked.empty()) return Unexpected(ErrInvalidGitPath());
  std::vector<std::string> tracked_paths, untracked_paths;
  if (!tracked.empty()) {
    KV_ASSIGN_OR_RETURN(tracked_paths, NormalizeMutationPaths(tracked));
  }
  if (!untracked.empty()) {
    KV_ASSIGN_OR_RETURN(untracked_paths, NormalizeMutationPaths(untracked));
  }
  KV_ASSIGN_OR_RETURN(std::string top, TopLevel(ctx));
  // ls-files lists only what lies under the current folder and prints paths relative to it, so all
  // the commands below run at the top, where their output can be compared with the caller's paths.
  const Repository at_top = RootedAt(std::move(top));
  KV_ASSIGN_OR_RETURN(std::string cached, at_top.RunRead(ctx, {"ls-files", "-z", "--cached"}));
  // Ignored files are left out of this list, so naming one as untracked is refused and it is not
  // deleted.
  KV_ASSIGN_OR_RETURN(std::string others,
                      at_top.RunRead(ctx, {"ls-files", "-z", "--others", "--exclude-standard"}));
  // Both groups are checked before the first change; otherwise a bad untracked path would be
  // reported after the tracked files had already been overwritten.
  KV_RETURN_IF_ERROR(AllInGroup(tracked_paths, NulSet(cached)));
  KV_RETURN_IF_ERROR(AllInGroup(untracked_paths, NulSet(others)));
  if (!tracked_paths.empty()) {
    KV_RETURN_IF_ERROR(
        at_top.Run(ctx, Concat({"--literal-pathspecs", "restore", "--worktree", "--"}, tracked_paths)));
  }
  if (!untracked_paths.empty()) {
    // By default git clean refuses to delete without -f. The literal pathspecs matter most here: a
    // file named "*.txt" must not take its neighbours with it.
    KV_RETURN_IF_ERROR(at_top.Run(ctx, Concat({"--literal-pathspecs", "clean", "-f", "--"}, untracked_paths)));
  }
  return base::Ok();
}

Status Repository::ApplyPatch(const base::Context& ctx, const std::string& patch, bool cached,
                              bool reverse) const {
  KV_ASSIGN_OR_RETURN(std::string top, RunRead(ctx, {"rev-parse", "--show-toplevel"}));
  // Removes just the newline git adds, so a folder name that ends in a space stays whole.
  if (top.ends_with('\n')) top.pop_back();
  // Run from a subfolder, git apply passes over files outside it, so the patch is applied from the
  // top, where its paths start.
  const Repository at_top = RootedAt(std::move(top));
  std::vector<std::string> args = {"apply"};
  if (cached) args.push_back("--cached");
  if (reverse) args.push_back("-R");
  std::vector<std::string> check = args;
  check.push_back("--check");
  // The --check pass changes nothing, and the real pass runs only after it succeeds. Both get the
  // same patch as input and the same error handling, since the files may still change between the
  // two.
  for (std::vector<std::string>* pass : {&check, &args}) {
    Outcome outcome = at_top.RunMutation(ctx, *pass, patch);
    if (!outcome.failure) continue;
    // Status 1 means a well-formed patch that does not fit the present content. Input that git
    // cannot read as a patch ends with another status and comes back as a plain git error.
    if (ExitStatus(*outcome.failure) == 1) {
      return Unexpected(MakeRefusal(std::string(kRefusalHunkChanged),
                                    "This hunk no longer applies. Refresh the diff before trying again."));
    }
    return Unexpected(GitFailure("apply", *outcome.failure, outcome.out));
  }
  return base::Ok();
}

Status Repository::Switch(const base::Context& ctx, const std::string& branch, bool create,
                          const std::optional<std::string>& start_point) const {
  std::vector<std::string> args = {"switch"};
  if (create) args.push_back("-c");
  args.push_back(branch);
  if (start_point) args.push_back(*start_point);
  // No check comes first: git itself refuses to overwrite local changes, and ReadSwitchFailure()
  // turns that answer into a refusal with the paths.
  if (Result<std::string> done = Run(ctx, std::move(args)); !done) {
    return Unexpected(ReadSwitchFailure(done.error()));
  }
  return base::Ok();
}

}  // namespace kelvara::workspacegit
