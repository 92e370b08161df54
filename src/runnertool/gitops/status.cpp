// The status snapshot: porcelain entries, their line counts and totals.
#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/quote.h"
#include "base/strconv.h"
#include "base/unicode.h"
#include "resources/workspacegit/text.h"
#include "runnertool/gitops/internal.h"

namespace kelvara::gitops {

using base::Error;
using base::Result;
using base::Unexpected;
using runnerproto::GitFileEntry;

namespace {

// The binary test looks no further than this.
constexpr std::size_t kBinarySniff = 8192;
// The size of one read. A single buffer of this size serves all the untracked files of a snapshot.
constexpr std::size_t kCountBuffer = 32 * 1024;

// Go's strings.SplitN(s, " ", n).
std::vector<std::string_view> SplitSpaces(std::string_view s, std::size_t n) {
  std::vector<std::string_view> parts;
  // Stops one part short of n so that the last part keeps its spaces: "a b c d" with n = 3 gives
  // "a", "b" and "c d". Too few spaces give fewer than n parts, which the caller has to check.
  while (parts.size() + 1 < n) {
    const std::size_t at = s.find(' ');
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

// The parts of a changed (1), renamed (2) or unmerged (u) record.
std::size_t PartsOfKind(char kind) {
  // The path is the last part, so the count decides where it starts: "1 .M N... 100644 100644
  // 100644 aaa aaa a b.txt" cut into 9 leaves "a b.txt" whole. Zero marks a kind the parser
  // refuses.
  switch (kind) {
    case '1': return 9;
    case '2': return 10;
    case 'u': return 11;
    default: return 0;
  }
}

// Counts lines as the status shows them: binary (a NUL in the first 8192
// bytes) counts none.
class LineCounter {
 public:
  void Feed(std::string_view chunk) {
    if (chunk.empty()) return;
    if (seen_ < kBinarySniff) {
      // The window spans chunks: after a first chunk of 5000 bytes, only the first 3192 of the
      // next are searched. The subtraction can't wrap, because seen_ is below the limit here.
      const std::string_view sniff = chunk.substr(0, kBinarySniff - seen_);
      binary_ = binary_ || sniff.find('\0') != std::string_view::npos;
    }
    seen_ += chunk.size();
    for (char c : chunk) newlines_ += c == '\n';
    last_ = chunk.back();
  }
  FileStats Stats() const {
    // Empty content needs its own case, since the formula below would give it one line.
    if (binary_ || seen_ == 0) return {};
    // A last line without a newline still counts: "a\nb\nc" gives 1 + 2 - 0 = 3, and "a\nb\nc\n"
    // gives 1 + 3 - 1 = 3.
    return {1 + newlines_ - (last_ == '\n' ? 1 : 0), 0};
  }

 private:
  std::size_t seen_ = 0;
  int64_t newlines_ = 0;
  char last_ = 0;
  bool binary_ = false;
};

// An untracked file's counts, streamed through one reused buffer.
Result<FileStats> CountUntracked(const base::Context& ctx, workspacefs::ScopedFS& view, std::string_view path,
                                 std::span<char> buffer) {
  // Lstat does not follow a link, so a symlink is counted by the text of its target: a link to
  // "lf.txt" has one line, however long that file is.
  KV_ASSIGN_OR_RETURN(platform::FileInfo info, view.Lstat(path));
  LineCounter counter;
  if (info.type == platform::FileType::kSymlink) {
    KV_ASSIGN_OR_RETURN(std::string target, view.ReadLink(path));
    counter.Feed(target);
    return counter.Stats();
  }
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file, view.Open(path));
  Result<FileStats> stats = counter.Stats();
  for (;;) {
    // Asked before each read, so a cancelled request stops within one buffer even in a very large
    // file. The loop is left by break so that the file is closed on each way out.
    if (std::optional<Error> ended = ctx.Err()) {
      stats = Unexpected(*ended);
      break;
    }
    Result<std::size_t> n = file->Read(buffer);
    if (!n) {
      stats = Unexpected(n.error());
      break;
    }
    if (*n == 0) {
      stats = counter.Stats();
      break;
    }
    counter.Feed(std::string_view(buffer.data(), *n));
  }
  (void)file->Close();
  return stats;
}

// Joins counts to entries by exact path, which is why the numstat paths are decoded first. An
// entry without counts keeps the zeros the parser gave it.
void ApplyStats(std::vector<GitFileEntry>& entries, const std::map<std::string, FileStats>& stats) {
  for (GitFileEntry& entry : entries) {
    if (auto it = stats.find(entry.path); it != stats.end()) {
      entry.insertions = it->second.insertions;
      entry.deletions = it->second.deletions;
    }
  }
}

// The three lists must be set, as they are dereferenced unchecked. A file both staged and changed
// again adds two to files_changed but one to unique_files_changed. The set holds views into the
// entries, so the lists must not change while it is in use.
void AddTotals(runnerproto::GitStatusResponse& s) {
  std::set<std::string_view> unique;
  for (const auto* list : {&*s.staged, &*s.unstaged, &*s.untracked}) {
    for (const GitFileEntry& entry : *list) {
      ++s.files_changed;
      if (!entry.path.empty()) unique.insert(entry.path);
      s.insertions += entry.insertions;
      s.deletions += entry.deletions;
    }
  }
  s.unique_files_changed = static_cast<int64_t>(unique.size());
}

}  // namespace

// Reads NUL-separated porcelain records into the three lists and keeps each raw record under its
// path for the content revisions. One bad record fails the whole parse, so no partial list gets
// out. Line counts stay zero until ApplyStats.
Result<Porcelain> ParsePorcelainOutput(std::string_view out) {
  Porcelain p;
  const std::vector<std::string_view> fields = workspacegit::SplitOn(out, '\0');
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    // Skips header records and the empty field that a closing NUL leaves behind.
    if (field.empty() || field.front() == '#') continue;
    if (field.starts_with("? ")) {
      std::string path(field.substr(2));
      p.records[path] = std::string(field);
      p.untracked.push_back(GitFileEntry{path, "?", 0, 0, ""});
      continue;
    }
    const std::size_t n = PartsOfKind(field.front());
    if (n == 0) return Unexpected(fmt::format("unexpected git status record {}", base::Quote(field)));
    const std::vector<std::string_view> parts = SplitSpaces(field, n);
    // The length of the second part is checked because its two characters are read by index below.
    if (parts.size() != n || parts[1].size() != 2) {
      return Unexpected(fmt::format("invalid git status record {}", base::Quote(field)));
    }
    std::string path(parts.back());
    std::string record(field);
    if (field.front() == '2') {
      // A rename's old path is a field of its own after the record. It is consumed here by
      // advancing i, otherwise the next round would take it for a record and fail on it or misread
      // it.
      if (i + 1 >= fields.size() || fields[i + 1].empty()) {
        return Unexpected("missing git status rename origin");
      }
      record += '\0';
      record += fields[++i];
    }
    p.records[path] = std::move(record);
    const char x = parts[1][0];
    const char y = parts[1][1];
    // The first letter is the staged side, the second the working tree, and a dot means unchanged
    // there. So ".M" is listed only as unstaged, while "UU" goes into both lists.
    if (x != '.') p.staged.push_back(GitFileEntry{path, std::string(1, x), 0, 0, ""});
    if (y != '.') p.unstaged.push_back(GitFileEntry{path, std::string(1, y), 0, 0, ""});
  }
  return p;
}

Result<Porcelain> ParsePorcelain(const base::Context& ctx, const workspacegit::Repository& repo) {
  KV_ASSIGN_OR_RETURN(std::string out, repo.StatusPorcelain(ctx));
  return ParsePorcelainOutput(out);
}

// Text that is not a number counts as 0, so an odd count costs only its own value and not the rest
// of the line.
int64_t ParseCount(std::string_view text) {
  if (text == "-") return 0;  // a binary file
  return base::Atoi(base::TrimSpace(text)).value_or(0);
}

// Undoes git's quoting, where "\303\251" stands for the two bytes of an accented e. Text that
// can't be unquoted is kept as it stands, trimmed.
std::string DecodePath(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return "";
  return base::Unquote(trimmed).value_or(std::string(trimmed));
}

// Reduces the rename notation to the path the porcelain record uses. The quotes enclose the whole
// text, so it is decoded before the braces and arrow are looked for. In "docs/{a => b}/notes.txt"
// the braces are at 5 and 12, the inner text is "a => b", and "docs/" + "b" + "/notes.txt" is
// returned.
std::string NormalizeNumstatPath(std::string_view text) {
  const std::string path = DecodePath(text);
  constexpr std::string_view kArrow = " => ";
  const std::size_t open = path.find('{');
  const std::size_t close = path.find('}');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    const std::string_view inner = std::string_view(path).substr(open + 1, close - open - 1);
    const std::size_t arrow = inner.find(kArrow);
    // The brace form is used only with exactly one arrow between the braces. Otherwise the last
    // arrow in the path decides, as in "a => b => c", which gives "c".
    if (arrow != std::string_view::npos && inner.find(kArrow, arrow + 1) == std::string_view::npos) {
      return path.substr(0, open) + std::string(inner.substr(arrow + kArrow.size())) + path.substr(close + 1);
    }
  }
  if (const std::size_t arrow = path.rfind(kArrow); arrow != std::string::npos) {
    return path.substr(arrow + kArrow.size());
  }
  return path;
}

