// The read queries of Repository.
#include <fmt/format.h>

#include <unordered_set>

#include "base/filepath.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/unicode.h"
#include "resources/workspacegit/blob_batch_reader.h"
#include "resources/workspacegit/repository.h"
#include "resources/workspacegit/text.h"

namespace kelvara::workspacegit {

using base::Error;
using base::Result;
using base::Status;
using base::Unexpected;

namespace {

// The old side of the patch in DiffNewFilePatch: compared with the null device, every line of the
// file counts as added.
constexpr std::string_view kNullDevice = "/dev/null";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A CommandError with `status` whose message names `needle` (lower case).
bool CommandErrorSays(const Error& err, int status, std::string_view needle) {
  // An error that holds no CommandError gives null here and answers false, whatever its text says.
  // Only the message is lowered, so a needle with a capital letter in it could not match.
  const CommandError* failure = base::As<CommandError>(err);
  return failure != nullptr && failure->status == status &&
         AsciiLower(failure->message).find(needle) != std::string::npos;
}

// The paths joined by NUL with a closing NUL, as `--stdin -z` reads them.
std::string NulList(const std::vector<std::string>& paths) {
  // The last path gets its NUL too: {"a", "b"} becomes four bytes, a NUL b NUL. No paths give an
  // empty string.
  std::string input;
  for (const std::string& path : paths) {
    input += path;
    input += '\0';
  }
  return input;
}

// Every path checked by ValidateEntryPath, as a set.
Result<std::unordered_set<std::string>> EntryPathSet(const std::vector<std::string>& paths) {
  // The first refused path ends the whole call. Callers build this set before they start git, so
  // one bad path means no command runs. Duplicates fall together.
  std::unordered_set<std::string> set;
  for (const std::string& path : paths) {
    KV_RETURN_IF_ERROR(ValidateEntryPath(path));
    set.insert(path);
  }
  return set;
}

// Lets the text name the record at fault while ErrInvalidGitPath stays attached as the wrapped
// cause.
Error ParseError(std::string text) { return Error::Wrapped(std::move(text), {ErrInvalidGitPath()}); }

// The entry of one tree or stage-0 index record; nullopt for a folder.
Result<std::optional<Entry>> EntryOf(std::string_view mode, std::string_view id,
                                     std::string_view path) {
  // Checked ahead of the mode, so a record with a malformed id is an error even when it describes
  // a folder.
  if (Status valid = ValidateGitObjectID(id); !valid) {
    return Unexpected(Error::Wrapped(
        fmt::format("git named {} for {}: {}", base::Quote(id), path, valid.error().Text()),
        {valid.error()}));
  }
  // A tree. The empty optional is a success without an entry, which ParseEntryRecords skips,
  // unlike the error for an unknown mode below.
  if (mode == "040000") return std::optional<Entry>();
  // Plain file, executable file and symbolic link. Git stores all three as blobs, and the
  // difference is not kept in the Entry.
  if (mode == "100644" || mode == "100755" || mode == "120000") {
    return std::optional<Entry>(Entry{EntryKind::kBlob, std::string(id)});
  }
  // A submodule: the id names a commit of another repository, so it is no blob id to hand to
  // Blobs.
  if (mode == "160000") return std::optional<Entry>(Entry{EntryKind::kSubmodule, std::string(id)});
  return Unexpected(
      ParseError(fmt::format("git named mode {} for {}: {}", mode, path, ErrInvalidGitPath().Text())));
}

// Walks NUL-separated "<description>\t<path>" records of the paths in
// `wanted`; `parse` turns one into an entry.
template <typename Parse>
Result<std::map<std::string, Entry>> ParseEntryRecords(std::string_view output,
                                                       const std::unordered_set<std::string>& wanted,
                                                       Parse parse) {
  std::map<std::string, Entry> entries;
  for (std::string_view record : SplitOn(output, '\0')) {
    const std::size_t tab = record.find('\t');
    // Passes over whatever is no record, such as the empty piece that a closing NUL can leave.
    if (tab == std::string_view::npos) continue;
    // Cut at the first tab, which ends the description. With -z git does not quote paths, so a
    // path with a tab of its own stays whole.
    const std::string path(record.substr(tab + 1));
    // Git answers a folder path given to ls-files with the files below it: asked for dir it lists
    // dir/inner. Those go before `parse` sees them, so an odd record nobody asked for cannot fail
    // the query.
    if (!wanted.contains(path)) continue;
    KV_ASSIGN_OR_RETURN(std::optional<Entry> entry, parse(record, Fields(record.substr(0, tab)), path));
    // A later record of the same path replaces the earlier one. This happens for a conflicted
    // path, which has one index record per stage, each parsed to the same kUnmerged entry.
    if (entry) entries[path] = std::move(*entry);
  }
  return entries;
}

// DiffNumstat puts no "--" in front of these arguments, so one that begins with a dash would be
// read as an option. Only --cached and its synonym --staged are let through as options. The dash
// is looked for after trimming, so " -p" is refused like "-p", and a blank argument is refused as
// well.
Status ValidateDiffNumstatArgs(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    const std::string_view trimmed = base::TrimSpace(arg);
    if (trimmed.empty()) return Unexpected(ErrInvalidGitPath());
    if (trimmed == "--cached" || trimmed == "--staged") continue;
    if (arg.find('\0') != std::string::npos || trimmed.front() == '-') {
      return Unexpected(ErrInvalidGitPath());
    }
  }
  return base::Ok();
}

// Sends the one path through the list normaliser, so the diff queries follow its path rules. A
// refusal returns before the front of the list is touched.
Result<std::string> NormalizedPath(const std::string& path) {
  KV_ASSIGN_OR_RETURN(std::vector<std::string> paths, NormalizeMutationPaths({path}));
  return std::move(paths.front());
}

}  // namespace

