// History pages with their swimlane graph, refs and change counts, and the
// files of one commit.
#include "runnertool/gitops/history.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "base/strconv.h"
#include "base/unicode.h"
#include "resources/workspacegit/text.h"
#include "runnertool/gitops/internal.h"
#include "runnertool/gitops/service.h"

namespace kelvara::gitops {

using base::Result;
using runnerproto::GitHistoryRef;
using runnerproto::GitHistorySwimlane;

namespace {

// Used for a limit of zero or below, so a request that leaves it unset still gets a page.
constexpr int64_t kDefaultLimit = 20;
// A larger limit is lowered to this, not refused.
constexpr int64_t kMaxLimit = 100;
// git reads --max-count as a 32-bit count.
constexpr int64_t kMaxLogCount = std::numeric_limits<int32_t>::max();
// NUL-separated values per commit, in the order of HistoryEntry's members; ParseHistoryLog steps
// through the output by this number.
constexpr std::size_t kLogFields = 7;
// Per ref: the object id, the peeled id and the full name.
constexpr std::size_t kRefFields = 3;

// The length is given because the literal begins with a NUL, at which the usual constructor would
// stop and give an empty view.
constexpr std::string_view kLineEnds("\0\r\n", 3);

// Returns a view into the same text; input made up of nothing but `chars` gives an empty one.
std::string_view TrimEnd(std::string_view s, std::string_view chars) {
  const std::size_t last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  s = TrimEnd(s, chars);
  const std::size_t first = s.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Text that is not a number, such as the empty string of a count git left out, becomes 0.
int64_t Number(std::string_view digits) { return base::Atoi(digits).value_or(0); }

// Used for the parent ids: a root commit has a blank field and gets an empty list.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> words;
  for (std::string_view word : workspacegit::Fields(s)) words.emplace_back(word);
  return words;
}

// Takes the entry, row and refs by value and moves their parts out, so callers hand over what they
// no longer need.
runnerproto::GitHistoryCommit PageCommit(HistoryEntry entry, HistoryGraphRow row, std::vector<GitHistoryRef> refs,
                                         const CommitStats& stats) {
  runnerproto::GitHistoryCommit commit;
  commit.oid = std::move(entry.oid);
  commit.short_oid = std::move(entry.short_oid);
  commit.parent_oids = std::move(entry.parent_oids);
  commit.lane = row.lane;
  commit.parents = std::move(row.parents);
  commit.input_swimlanes = std::move(row.input_swimlanes);
  commit.output_swimlanes = std::move(row.output_swimlanes);
  commit.summary = std::move(entry.summary);
  commit.author_name = std::move(entry.author_name);
  commit.author_email = std::move(entry.author_email);
  commit.authored_at = std::move(entry.authored_at);
  commit.refs = std::move(refs);
  commit.files_changed = stats.files_changed;
  commit.insertions = stats.insertions;
  commit.deletions = stats.deletions;
  return commit;
}

}  // namespace

// Cuts the whole output at NULs and takes seven fields at a time. An incomplete group at the end
// is dropped: 16 fields give two entries.
std::vector<HistoryEntry> ParseHistoryLog(std::string_view text) {
  std::vector<HistoryEntry> entries;
  const std::vector<std::string_view> fields = workspacegit::SplitOn(Trim(text, kLineEnds), '\0');
  if (fields.size() < kLogFields) return entries;
  if (std::all_of(fields.begin(), fields.end(), [](std::string_view f) { return base::TrimSpace(f).empty(); })) {
    return entries;
  }
  for (std::size_t i = 0; i + kLogFields <= fields.size(); i += kLogFields) {
    entries.push_back(HistoryEntry{Trimmed(fields[i]), Trimmed(fields[i + 1]), Words(fields[i + 2]),
                                   Trimmed(fields[i + 3]), Trimmed(fields[i + 4]), Trimmed(fields[i + 5]),
                                   Trimmed(fields[i + 6])});
  }
  return entries;
}

// Colours go round in tens: a counter of 9 gives colour 9 and the next lane gets colour 0 again.
// The counter lives as long as the graph state, so a colour follows from all lanes opened before.
GitHistorySwimlane HistoryGraphState::NewSwimlane(const std::string& id, bool stash) {
  GitHistorySwimlane lane{id, next_color_ % 10, stash};
  ++next_color_;
  return lane;
}

// Each lane carries the id of the commit it leads to, and a commit replaces its own id with its
// parent's. Commits must therefore be passed in log order, starting with the first. For example,
// lanes [A, B, A] and a commit A with parent P leave [P, B].
HistoryGraphRow HistoryGraphState::ProcessCommit(const std::string& id, const std::vector<std::string>& parents,
                                                 bool stash) {
  HistoryGraphRow row;
  row.input_swimlanes = lanes_;
  const auto waiting = std::find_if(lanes_.begin(), lanes_.end(), [&](const GitHistorySwimlane& l) { return l.id == id; });
  // When no lane leads to this commit, this is the number of lanes, one past the last. That is
  // also where the new lane for the first parent lands below.
  row.lane = waiting - lanes_.begin();

  std::vector<GitHistorySwimlane> out;
  bool continued = false;
  for (const GitHistorySwimlane& lane : lanes_) {
    if (lane.id != id) {
      out.push_back(lane);
    } else if (!parents.empty() && !continued) {
      // The first line into this commit goes on to its first parent; the
      // others end here.
      out.push_back(GitHistorySwimlane{parents.front(), lane.color, stash});
      continued = true;
    }
  }
  if (!parents.empty()) {
    // A commit that no earlier one led to, such as a branch tip, opens a lane with a fresh colour.
    if (!continued) out.push_back(NewSwimlane(parents.front(), stash));
    // The commit's own lane index is right for the output as well, since no lane in front of it
    // was dropped.
    row.parents.push_back({parents.front(), row.lane});
    // Further parents of a merge join a lane already leading to them or open one at the end. On an
    // empty graph, a merge of A and B gives lanes [A, B], with A at 0 and B at 1.
    for (std::size_t i = 1; i < parents.size(); ++i) {
      const std::string& parent = parents[i];
      auto at = std::find_if(out.begin(), out.end(), [&](const GitHistorySwimlane& l) { return l.id == parent; });
      if (at == out.end()) {
        out.push_back(NewSwimlane(parent, stash));
        // push_back may move the elements, so the position is taken anew.
        at = out.end() - 1;
      }
      row.parents.push_back({parent, at - out.begin()});
    }
  }
  // Copied before the move in the next line; the state needs the lanes for the next commit and the
  // row needs them for its answer.
  lanes_ = out;
  row.output_swimlanes = std::move(out);
  return row;
}

// Text without a match gives zeros, and so does each count whose group stays empty.
CommitStats ParseShortstat(std::string_view text) {
  std::string files, insertions, deletions;
  if (!RE2::PartialMatch(text, ShortstatPattern(), &files, &insertions, &deletions)) return {};
  return CommitStats{Number(files), Number(insertions), Number(deletions)};
}

// A record separator byte parts the commits. The first line of a piece is the id, the rest its
// shortstat; a piece with no second line is a commit without counts.
std::map<std::string, CommitStats> ParseCommitShortstats(std::string_view text) {
  std::map<std::string, CommitStats> stats;
  for (std::string_view piece : workspacegit::SplitOn(text, '\x1e')) {
    piece = Trim(piece, "\r\n");
    if (piece.empty()) continue;
    const std::size_t newline = piece.find('\n');
    const std::string id = Trimmed(piece.substr(0, newline));
    if (id.empty()) continue;
    // The test is needed because npos + 1 wraps to 0, and the id line itself would then be parsed
    // as counts.
    stats[id] = newline == std::string_view::npos ? CommitStats{} : ParseShortstat(piece.substr(newline + 1));
  }
  return stats;
}

Result<std::map<std::string, CommitStats>> FetchCommitShortstats(const base::Context& ctx,
                                                                 const workspacegit::Repository& repo,
                                                                 const std::vector<std::string>& ids) {
  std::map<std::string, CommitStats> stats;
  // Each requested id gets zeros up front, so callers find an entry even for commits git printed
  // nothing about.
  for (const std::string& id : ids) stats[id] = {};
  KV_ASSIGN_OR_RETURN(std::string out, repo.CommitShortstats(ctx, ids));
  for (auto& [id, counts] : ParseCommitShortstats(out)) {
    // Ids that were not asked for are skipped rather than added.
    if (auto it = stats.find(id); it != stats.end()) it->second = counts;
  }
  return stats;
}

// Only the end is trimmed, so an empty field at the front keeps its place. Blank text gives no
// fields at all instead of one empty field. The views point into `text`, which must outlive them.
std::vector<std::string_view> SplitNulFields(std::string_view text) {
  text = TrimEnd(text, kLineEnds);
  if (base::TrimSpace(text).empty()) return {};
  return workspacegit::SplitOn(text, '\0');
}

// The first matching prefix wins, so the general "refs/" has to stay last. "refs/heads/main"
// becomes "main" of kind local, "refs/stash" becomes "stash" of kind other.
GitHistoryRef ClassifyRef(std::string_view ref) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"refs/heads/", "local"}, {"refs/tags/", "tag"}, {"refs/remotes/", "remote"}, {"refs/", "other"}};
  for (const auto& [prefix, kind] : kKinds) {
    if (ref.starts_with(prefix)) return GitHistoryRef{std::string(ref.substr(prefix.size())), std::string(kind)};
  }
  // A name outside refs/ is kept in full.
  return GitHistoryRef{std::string(ref), "other"};
}