// Lines with fewer than three tab-separated fields or with an empty path are dropped without an
// error. When a path comes twice, the later line replaces the earlier one.
std::map<std::string, FileStats> ParseNumstatOutput(std::string_view text) {
  std::map<std::string, FileStats> stats;
  for (std::string_view line : workspacegit::SplitOn(base::TrimSpace(text), '\n')) {
    if (base::TrimSpace(line).empty()) continue;
    const std::vector<std::string_view> parts = workspacegit::SplitOn(line, '\t');
    if (parts.size() < 3) continue;
    std::string path = NormalizeNumstatPath(parts[2]);
    if (path.empty()) continue;
    stats[std::move(path)] = FileStats{ParseCount(parts[0]), ParseCount(parts[1])};
  }
  return stats;
}

Result<std::map<std::string, FileStats>> ParseGitNumstatEntries(const base::Context& ctx,
                                                                const workspacegit::Repository& repo,
                                                                const std::vector<std::string>& extra) {
  KV_ASSIGN_OR_RETURN(std::string out, repo.DiffNumstat(ctx, extra));
  return ParseNumstatOutput(out);
}

// A file that can't be read is not a failure: it is left out of the map and shows zero lines. Only
// a workdir that can't be opened or an ended context fails the call.
Result<std::map<std::string, FileStats>> ParseUntrackedFileStats(const base::Context& ctx,
                                                                 const std::string& workdir,
                                                                 const std::string& prefix,
                                                                 const std::vector<GitFileEntry>& entries) {
  std::map<std::string, FileStats> stats;
  if (entries.empty()) return stats;
  KV_ASSIGN_OR_RETURN(std::unique_ptr<workspacefs::ScopedFS> view, workspacefs::NewScopedFS(workdir));
  std::vector<char> buffer(kCountBuffer);
  for (const GitFileEntry& entry : entries) {
    // git names paths from the top folder; the view is rooted at the workdir.
    if (!entry.path.starts_with(prefix)) continue;
    Result<FileStats> counted =
        CountUntracked(ctx, *view, std::string_view(entry.path).substr(prefix.size()), buffer);
    // Asked after each file, whether or not it was counted, because a cancelled count would
    // otherwise pass for an unreadable file and be skipped.
    if (std::optional<Error> ended = ctx.Err()) {
      (void)view->Close();
      return Unexpected(*ended);
    }
    if (counted) stats[entry.path] = *counted;
  }
  (void)view->Close();
  return stats;
}