Result<bool> Repository::IsWorkTree(const base::Context& ctx) const {
  Result<std::string> out = RunRead(ctx, {"rev-parse", "--is-inside-work-tree"});
  if (!out) {
    if (CommandErrorSays(out.error(), 128, "not a git repository")) return false;
    return Unexpected(out.error());
  }
  return base::TrimSpace(*out) == "true";
}

// The line break git prints is trimmed before Clean, which would otherwise take it for part of the
// last folder name.
Result<std::string> Repository::TopLevel(const base::Context& ctx) const {
  KV_ASSIGN_OR_RETURN(std::string out, RunRead(ctx, {"rev-parse", "--show-toplevel"}));
  return base::filepath::Clean(base::TrimSpace(out));
}

// The working folder relative to the top level, with a closing slash: "sub/" from the folder sub,
// and empty at the top level itself.
Result<std::string> Repository::WorkdirPrefix(const base::Context& ctx) const {
  KV_ASSIGN_OR_RETURN(std::string out, RunRead(ctx, {"rev-parse", "--show-prefix"}));
  return Trimmed(out);
}

// With --verify --quiet git exits 1 and prints nothing while HEAD has no commit. That status is
// allowed, so the answer is then an empty string and not an error. On a detached HEAD git prints
// the word HEAD instead of a branch name.
Result<std::string> Repository::CurrentBranch(const base::Context& ctx) const {
  KV_ASSIGN_OR_RETURN(std::string out, RunReadAllowExitCodes(ctx, {1},
                                                             {"rev-parse", "--abbrev-ref", "--verify",
                                                              "--quiet", "HEAD"}));
  return Trimmed(out);
}

// Empty when there is no commit yet, by the same allowed exit status 1. HasCommits,
// UnpushedCommits, CommittedEntries and DiffSubmoduleAgainstHead all read the empty string that
// way, so it must stay distinct from an error.
Result<std::string> Repository::CurrentHead(const base::Context& ctx) const {
  KV_ASSIGN_OR_RETURN(std::string out,
                      RunReadAllowExitCodes(ctx, {1}, {"rev-parse", "--verify", "--quiet", "HEAD"}));
  return Trimmed(out);
}

// A git that fails is passed on as an error and not reported as a repository without commits.
Result<bool> Repository::HasCommits(const base::Context& ctx) const {
  KV_ASSIGN_OR_RETURN(std::string head, CurrentHead(ctx));
  return !head.empty();
}

