// The runner of the `git` program for one working tree, and its read
// queries. No git library: every question is one git child process with
// fixed arguments and a fixed environment.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "processrun/command.h"
#include "resources/workspacegit/command_recorder.h"
#include "runnerproto/git_messages.h"
#include "runnerproto/git_mutation_messages.h"

namespace kelvara::workspacegit {

// "git command stopped before it answered": every command stopped by its
// time-out or by its caller's cancellation is recognisable by it.
const base::Error& ErrGitCommandStopped();
// "git repository root is required".
const base::Error& ErrGitRepositoryRootRequired();
// "invalid git path": a refused path, object id, diff argument or page
// bound, or an empty path list; nothing ran.
const base::Error& ErrInvalidGitPath();

// Detail of a git command that ran and failed. Text: "git <command>:
// <message>", or "git <command>: exit status N" when git printed nothing on
// the captured stream. It wraps the exit failure.
struct CommandError {
  std::string command;  // the step's first argument ("status", "rev-parse")
  int status = -1;      // the exit status; -1 when the process state is missing
  std::string message;  // redacted, trimmed, cut at 1024 bytes; may be empty
};

// Detail of a command that was stopped before it finished. Text: "git
// <command> <reason>"; it wraps ErrGitCommandStopped() (and the caller's
// cause when the caller cancelled).
struct StoppedCommandError {
  std::string command;
  std::string reason;  // "did not finish within 5s", "stopped: <cause>"
};

// Detail of an error that tells the user why an operation was not done.
// The error's text is `message` alone; find it anywhere in a chain with
// base::As<Refusal>. The git service answers `code` as the error code.
struct Refusal {
  std::string code;                // stable snake_case
  std::string message;             // for the user
  std::vector<std::string> paths;  // filled only by Switch
};
base::Error MakeRefusal(std::string code, std::string message, std::vector<std::string> paths = {});

// The refusal codes of the mutations.
inline constexpr std::string_view kRefusalMessageRequired = "message_required";
inline constexpr std::string_view kRefusalHeadChanged = "head_changed";
inline constexpr std::string_view kRefusalAmendUnborn = "amend_unborn";
inline constexpr std::string_view kRefusalAmendPublished = "amend_published";
inline constexpr std::string_view kRefusalNothingToCommit = "nothing_to_commit";
inline constexpr std::string_view kRefusalHookFailed = "hook_failed";
inline constexpr std::string_view kRefusalWouldOverwrite = "would_overwrite";
inline constexpr std::string_view kRefusalHunkChanged = "hunk_changed";

// One tree or index entry.
enum class EntryKind : int {
  kNone = 0,  // never stored
  kBlob = 1,  // modes 100644, 100755 and 120000: files, executables, links
  kSubmodule = 2,  // mode 160000
  kUnmerged = 3,   // an index path with conflict stages only
};
struct Entry {
  EntryKind kind = EntryKind::kNone;
  std::string oid;  // empty for an unmerged entry
  bool operator==(const Entry&) const = default;
};

// One blob read in a batch: its first bytes, and its full size. The text is
// whole exactly when its length equals `size`.
struct Blob {
  std::string text;
  int64_t size = 0;
  bool Whole() const { return static_cast<int64_t>(text.size()) == size; }
};

class Repository;
// Applied to a new Repository by NewRepository, in order.
using RepositoryOption = std::function<void(Repository&)>;

// Runs git against one working tree. A plain value holding no open
// resource; built per request and not shared between tasks (its recorder
// is). Every call runs its commands on the calling thread, one at a time,
// each bounded by the time-out; calls block until their commands end.
class Repository {
 public:
  // A Repository without a root: its first command fails with
  // ErrGitRepositoryRootRequired().
  Repository() = default;

  const std::string& Root() const { return root_; }
  base::Duration Timeout() const { return timeout_; }

  // --- Parsed queries ---

  // Whether the root lies in a working tree; false without error outside
  // any repository.
  base::Result<bool> IsWorkTree(const base::Context& ctx) const;
  // The top folder of the working tree, cleaned.
  base::Result<std::string> TopLevel(const base::Context& ctx) const;
  // The root's place below the top folder ("" or "sub/dir/").
  base::Result<std::string> WorkdirPrefix(const base::Context& ctx) const;
  // The branch name; "" when HEAD names no commit.
  base::Result<std::string> CurrentBranch(const base::Context& ctx) const;
  // HEAD's commit id; "" on a branch without commits.
  base::Result<std::string> CurrentHead(const base::Context& ctx) const;
  base::Result<bool> HasCommits(const base::Context& ctx) const;
  // The remote's URL; nullopt without error when there is no such remote.
  base::Result<std::optional<std::string>> RemoteURL(const base::Context& ctx,
                                                     const std::string& remote) const;
  // Commits of HEAD on no remote-tracking ref; nullopt (not known) without
  // a commit or without any remote-tracking ref.
  base::Result<std::optional<int64_t>> UnpushedCommits(const base::Context& ctx) const;
  // The given paths that git ignores; empty outside any repository.
  base::Result<std::set<std::string>> IgnoredAmong(const base::Context& ctx,
                                                   const std::vector<std::string>& paths) const;
  // The given paths whose "binary" attribute is set.
  base::Result<std::set<std::string>> BinaryAttributes(const base::Context& ctx,
                                                       const std::vector<std::string>& paths) const;
  // HEAD's entries for the paths (folders give none); empty without a
  // commit.
  base::Result<std::map<std::string, Entry>> CommittedEntries(
      const base::Context& ctx, const std::vector<std::string>& paths) const;
  // The index entries for the paths; a conflicted path is kUnmerged.
  base::Result<std::map<std::string, Entry>> IndexEntries(
      const base::Context& ctx, const std::vector<std::string>& paths) const;
  // The blobs by id, through one `cat-file --batch`: blobs of at most
  // `keep` bytes whole, larger ones as their first `prefix` bytes; missing
  // objects are left out.
  base::Result<std::map<std::string, Blob>> Blobs(const base::Context& ctx,
                                                  const std::vector<std::string>& ids,
                                                  int64_t keep, int64_t prefix) const;

