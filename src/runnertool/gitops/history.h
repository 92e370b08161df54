// Internal to gitops: the steps of a history page and of a commit's file
// list, declared here so that the tests reach the parsers and the graph.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "resources/workspacegit/repository.h"
#include "runnerproto/git_messages.h"

namespace kelvara::gitops {

// One commit of `git log` as History asks for it.
struct HistoryEntry {
  std::string oid;
  std::string short_oid;
  std::vector<std::string> parent_oids;
  std::string author_name;
  std::string author_email;
  std::string authored_at;
  std::string summary;
};
// The commits of the log text: groups of seven NUL-separated fields; an
// incomplete group at the end is ignored.
std::vector<HistoryEntry> ParseHistoryLog(std::string_view text);

// One commit's row of the swimlane graph.
struct HistoryGraphRow {
  int64_t lane = 0;
  std::vector<runnerproto::GitHistoryParentEdge> parents;
  std::vector<runnerproto::GitHistorySwimlane> input_swimlanes;
  std::vector<runnerproto::GitHistorySwimlane> output_swimlanes;
};

// The swimlanes between two rows of the graph, fed one commit at a time in
// log order. Serves one request.
class HistoryGraphState {
 public:
  // The commit's row; the state moves on past it. `stash` marks the
  // swimlanes made for the commit's parents.
  HistoryGraphRow ProcessCommit(const std::string& id, const std::vector<std::string>& parents, bool stash);

 private:
  runnerproto::GitHistorySwimlane NewSwimlane(const std::string& id, bool stash);

  std::vector<runnerproto::GitHistorySwimlane> lanes_;
  int64_t next_color_ = 0;
};

struct CommitStats {
  int64_t files_changed = 0;
  int64_t insertions = 0;
  int64_t deletions = 0;
};
// Counts of `show --shortstat --format=%x1e%H` by commit id.
std::map<std::string, CommitStats> ParseCommitShortstats(std::string_view text);
// The first shortstat summary in the text; zero counts when there is none.
CommitStats ParseShortstat(std::string_view text);
// The counts of each page commit (zero for those git did not report), from
// one command.
base::Result<std::map<std::string, CommitStats>> FetchCommitShortstats(
    const base::Context& ctx, const workspacegit::Repository& repo, const std::vector<std::string>& ids);

// The refs of `for-each-ref` by the commit they point at (an annotated
// tag's peeled commit), in git's order.
std::map<std::string, std::vector<runnerproto::GitHistoryRef>> ParseRefsByOID(std::string_view text);
// A ref's short name and kind ("local", "tag", "remote" or "other").
runnerproto::GitHistoryRef ClassifyRef(std::string_view ref);
// Each page commit's refs (an empty list for one without).
base::Result<std::map<std::string, std::vector<runnerproto::GitHistoryRef>>> FetchCommitRefsByOID(
    const base::Context& ctx, const workspacegit::Repository& repo, const std::vector<std::string>& ids);

// The text without trailing NUL, CR and LF, split at every NUL; no fields
// when that leaves only white space.
std::vector<std::string_view> SplitNulFields(std::string_view text);
struct CommitFileIdentity {
  std::string path;
  std::string status;
};
struct CommitFileStat {
  std::string path;
  int64_t insertions = 0;
  int64_t deletions = 0;
};
// `show --name-status -z`: a rename or copy under its new path.
std::vector<CommitFileIdentity> ParseCommitNameStatus(std::string_view text);
// `show --numstat -z`: a rename under its new path.
std::vector<CommitFileStat> ParseCommitNumstat(std::string_view text);
// The name-status entries with their counts, then the counted paths that
// name-status did not list, as "M".
std::vector<runnerproto::GitHistoryCommitFile> MergeCommitFiles(const std::vector<CommitFileIdentity>& names,
                                                                const std::vector<CommitFileStat>& stats);

// A page of history without its outcome. A negative cursor counts as 0; a
// cursor beyond what git can list gives an empty page.
base::Result<runnerproto::GitHistoryResponse> GitHistory(const base::Context& ctx, const std::string& workdir,
                                                         int64_t cursor, int64_t limit);
// A commit's files and message without the outcome.
base::Result<runnerproto::GitCommitFilesResponse> GitCommitFiles(const base::Context& ctx,
                                                                 const std::string& workdir,
                                                                 const std::string& oid);

}  // namespace kelvara::gitops