std::map<std::string, std::vector<GitHistoryRef>> ParseRefsByOID(std::string_view text) {
  std::map<std::string, std::vector<GitHistoryRef>> refs;
  const std::vector<std::string_view> fields = SplitNulFields(text);
  for (std::size_t i = 0; i + kRefFields <= fields.size(); i += kRefFields) {
    const std::string_view object = base::TrimSpace(fields[i]);
    const std::string_view peeled = base::TrimSpace(fields[i + 1]);
    const std::string_view name = base::TrimSpace(fields[i + 2]);
    // An annotated tag is an object of its own; its peeled id is the commit, and using it puts the
    // tag on that commit in the graph.
    const std::string_view commit = peeled.empty() ? object : peeled;
    if (commit.empty() || name.empty()) continue;
    GitHistoryRef ref = ClassifyRef(name);
    // Nothing is left to show when the name was just a prefix.
    if (ref.name.empty()) continue;
    refs[std::string(commit)].push_back(std::move(ref));
  }
  return refs;
}

// All refs are read in one call and then narrowed to the page's commits; a commit without refs
// keeps its empty list.
Result<std::map<std::string, std::vector<GitHistoryRef>>> FetchCommitRefsByOID(
    const base::Context& ctx, const workspacegit::Repository& repo, const std::vector<std::string>& ids) {
  std::map<std::string, std::vector<GitHistoryRef>> refs;
  for (const std::string& id : ids) refs[id] = {};
  KV_ASSIGN_OR_RETURN(std::string out, repo.AllRefs(ctx));
  for (auto& [id, list] : ParseRefsByOID(out)) {
    if (auto it = refs.find(id); it != refs.end()) it->second = std::move(list);
  }
  return refs;
}