  // --- Raw queries, parsed by the git service ---

  base::Result<std::string> StatusPorcelain(const base::Context& ctx) const;
  // ErrInvalidGitPath() when count < 1 or skip < 0.
  base::Result<std::string> LogHistory(const base::Context& ctx, int count, int skip) const;
  base::Result<std::string> AllRefs(const base::Context& ctx) const;
  // "" without ids (nothing runs).
  base::Result<std::string> CommitShortstats(const base::Context& ctx,
                                             const std::vector<std::string>& ids) const;
  base::Result<std::string> CommitNameStatus(const base::Context& ctx, const std::string& id) const;
  base::Result<std::string> CommitNumstat(const base::Context& ctx, const std::string& id) const;
  // "--cached" and "--staged", or values that are not options.
  base::Result<std::string> DiffNumstat(const base::Context& ctx,
                                        const std::vector<std::string>& args) const;
  // The caller checks the path.
  base::Result<std::string> DiffDeletedNames(const base::Context& ctx, const std::string& path,
                                             bool staged) const;
  // The patch of one path; staged, one side of a pure rename in the index
  // shows the whole rename.
  base::Result<std::string> DiffPatch(const base::Context& ctx, const std::string& path,
                                      bool staged) const;
  // As DiffPatch, keeping at most `keep` bytes of the patch; git's further
  // output is read and dropped.
  base::Result<std::string> DiffPatchPrefix(const base::Context& ctx, const std::string& path,
                                            bool staged, int64_t keep) const;
  // An untracked file as a patch of added lines.
  base::Result<std::string> DiffNewFilePatch(const base::Context& ctx,
                                             const std::string& path) const;
  base::Result<std::string> DiffSubmoduleAgainstHead(const base::Context& ctx,
                                                     const std::string& path) const;

  // --- Mutations (a Refusal where the user must act first) ---

  // Stages the paths (`stage`) or takes them out of the index, each path
  // literally.
  base::Status Stage(const base::Context& ctx, const std::vector<std::string>& paths,
                     bool stage) const;
  // Commits the index (everything first with `stage_all`) while HEAD is
  // `expected_head`, or names no commit when that is nullopt; answers the
  // new HEAD. The commit command itself may run 60 s.
  base::Result<std::string> Commit(const base::Context& ctx, const std::string& message,
                                   bool amend, bool sign_off, bool stage_all,
                                   const std::optional<std::string>& expected_head) const;
  // Discards the working-tree changes of tracked paths and deletes
  // untracked ones (paths from the top folder), after checking that each
  // is a file of its group.
  base::Status Restore(const base::Context& ctx, const std::vector<std::string>& tracked,
                       const std::vector<std::string>& untracked) const;
  // Applies a patch (to the index with `cached`, backwards with `reverse`)
  // once a check pass found that it applies.
  base::Status ApplyPatch(const base::Context& ctx, const std::string& patch, bool cached,
                          bool reverse) const;
  // Switches to (with `create`: creates) the branch; the caller has checked
  // both names.
  base::Status Switch(const base::Context& ctx, const std::string& branch, bool create,
                      const std::optional<std::string>& start_point) const;

  // --- Branches and state ---

  struct BranchList {
    std::optional<std::string> current;  // nullopt when HEAD is detached
    std::vector<runnerproto::GitBranch> branches;  // by ref name
  };
  base::Result<BranchList> Branches(const base::Context& ctx) const;
  // nullopt on a detached HEAD or a branch without upstream.
  base::Result<std::optional<runnerproto::GitUpstream>> Upstream(const base::Context& ctx) const;
  // "rebase", "merge" or "none".
  base::Result<std::string> MergeState(const base::Context& ctx) const;
  // nullopt when git has no configured name or e-mail.
  base::Result<std::optional<runnerproto::GitCommitIdentity>> CommitterIdentity(
      const base::Context& ctx) const;
  // Everything after the commit object's first blank line.
  base::Result<std::string> CommitMessage(const base::Context& ctx, const std::string& id) const;