Result<std::optional<std::string>> Repository::RemoteURL(const base::Context& ctx,
                                                         const std::string& remote) const {
  // The "--" makes git take a remote name with a leading dash as a name.
  Result<std::string> out = RunRead(ctx, {"remote", "get-url", "--", remote});
  if (!out) {
    // Git may report an unknown remote by exit status 2, or by 128 with this message. Both mean
    // "no such remote" and give nullopt; anything else is a real failure.
    if (ExitStatus(out.error()) == 2 || CommandErrorSays(out.error(), 128, "no such remote")) {
      return std::optional<std::string>();
    }
    return Unexpected(out.error());
  }
  return std::optional<std::string>(Trimmed(*out));
}

// An empty optional means the number is not known, which callers must keep apart from 0, where all
// commits are on a remote-tracking ref. The answer rests on the local refs alone; no remote is
// contacted.
Result<std::optional<int64_t>> Repository::UnpushedCommits(const base::Context& ctx) const {
  KV_ASSIGN_OR_RETURN(std::string head, CurrentHead(ctx));
  if (head.empty()) return std::optional<int64_t>();
  // One ref is enough to know that something can be compared with. Without any, --not --remotes
  // would exclude nothing and rev-list would count the whole history as unpushed.
  KV_ASSIGN_OR_RETURN(std::string tracking,
                      RunRead(ctx, {"for-each-ref", "--count=1", "--format=%(refname)", "refs/remotes"}));
  if (base::TrimSpace(tracking).empty()) return std::optional<int64_t>();
  // Counts commits reachable from HEAD but from no remote-tracking ref: two commits made on top of
  // refs/remotes/origin/main give 2.
  KV_ASSIGN_OR_RETURN(std::string out,
                      RunRead(ctx, {"rev-list", "--count", "HEAD", "--not", "--remotes"}));
  const std::string count = Trimmed(out);
  Result<int64_t> n = base::Atoi(count);
  if (!n) return Unexpected(fmt::format("git rev-list --count answered {}", base::Quote(count)));
  return std::optional<int64_t>(*n);
}

Result<std::set<std::string>> Repository::IgnoredAmong(const base::Context& ctx,
                                                       const std::vector<std::string>& paths) const {
  std::set<std::string> ignored;
  if (paths.empty()) return ignored;
  const std::string command = "check-ignore";
  // Calls Execute itself because the exit status needs its own reading below. The paths go in by
  // stdin, so a name like "-rf" cannot be read as an option.
  Outcome outcome = Execute(ctx, Step{{command, "--stdin", "-z"}, Mode::kIgnoreCheck, NulList(paths), nullptr});
  if (outcome.failure) {
    const Error& failure = *outcome.failure;
    // A stopped command comes first: it says nothing about the paths and must not end up as an
    // empty answer.
    if (base::Is(failure, ErrGitCommandStopped())) return Unexpected(failure);
    // No exit status exists in this case, so the status checks below would have nothing to read.
    if (base::As<processrun::ExitError>(failure) == nullptr) return Unexpected(base::Wrap(failure, "git " + command));
    // check-ignore exits 1 when none of the paths is ignored, which is an answer and not a
    // failure.
    if (ExitStatus(failure) == 1) return ignored;
    Error err = GitFailure(command, failure, outcome.err);
    // Outside a repository no ignore rules apply, so the set is empty here, while most other
    // queries return the error.
    if (CommandErrorSays(err, 128, "not a git repository")) return ignored;
    return Unexpected(err);
  }
  for (std::string_view field : SplitOn(outcome.out, '\0')) {
    if (!field.empty()) ignored.emplace(field);
  }
  return ignored;
}