// Walks status and path fields in turn. The fields M, a.txt, R100, old, new give a.txt with M and
// new with R.
std::vector<CommitFileIdentity> ParseCommitNameStatus(std::string_view text) {
  std::vector<CommitFileIdentity> entries;
  const std::vector<std::string_view> fields = SplitNulFields(text);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view field = base::TrimSpace(fields[i]);
    if (field.empty()) continue;
    // The first letter is enough; the similarity number that follows in "R100" is dropped.
    const std::string status(1, field.front());
    // A rename or copy names the old path, then the new one.
    const std::size_t path_at = i + (status == "R" || status == "C" ? 2 : 1);
    if (path_at >= fields.size()) break;
    // Moves past the path before the blank test, so that a skipped path is not read as the next
    // status.
    i = path_at;
    if (base::TrimSpace(fields[path_at]).empty()) continue;
    entries.push_back(CommitFileIdentity{std::string(fields[path_at]), status});
  }
  return entries;
}

// Each field holds insertions, deletions and path with tabs between them. For a rename the path
// part is empty and the next two fields are consumed as well.
std::vector<CommitFileStat> ParseCommitNumstat(std::string_view text) {
  std::vector<CommitFileStat> entries;
  const std::vector<std::string_view> fields = SplitNulFields(text);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::vector<std::string_view> parts = workspacegit::SplitOn(fields[i], '\t');
    if (parts.size() < 3) continue;
    std::string path = Trimmed(parts[2]);
    // A rename leaves the path empty; its old and new paths follow.
    if (path.empty() && i + 2 < fields.size()) {
      // The new path is the one kept, matching ParseCommitNameStatus, so that MergeCommitFiles can
      // join the two lists by path.
      path = Trimmed(fields[i + 2]);
      i += 2;
    }
    if (path.empty()) continue;
    entries.push_back(CommitFileStat{std::move(path), ParseCount(parts[0]), ParseCount(parts[1])});
  }
  return entries;
}