 private:
  friend base::Result<Repository> NewRepository(std::string_view root,
                                                std::vector<RepositoryOption> options);
  friend RepositoryOption WithCommandTimeout(base::Duration timeout);
  friend RepositoryOption WithCommandRecorder(std::shared_ptr<CommandRecorder> recorder);
  friend class RepositoryTestPeer;  // reaches the mutation mode before its commands exist

  enum class Mode { kRead, kMutation, kIgnoreCheck };
  // One step: the arguments after the mode's leading ones, standard input,
  // when set a sink that takes standard output as it arrives, and
  // NAME=value entries added to the mode's environment.
  struct Step {
    std::vector<std::string> args;
    Mode mode = Mode::kRead;
    std::optional<std::string> input;
    processrun::OutputWriter out_sink;
    std::vector<std::string> env = {};
  };
  // What a step left: its output (standard output, or both streams in
  // mutation mode), its standard error (read and ignore-check modes), and
  // the failure, if any.
  struct Outcome {
    std::string out;
    std::string err;
    std::optional<base::Error> failure;
  };

  static const std::vector<std::string>& LeadingArgs(Mode mode);
  Outcome Execute(const base::Context& ctx, Step step) const;
  // A failure of a read-mode step: a stop passes unchanged, an exit
  // failure takes its message from standard error.
  static base::Error ReadFailure(std::string_view command, const base::Error& failure,
                                 std::string_view stderr_text);
  base::Result<std::string> RunReadAllowExitCodes(const base::Context& ctx,
                                                  const std::vector<int>& tolerated,
                                                  std::vector<std::string> args) const;
  base::Result<std::string> RunRead(const base::Context& ctx, std::vector<std::string> args) const;
  // RunRead keeping at most `keep` bytes of standard output (keep < 0: all).
  base::Result<std::string> RunReadKeeping(const base::Context& ctx, std::vector<std::string> args,
                                           int64_t keep) const;
  base::Result<std::string> RunReadInput(const base::Context& ctx, std::string input,
                                         std::vector<std::string> args) const;
  base::Result<std::string> Run(const base::Context& ctx, std::vector<std::string> args,
                                std::vector<std::string> env = {}) const;
  // Mutation mode with standard input and added environment; the raw
  // outcome, for callers that read the failure themselves.
  Outcome RunMutation(const base::Context& ctx, std::vector<std::string> args,
                      std::optional<std::string> input = std::nullopt,
                      std::vector<std::string> env = {}) const;
  // This repository in another folder (same recorder and time-out).
  Repository RootedAt(std::string root) const;
  base::Result<bool> HeadPublished(const base::Context& ctx) const;
  // The ref HEAD names; "" when detached.
  base::Result<std::string> SymbolicHead(const base::Context& ctx, bool short_name) const;
  base::Result<std::string> UpstreamRef(const base::Context& ctx, const std::string& ref,
                                        std::string_view format) const;

  std::shared_ptr<CommandRecorder> recorder_;
  std::string root_;
  base::Duration timeout_;
  base::Duration wait_delay_;
};

// A Repository for `root`, trimmed, made absolute against the current
// folder and cleaned, with a 5 s command time-out and a 1 s wait delay,
// then the options. Runs nothing. ErrGitRepositoryRootRequired() for a
// blank root; the current folder's error when it cannot be read.
base::Result<Repository> NewRepository(std::string_view root,
                                       std::vector<RepositoryOption> options = {});
// Sets the time-out of one command when positive.
RepositoryOption WithCommandTimeout(base::Duration timeout);
// Reports every command to `recorder` just before it starts.
RepositoryOption WithCommandRecorder(std::shared_ptr<CommandRecorder> recorder);

// ErrInvalidGitPath() for a path that is empty, holds a NUL byte or begins
// with "-". For paths that only name entries to look up; not normalised.
base::Status ValidateEntryPath(std::string_view path);
// Each path made relative and "/"-separated ("\" counts as a separator),
// cleaned, duplicates dropped in order. ErrInvalidGitPath() for an empty
// list and for the first empty, absolute, NUL-holding or escaping path.
base::Result<std::vector<std::string>> NormalizeMutationPaths(const std::vector<std::string>& paths);
// ErrInvalidGitPath() unless the trimmed text is 40 or 64 hexadecimal
// digits.
base::Status ValidateGitObjectID(std::string_view id);
// The exit status of the exit failure in the error's chain; -1 when there
// is none or its process state is missing.
int ExitStatus(const base::Error& err);

// The failure text built from git's output: redacted, trimmed, and when
// longer than 1024 bytes cut at the last character boundary at or before
// byte 1024, trimmed again and ended with "…".
std::string FailureMessage(std::string_view output);
// A CommandError for a failure holding an exit failure, with the message
// from `output`; else "git <command>: <failure>".
base::Error GitFailure(std::string_view command, const base::Error& failure,
                       std::string_view output);

}  // namespace kelvara::workspacegit