// A link gives the text of its target, even one that leads out of the view, since it is never
// followed. Errors, such as that of a missing file, are passed on.
Result<std::string> ReadWorkingTreeFile(const base::Context& ctx, workspacefs::ScopedFS& view,
                                        std::string_view path) {
  KV_ASSIGN_OR_RETURN(platform::FileInfo info, view.Lstat(path));
  if (info.type == platform::FileType::kSymlink) return view.ReadLink(path);
  return view.ReadTextFile(ctx, path);
}

Result<runnerproto::GitStatusResponse> GitStatusWithRevisions(const base::Context& ctx, const std::string& workdir,
                                                              bool revisions,
                                                              std::vector<workspacegit::RepositoryOption> options) {
  runnerproto::GitStatusResponse s;
  KV_ASSIGN_OR_RETURN(workspacegit::Repository repo, workspacegit::NewRepository(workdir, std::move(options)));
  KV_ASSIGN_OR_RETURN(bool in_tree, repo.IsWorkTree(ctx));
  // Set before the work tree test so that a folder outside a repository answers with empty lists,
  // not null ones. An error from the two steps above leaves no response at all.
  s.staged.emplace();
  s.unstaged.emplace();
  s.untracked.emplace();
  if (!in_tree) {
    s.result.ok = true;
    return s;
  }
  s.is_repo = true;
  // The prefix is needed further down to map git's paths, which start at the top folder, to the
  // workdir: with "sub/", the entry "sub/u.txt" is opened as "u.txt".
  KV_ASSIGN_OR_RETURN(s.workdir_prefix, repo.WorkdirPrefix(ctx));
  KV_ASSIGN_OR_RETURN(s.branch, repo.CurrentBranch(ctx));
  KV_ASSIGN_OR_RETURN(s.head, repo.CurrentHead(ctx));
  KV_ASSIGN_OR_RETURN(s.upstream, repo.Upstream(ctx));
  KV_ASSIGN_OR_RETURN(s.merge_state, repo.MergeState(ctx));
  KV_ASSIGN_OR_RETURN(s.unpushed_commits, repo.UnpushedCommits(ctx));
  KV_ASSIGN_OR_RETURN(Porcelain p, ParsePorcelain(ctx, repo));
  // With "--cached" git compares the index with HEAD, without it the working tree with the index.
  // The two maps stay apart because one path can have different counts in each.
  KV_ASSIGN_OR_RETURN(auto staged_stats, ParseGitNumstatEntries(ctx, repo, {"--cached"}));
  KV_ASSIGN_OR_RETURN(auto unstaged_stats, ParseGitNumstatEntries(ctx, repo, {}));
  KV_ASSIGN_OR_RETURN(auto untracked_stats,
                      ParseUntrackedFileStats(ctx, repo.Root(), s.workdir_prefix, p.untracked));
  ApplyStats(p.staged, staged_stats);
  ApplyStats(p.unstaged, unstaged_stats);
  ApplyStats(p.untracked, untracked_stats);
  s.staged = std::move(p.staged);
  s.unstaged = std::move(p.unstaged);
  s.untracked = std::move(p.untracked);
  // Must follow both ApplyStats and the moves, as it sums the counts from the response's own
  // lists.
  AddTotals(s);
  if (revisions) AddContentRevisions(ctx, repo.Root(), repo, s, p.records);
  s.result.ok = true;
  return s;
}

}  // namespace kelvara::gitops