// Keeps the order of the name list and adds counts by path. Files that appear only in the counts
// follow at the end.
std::vector<runnerproto::GitHistoryCommitFile> MergeCommitFiles(const std::vector<CommitFileIdentity>& names,
                                                                const std::vector<CommitFileStat>& stats) {
  std::map<std::string_view, const CommitFileStat*> by_path;
  for (const CommitFileStat& stat : stats) by_path[stat.path] = &stat;
  std::vector<runnerproto::GitHistoryCommitFile> files;
  std::set<std::string_view> named;
  for (const CommitFileIdentity& name : names) {
    named.insert(name.path);
    const auto it = by_path.find(name.path);
    // A named file without counts is still listed, with the defaults of CommitFileStat.
    const CommitFileStat counts = it == by_path.end() ? CommitFileStat{} : *it->second;
    files.push_back({name.path, name.status, counts.insertions, counts.deletions});
  }
  for (const CommitFileStat& stat : stats) {
    // No status is known for these, so they are shown as modified.
    if (!named.contains(stat.path)) files.push_back({stat.path, "M", stat.insertions, stat.deletions});
  }
  return files;
}

// Reads the log from its start up to one commit past the page, runs the graph over all of it up to
// the page's end, and fetches counts and refs for the page alone.
Result<runnerproto::GitHistoryResponse> GitHistory(const base::Context& ctx, const std::string& workdir,
                                                   int64_t cursor, int64_t limit) {
  runnerproto::GitHistoryResponse resp;
  KV_ASSIGN_OR_RETURN(workspacegit::Repository repo, workspacegit::NewRepository(workdir));
  KV_ASSIGN_OR_RETURN(bool in_tree, repo.IsWorkTree(ctx));
  // Set before the early returns, so a folder without a repository, a branch without commits and a
  // cursor past the end all answer with an empty list.
  resp.commits.emplace();
  if (!in_tree) return resp;
  resp.is_repo = true;
  KV_ASSIGN_OR_RETURN(resp.branch, repo.CurrentBranch(ctx));
  KV_ASSIGN_OR_RETURN(std::string head, repo.CurrentHead(ctx));
  // git lists at most kMaxLogCount commits, so a cursor at or past that
  // bound lies past any history it can show.
  cursor = std::max<int64_t>(cursor, 0);
  // An empty head means there is no commit yet. Bounding the cursor here also keeps the sum in the
  // next line from overflowing.
  if (head.empty() || cursor >= kMaxLogCount) return resp;
  // With cursor 20 and limit 20 the page ends at 40 and 41 commits are requested. If all 41
  // arrive, has_more is set and the next cursor is "40".
  const int64_t end = std::min(cursor + limit, kMaxLogCount);
  // One commit beyond the page tells whether there is more; the log always
  // starts at HEAD so that the graph's lanes carry on across pages.
  const int64_t count = std::min(end + 1, kMaxLogCount);
  KV_ASSIGN_OR_RETURN(std::string log, repo.LogHistory(ctx, static_cast<int>(count), 0));
  std::vector<HistoryEntry> entries = ParseHistoryLog(log);
  const auto parsed = static_cast<int64_t>(entries.size());
  if (cursor >= parsed) return resp;
  const int64_t n = std::min(end, parsed);
  if (n < parsed) {
    resp.has_more = true;
    resp.next_cursor = base::Itoa(n);
  }

  HistoryGraphState graph;
  std::vector<HistoryGraphRow> rows;
  rows.reserve(static_cast<std::size_t>(n));
  // Starts at 0 and not at the cursor, because the lanes at the top of a later page result from
  // every commit before it.
  for (int64_t i = 0; i < n; ++i) rows.push_back(graph.ProcessCommit(entries[i].oid, entries[i].parent_oids, false));

  std::vector<std::string> ids;
  for (int64_t i = cursor; i < n; ++i) ids.push_back(entries[i].oid);
  KV_ASSIGN_OR_RETURN(auto stats, FetchCommitShortstats(ctx, repo, ids));
  KV_ASSIGN_OR_RETURN(auto refs, FetchCommitRefsByOID(ctx, repo, ids));
  for (int64_t i = cursor; i < n; ++i) {
    // Copied first, since the call below moves the entry away while its id is still needed to look
    // up refs and counts.
    const std::string id = entries[i].oid;
    resp.commits->push_back(PageCommit(std::move(entries[i]), std::move(rows[i]), std::move(refs[id]), stats[id]));
  }
  return resp;
}

