// Internal to gitops: the rules every operation shares and the steps of the
// status snapshot, declared here so that the operations' files and the
// tests reach them.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/context.h"
#include "base/error.h"
#include "platform/file_system.h"
#include "resources/workspacefs/scoped_fs.h"
#include "resources/workspacegit/repository.h"
#include "runnerproto/git_messages.h"
#include "runnerproto/operation_result.h"

namespace kelvara::gitops {

// "cannot be read": a file's content could not be read ("read_failed").
const base::Error& ErrCannotBeRead();
// "has an unresolved merge conflict and no staged copy to show"
// ("unmerged_path").
const base::Error& ErrUnresolvedMerge();

// The patterns of the shortstat summary, a hunk header, a network
// operation's nonce and a repository id; compiled once.
const RE2& ShortstatPattern();
const RE2& HunkHeaderPattern();
const RE2& NoncePattern();
const RE2& RepositoryIDPattern();

// The outcome of a failed step: not ok, the redacted text and its code;
// the context's own error instead (and no outcome) once it has ended.
base::Result<runnerproto::OperationResult> GitFailure(const base::Context& ctx, const base::Error& err);
// A refusal: not ok, `message` and `code`.
runnerproto::OperationResult Refused(std::string message, std::string_view code);
// The outcome of a failed network step: not ok, the fixed sentence of the
// network layer's error ("repository operation unavailable" for any other)
// and its code ("source_unavailable").
runnerproto::OperationResult NetworkFailure(const base::Error& err);
// The code of the first kind found in the chain: a refusal's code,
// "read_failed", "unmerged_path", "invalid_path", "path_required", else
// "git_failed".
std::string GitErrorCode(const base::Error& err);

// Line counts of one path.
struct FileStats {
  int64_t insertions = 0;
  int64_t deletions = 0;
};

// The entries of `git status --porcelain=v2 -z -uall` in git's order, and
// each entry's raw record by path.
struct Porcelain {
  std::vector<runnerproto::GitFileEntry> staged;
  std::vector<runnerproto::GitFileEntry> unstaged;
  std::vector<runnerproto::GitFileEntry> untracked;
  std::map<std::string, std::string> records;
};
base::Result<Porcelain> ParsePorcelainOutput(std::string_view out);
base::Result<Porcelain> ParsePorcelain(const base::Context& ctx, const workspacegit::Repository& repo);

// `git diff <extra> --numstat`, by path (renames under their new path).
base::Result<std::map<std::string, FileStats>> ParseGitNumstatEntries(
    const base::Context& ctx, const workspacegit::Repository& repo, const std::vector<std::string>& extra);
std::map<std::string, FileStats> ParseNumstatOutput(std::string_view text);
std::string NormalizeNumstatPath(std::string_view text);
std::string DecodePath(std::string_view text);
int64_t ParseCount(std::string_view text);

// Line counts of the untracked files (paths from the top folder, read
// below `workdir` once `prefix` is stripped); a file that cannot be read,
// lies outside the prefix or is binary counts 0 and 0. Fails with the
// context's error once it has ended.
base::Result<std::map<std::string, FileStats>> ParseUntrackedFileStats(
    const base::Context& ctx, const std::string& workdir, const std::string& prefix,
    const std::vector<runnerproto::GitFileEntry>& entries);

// A file's text, or a link's target.
base::Result<std::string> ReadWorkingTreeFile(const base::Context& ctx, workspacefs::ScopedFS& view,
                                              std::string_view path);

// The status snapshot of `workdir`; with `revisions` each entry's content
// revision as far as the budget reaches.
base::Result<runnerproto::GitStatusResponse> GitStatusWithRevisions(
    const base::Context& ctx, const std::string& workdir, bool revisions,
    std::vector<workspacegit::RepositoryOption> options);

// Fills the entries' content revisions in place, within at most 100 ms
// (less when the request's deadline is nearer); never fails.
void AddContentRevisions(const base::Context& ctx, const std::string& workdir,
                         const workspacegit::Repository& repo, runnerproto::GitStatusResponse& snapshot,
                         const std::map<std::string, std::string>& records);
// The revision of a file of the working tree (path inside the workdir):
// "absent", a link's target, a submodule's short diff, the digest of mode
// and content, or a stat key above 8 MiB.
base::Result<std::string> WorkingContentRevision(const base::Context& ctx, workspacefs::ScopedFS& view,
                                                 const workspacegit::Repository& repo,
                                                 std::string_view path, std::span<char> buffer);
// "st_dev:st_ino" of the open file, so that a replaced file gives another
// key.
base::Result<std::string> RevisionInode(platform::File& file, const platform::FileInfo& info);
// Go's FileMode.String(): type letters (or "-") and three rwx triples.
std::string ModeString(const platform::FileInfo& info);

}  // namespace kelvara::gitops