Result<std::set<std::string>> Repository::BinaryAttributes(const base::Context& ctx,
                                                           const std::vector<std::string>& paths) const {
  KV_ASSIGN_OR_RETURN(auto wanted, EntryPathSet(paths));
  std::set<std::string> binary;
  if (wanted.empty()) return binary;
  KV_ASSIGN_OR_RETURN(std::string out,
                      RunReadInput(ctx, NulList(paths), {"check-attr", "-z", "--stdin", "binary"}));
  const std::vector<std::string_view> fields = SplitOn(out, '\0');
  // Each path answers with three fields: path, attribute name, value. The bound leaves out an
  // incomplete tail: with four fields, the last one empty, i = 0 is read and i = 3 stops because 6
  // > 4.
  for (std::size_t i = 0; i + 3 <= fields.size(); i += 3) {
    const std::string path(fields[i]);
    // "set" is git's word for an attribute that is switched on; "unset" and "unspecified" leave
    // the path out.
    if (wanted.contains(path) && fields[i + 1] == "binary" && fields[i + 2] == "set") {
      binary.insert(path);
    }
  }
  return binary;
}

Result<std::map<std::string, Entry>> Repository::CommittedEntries(
    const base::Context& ctx, const std::vector<std::string>& paths) const {
  KV_ASSIGN_OR_RETURN(auto wanted, EntryPathSet(paths));
  if (wanted.empty()) return std::map<std::string, Entry>();
  // Without -r, ls-tree answers a folder by one record for the folder itself, which EntryOf turns
  // into no entry.
  std::vector<std::string> args = {"ls-tree", "-z", "HEAD", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  Result<std::string> out = RunRead(ctx, std::move(args));
  if (!out) {
    // Returned at once, so that no second command is started after a stop.
    if (base::Is(out.error(), ErrGitCommandStopped())) return Unexpected(out.error());
    // ls-tree also fails when HEAD has no commit, and then nothing is committed. This is asked
    // only after a failure, so the usual case costs one command. If there is a commit, the first
    // error is the one returned.
    KV_ASSIGN_OR_RETURN(std::string head, CurrentHead(ctx));
    if (head.empty()) return std::map<std::string, Entry>();
    return Unexpected(out.error());
  }
  return ParseEntryRecords(
      *out, wanted,
      [](std::string_view record, const std::vector<std::string_view>& fields,
         const std::string& path) -> Result<std::optional<Entry>> {
        // An ls-tree description is mode, type, id, so the id is field 2, whereas ls-files has it
        // in field 1.
        if (fields.size() != 3) {
          return Unexpected(ParseError(fmt::format("git ls-tree answered {} for {}: {}", base::Quote(record),
                                                   path, ErrInvalidGitPath().Text())));
        }
        return EntryOf(fields[0], fields[2], path);
      });
}

Result<std::map<std::string, Entry>> Repository::IndexEntries(
    const base::Context& ctx, const std::vector<std::string>& paths) const {
  KV_ASSIGN_OR_RETURN(auto wanted, EntryPathSet(paths));
  if (wanted.empty()) return std::map<std::string, Entry>();
  std::vector<std::string> args = {"ls-files", "--stage", "-z", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  KV_ASSIGN_OR_RETURN(std::string out, RunRead(ctx, std::move(args)));
  return ParseEntryRecords(
      out, wanted,
      [](std::string_view record, const std::vector<std::string_view>& fields,
         const std::string& path) -> Result<std::optional<Entry>> {
        // An ls-files --stage description is mode, id, stage.
        if (fields.size() != 3) {
          return Unexpected(ParseError(fmt::format("git ls-files answered {} for {}: {}",
                                                   base::Quote(record), path, ErrInvalidGitPath().Text())));
        }
        // Stages 1 to 3 exist only for a path in conflict. No single id stands for it, so the id
        // is left empty and the mode is not looked at.
        if (fields[2] != "0") return std::optional<Entry>(Entry{EntryKind::kUnmerged, ""});
        return EntryOf(fields[0], fields[1], path);
      });
}

Result<std::map<std::string, Blob>> Repository::Blobs(const base::Context& ctx,
                                                      const std::vector<std::string>& ids, int64_t keep,
                                                      int64_t prefix) const {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    // All ids are checked before git starts, so one bad id refuses the whole batch.
    KV_RETURN_IF_ERROR(ValidateGitObjectID(id));
    // Trimmed: a line break around an id would be a second request line.
    std::string trimmed = Trimmed(id);
    // `second` is true only for the first sight of an id. The set holds its own copy, so the
    // string can be moved into the ordered list.
    if (seen.insert(trimmed).second) unique.push_back(std::move(trimmed));
  }
  if (unique.empty()) return std::map<std::string, Blob>();
  std::string input;
  for (const std::string& id : unique) input += id + "\n";

  // Fed by the one stdout copier; read once the command has ended.
  BlobBatchReader reader(keep, prefix);
  // The lambda holds `reader` by reference, so the reader has to live until Execute returns.
  Step step{{"cat-file", "--batch"}, Mode::kRead, std::move(input), [&reader](std::string_view chunk) {
              reader.Write(chunk);
              return base::Ok();
            }};
  Outcome outcome = Execute(ctx, std::move(step));
  // The command's failure is looked at before Finish: a git that died midway also leaves cut
  // output, and its own message tells more than the parse error would.
  if (outcome.failure) return Unexpected(ReadFailure("cat-file", *outcome.failure, outcome.err));
  // Catches a git that exits well but whose output ends in the middle of an object.
  if (Status parsed = reader.Finish(); !parsed) {
    return Unexpected(base::Wrap(parsed.error(), "git cat-file"));
  }
  return std::move(reader.Blobs());
}

Result<std::string> Repository::StatusPorcelain(const base::Context& ctx) const {
  // Handed on unparsed, with records ended by NUL. -uall names each file in an untracked folder
  // instead of just the folder.
  return RunRead(ctx, {"status", "--porcelain=v2", "-z", "-uall"});
}

Result<std::string> Repository::LogHistory(const base::Context& ctx, int count, int skip) const {
  // Git takes a negative --max-count as no limit, so a bad page is refused here and not passed on.
  if (count < 1 || skip < 0) return Unexpected(ErrInvalidGitPath());
  // Seven fields per commit, each closed by a NUL. Git also puts a line break between commits, so
  // from the second commit on the first field starts with one.
  return RunRead(ctx, {"log", "--no-color", "--topo-order", "--date=iso-strict", "--max-count",
                       base::Itoa(count), "--skip", base::Itoa(skip),
                       "--pretty=format:%H%x00%h%x00%P%x00%an%x00%ae%x00%aI%x00%s%x00"});
}

Result<std::string> Repository::AllRefs(const base::Context& ctx) const {
  // The middle field is the object an annotated tag points to. For a branch it is empty, which
  // shows as two NULs in a row.
  return RunRead(ctx, {"for-each-ref", "--format=%(objectname)%00%(*objectname)%00%(refname)%00"});
}

Result<std::string> Repository::CommitShortstats(const base::Context& ctx,
                                                 const std::vector<std::string>& ids) const {
  // Without an id git show would fall back to HEAD and answer for a commit nobody asked about.
  if (ids.empty()) return std::string();
  for (const std::string& id : ids) KV_RETURN_IF_ERROR(ValidateGitObjectID(id));
  // The byte 0x1e stands before each commit id, so the output can be divided by commit even when a
  // commit has no stat line.
  std::vector<std::string> args = {"show", "--shortstat", "--format=%x1e%H", "--find-renames",
                                   "--no-ext-diff"};
  args.insert(args.end(), ids.begin(), ids.end());
  return RunRead(ctx, std::move(args));
}

Result<std::string> Repository::CommitNameStatus(const base::Context& ctx, const std::string& id) const {
  // The id is passed without a "--" before it, so this check is what keeps an option out. The
  // empty --format= drops the commit header and leaves only the file records.
  KV_RETURN_IF_ERROR(ValidateGitObjectID(id));
  return RunRead(ctx, {"show", "--name-status", "-z", "--format=", "--find-renames", "--no-ext-diff", id});
}

Result<std::string> Repository::CommitNumstat(const base::Context& ctx, const std::string& id) const {
  KV_RETURN_IF_ERROR(ValidateGitObjectID(id));
  return RunRead(ctx, {"show", "--numstat", "-z", "--format=", "--find-renames", "--no-ext-diff", id});
}

Result<std::string> Repository::DiffNumstat(const base::Context& ctx,
                                            const std::vector<std::string>& args) const {
  // With no arguments the diff is between the index and the files.
  KV_RETURN_IF_ERROR(ValidateDiffNumstatArgs(args));
  std::vector<std::string> full = {"diff"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back("--numstat");
  return RunRead(ctx, std::move(full));
}

Result<std::string> Repository::DiffDeletedNames(const base::Context& ctx, const std::string& path,
                                                 bool staged) const {
  std::vector<std::string> args = {"diff"};
  if (staged) args.push_back("--cached");
  // Compares the index with the files, or HEAD with the index when --cached was added. The options
  // must stand before "--", after which git reads only paths.
  args.insert(args.end(), {"--name-only", "--diff-filter=D", "--", path});
  return RunRead(ctx, std::move(args));
}

Result<std::string> Repository::DiffPatch(const base::Context& ctx, const std::string& path,
                                          bool staged) const {
  return DiffPatchPrefix(ctx, path, staged, -1);
}

Result<std::string> Repository::DiffPatchPrefix(const base::Context& ctx, const std::string& path,
                                                bool staged, int64_t keep) const {
  KV_ASSIGN_OR_RETURN(std::string clean, NormalizedPath(path));
  // These flags pin the form of the patch, so that configured colours, context sizes or path
  // prefixes do not change what callers parse.
  std::vector<std::string> args = {"diff",           "--no-ext-diff",  "--no-textconv",
                                   "--no-color",     "--unified=3",    "--src-prefix=a/",
                                   "--dst-prefix=b/", "--no-relative"};
  std::vector<std::string> paths = {clean};
  if (staged) {
    args.push_back("--cached");
    // A diff limited to one path sees only one side of a rename and shows a plain addition or
    // deletion. The staged renames of the whole repository are therefore listed first, exact ones
    // only.
    KV_ASSIGN_OR_RETURN(std::string renames,
                        RunRead(ctx, {"diff", "--cached", "--name-status", "-z", "--find-renames=100%",
                                      "--diff-filter=R"}));
    const std::vector<std::string_view> fields = SplitOn(renames, '\0');
    // Each rename is three fields: status, old path, new path. With R100, old.txt, new.txt, either
    // name selects both paths, and the patch then shows the rename.
    for (std::size_t i = 0; i + 3 <= fields.size(); i += 3) {
      if (fields[i] == "R100" && (fields[i + 1] == clean || fields[i + 2] == clean)) {
        paths = {std::string(fields[i + 1]), std::string(fields[i + 2])};
        args.push_back("--find-renames=100%");
        break;
      }
    }
  }
  args.push_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return RunReadKeeping(ctx, std::move(args), keep);
}

Result<std::string> Repository::DiffNewFilePatch(const base::Context& ctx, const std::string& path) const {
  // --no-index makes git exit 1 when the two sides differ, which is the normal case for a new
  // file, so that status is allowed below.
  KV_ASSIGN_OR_RETURN(std::string clean, NormalizedPath(path));
  // --no-textconv: a textconv driver named by the workspace's attributes
  // and configuration would be run on the file.
  return RunReadAllowExitCodes(ctx, {1},
                               {"diff", "--no-ext-diff", "--no-textconv", "--no-index", "--unified=4",
                                "--", std::string(kNullDevice), clean});
}

Result<std::string> Repository::DiffSubmoduleAgainstHead(const base::Context& ctx,
                                                         const std::string& path) const {
  KV_RETURN_IF_ERROR(ValidateEntryPath(path));
  KV_ASSIGN_OR_RETURN(std::string head, CurrentHead(ctx));
  // --no-textconv for the same reason: a folder that is no submodule diffs
  // its files.
  std::vector<std::string> args = {"diff", "--no-color", "--no-ext-diff", "--no-textconv",
                                   "--submodule=short", "--ignore-submodules=none"};
  // Against a commit the diff covers staged and unstaged changes together. Without a commit there
  // is nothing to name, and git compares the index with the files.
  if (!head.empty()) args.push_back(head);
  args.insert(args.end(), {"--", path});
  return RunRead(ctx, std::move(args));
}

}  // namespace kelvara::workspacegit