// The status letters and the line counts come from two separate git calls and are joined by path.
Result<runnerproto::GitCommitFilesResponse> GitCommitFiles(const base::Context& ctx, const std::string& workdir,
                                                           const std::string& oid) {
  runnerproto::GitCommitFilesResponse resp;
  KV_ASSIGN_OR_RETURN(workspacegit::Repository repo, workspacegit::NewRepository(workdir));
  KV_ASSIGN_OR_RETURN(bool in_tree, repo.IsWorkTree(ctx));
  resp.files.emplace();
  if (!in_tree) return resp;
  resp.is_repo = true;
  resp.oid = oid;
  KV_ASSIGN_OR_RETURN(std::string names, repo.CommitNameStatus(ctx, oid));
  KV_ASSIGN_OR_RETURN(std::string numstat, repo.CommitNumstat(ctx, oid));
  KV_ASSIGN_OR_RETURN(resp.message, repo.CommitMessage(ctx, oid));
  resp.files = MergeCommitFiles(ParseCommitNameStatus(names), ParseCommitNumstat(numstat));
  return resp;
}

// Brings the limit into 1 to 100: -5 becomes 20 and 500 becomes 100. A cursor below zero is
// handled in GitHistory.
Result<runnerproto::GitHistoryResponse> Service::History(const base::Context& ctx,
                                                         const runnerproto::GitHistoryRequest& req) {
  int64_t limit = req.limit;
  if (limit <= 0) limit = kDefaultLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;
  Result<runnerproto::GitHistoryResponse> page = GitHistory(ctx, req.project.workdir_hint, req.cursor, limit);
  if (page) {
    page->result.ok = true;
    return page;
  }
  // A failure is answered with a fresh response, so nothing of a half-built page gets out; what
  // GitFailure itself returns as an error is passed on.
  runnerproto::GitHistoryResponse failed;
  KV_ASSIGN_OR_RETURN(failed.result, GitFailure(ctx, page.error()));
  return failed;
}

// Handles success and failure as History does; the commit id goes to git as it came in the
// request.
Result<runnerproto::GitCommitFilesResponse> Service::CommitFiles(const base::Context& ctx,
                                                                 const runnerproto::GitCommitFilesRequest& req) {
  Result<runnerproto::GitCommitFilesResponse> files = GitCommitFiles(ctx, req.project.workdir_hint, req.oid);
  if (files) {
    files->result.ok = true;
    return files;
  }
  runnerproto::GitCommitFilesResponse failed;
  KV_ASSIGN_OR_RETURN(failed.result, GitFailure(ctx, files.error()));
  return failed;
}

}  // namespace kelvara::gitops
