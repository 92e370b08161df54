// The history graph and the parsers of history and commit files, on
// literal git output.
#include "runnertool/gitops/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace kelvara::gitops {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;

// The opening bracket makes the size 1, so a larger size means that a swimlane was already written
// and a space is due. Two lanes read "[X:0 Y:1]".
std::string Lanes(const std::vector<runnerproto::GitHistorySwimlane>& lanes) {
  std::string out = "[";
  for (const auto& l : lanes) out += (out.size() > 1 ? " " : "") + l.id + ":" + std::to_string(l.color);
  return out + "]";
}

// "lane L in [id:colour ...] out [...] edges [id@lane ...]"
std::string Row(const HistoryGraphRow& row) {
  std::string edges = "[";
  for (const auto& e : row.parents) edges += (edges.size() > 1 ? " " : "") + e.oid + "@" + std::to_string(e.lane);
  return "lane " + std::to_string(row.lane) + " in " + Lanes(row.input_swimlanes) + " out " +
         Lanes(row.output_swimlanes) + " edges " + edges + "]";
}

// Each log is fed in order to one state, and each commit's row is compared as text. A row's input
// swimlanes are the output of the row before.
TEST(HistoryGraphTest, RowsOfEachShape) {
  struct Commit {
    std::string id;
    std::vector<std::string> parents;
  };
  // One parent more than there are colours, to make the colour counter wrap.
  const std::vector<std::string> eleven = {"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "P10", "P11"};
  struct Case {
    std::string name;
    std::vector<Commit> log;
    std::vector<std::string> rows;
  };
  // A commit takes the leftmost lane that waits for it, and other lanes waiting for it end there.
  // Its first parent keeps that lane and colour, even when another lane already waits for the same
  // parent: Y turns Y:1 into R:1 beside R:0. A later parent joins a lane that already waits for
  // it, or else opens one on the right.
  const std::vector<Case> cases = {
      {"linear A -> B -> C",
       {{"A", {"B"}}, {"B", {"C"}}, {"C", {}}},
       {"lane 0 in [] out [B:0] edges [B@0]", "lane 0 in [B:0] out [C:0] edges [C@0]",
        "lane 0 in [C:0] out [] edges []"}},
      {"a merge seen first",
       {{"M", {"X", "Y"}}, {"X", {"R"}}, {"Y", {"R"}}, {"R", {}}},
       {"lane 0 in [] out [X:0 Y:1] edges [X@0 Y@1]", "lane 0 in [X:0 Y:1] out [R:0 Y:1] edges [R@0]",
        // Both lines now wait for R: the branch point.
        "lane 1 in [R:0 Y:1] out [R:0 R:1] edges [R@1]", "lane 0 in [R:0 R:1] out [] edges []"}},
      {"a branch point with a parent keeps the left swimlane",
       {{"X", {"B"}}, {"Y", {"B"}}, {"B", {"A"}}},
       {"lane 0 in [] out [B:0] edges [B@0]", "lane 1 in [B:0] out [B:0 B:1] edges [B@1]",
        "lane 0 in [B:0 B:1] out [A:0] edges [A@0]"}},
      {"a merge whose second parent is already waited for",
       {{"T", {"M", "Y"}}, {"M", {"X", "Y"}}},
       {"lane 0 in [] out [M:0 Y:1] edges [M@0 Y@1]", "lane 0 in [M:0 Y:1] out [X:0 Y:1] edges [X@0 Y@1]"}},
      {"the eleventh new swimlane reuses colour 0",
       {{"O", eleven}},
       {"lane 0 in [] out [P1:0 P2:1 P3:2 P4:3 P5:4 P6:5 P7:6 P8:7 P9:8 P10:9 P11:0] edges [P1@0 P2@1 P3@2 "
        "P4@3 P5@4 P6@5 P7@6 P8@7 P9@8 P10@9 P11@10]"}},
      {"a commit nobody waits for opens a column on the right",
       {{"A", {"B"}}, {"S", {"B"}}},
       {"lane 0 in [] out [B:0] edges [B@0]", "lane 1 in [B:0] out [B:0 B:1] edges [B@1]"}},
  };
  for (const Case& c : cases) {
    // Lanes and the next colour carry over between commits, so every case needs a fresh state.
    HistoryGraphState state;
    std::vector<std::string> rows;
    for (const Commit& commit : c.log) rows.push_back(Row(state.ProcessCommit(commit.id, commit.parents, false)));
    EXPECT_EQ(rows, c.rows) << c.name;
  }
}

TEST(HistoryGraphTest, StashFlagMarksOnlyTheParentsSwimlanes) {
  HistoryGraphState state;
  (void)state.ProcessCommit("A", {"B"}, false);
  const HistoryGraphRow row = state.ProcessCommit("S", {"B", "I"}, true);
  EXPECT_EQ(*base::Encode(row.output_swimlanes),
            R"([{"id":"B","color":0},{"id":"B","color":1,"is_stash":true},{"id":"I","color":2,"is_stash":true}])");
}

TEST(ParseHistoryLogTest, GroupsOfSevenFields) {
  // The literal is split before the dates because "\02" would be read as one octal escape, and the
  // s suffix keeps the text beyond the first NUL. The first group with its line feed takes 58
  // bytes, so the cut at 60 below leaves just two bytes of the second.
  const std::string two = "aaa\0a\0p1 p2\0Ann\0ann@x\0" "2024-01-02T03:04:05+00:00\0Merge it\0\n"
                          "bbb\0b\0\0Bob\0bob@x\0" "2024-01-01T00:00:00+00:00\0 root \0"s;
  const std::vector<HistoryEntry> entries = ParseHistoryLog(two);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].oid, "aaa");
  EXPECT_THAT(entries[0].parent_oids, ElementsAre("p1", "p2"));
  EXPECT_EQ(entries[0].summary, "Merge it");
  EXPECT_EQ(entries[1].oid, "bbb");  // the line feed between commits is trimmed
  // An empty parents field gives no parents, not one empty id.
  EXPECT_THAT(entries[1].parent_oids, IsEmpty());
  EXPECT_EQ(entries[1].authored_at, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(entries[1].summary, "root");

  EXPECT_THAT(ParseHistoryLog(""), IsEmpty());
  // Six fields, one short of a group.
  EXPECT_THAT(ParseHistoryLog("a\0b\0c\0d\0e\0f"s), IsEmpty());
  // Seven fields, but all blank, so no commit comes of them.
  EXPECT_THAT(ParseHistoryLog(" \0 \0\t\0 \0 \0 \0 \0"s), IsEmpty());
  // A group cut short at the end is left out.
  EXPECT_EQ(ParseHistoryLog(two.substr(0, 60)).size(), 1u);
}

TEST(ParseCommitShortstatsTest, RecordsByCommit) {
  // The literals are split after \x1e because a hex escape would swallow the letters of the id
  // that follow. The last record has no id and adds no entry, hence three.
  const std::map<std::string, CommitStats> stats = ParseCommitShortstats(
      "\x1e" "aaa\n\n 2 files changed, 5 insertions(+), 1 deletion(-)\n"
      "\x1e" "bbb\n\n 1 file changed, 3 deletions(-)\n"
      "\x1e" "ccc\n"
      "\x1e\n\n");
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats.at("aaa").files_changed, 2);
  EXPECT_EQ(stats.at("aaa").insertions, 5);
  EXPECT_EQ(stats.at("aaa").deletions, 1);
  // Git leaves out a clause with nothing to count; it reads as 0.
  EXPECT_EQ(stats.at("bbb").insertions, 0);
  EXPECT_EQ(stats.at("bbb").deletions, 3);
  // An id without a summary, as from an empty commit, still gets an entry.
  EXPECT_EQ(stats.at("ccc").files_changed, 0);
  EXPECT_EQ(ParseShortstat("no summary").files_changed, 0);
  EXPECT_EQ(ParseShortstat(" 1 file changed, 1 insertion(+)").insertions, 1);
}

TEST(ParseRefsByOIDTest, PeeledTagsAndEveryKind) {
  struct Case {
    std::string ref;
    std::string name;
    std::string kind;
  };
  // Refs outside the three known prefixes lose only "refs/", and a name without that prefix stays
  // whole.
  for (const Case& c : std::vector<Case>{{"refs/heads/main", "main", "local"},
                                         {"refs/tags/v1", "v1", "tag"},
                                         {"refs/remotes/origin/HEAD", "origin/HEAD", "remote"},
                                         {"refs/stash", "stash", "other"},
                                         {"refs/notes/commits", "notes/commits", "other"},
                                         {"HEAD", "HEAD", "other"}}) {
    const runnerproto::GitHistoryRef ref = ClassifyRef(c.ref);
    EXPECT_EQ(ref.name + " " + ref.kind, c.name + " " + c.kind) << c.ref;
  }
  // The fields are the object id, the peeled id and the ref name. A peeled id wins, so the tag
  // object t1 is filed under c1. The ref with nothing after refs/heads/ and the one without an
  // object id are dropped, leaving two keys.
  const auto refs = ParseRefsByOID(
      "c1\0\0refs/heads/main\0\n"
      "t1\0c1\0refs/tags/v1\0\n"
      "c2\0\0refs/heads/\0\n"
      "\0\0refs/heads/none\0\n"
      "c2\0\0refs/stash\0\n"s);
  EXPECT_EQ(*base::Encode(refs.at("c1")), R"([{"name":"main","kind":"local"},{"name":"v1","kind":"tag"}])");
  EXPECT_EQ(*base::Encode(refs.at("c2")), R"([{"name":"stash","kind":"other"}])");
  EXPECT_EQ(refs.size(), 2u);
  EXPECT_THAT(ParseRefsByOID("\0\r\n"s), IsEmpty());
}

TEST(CommitFilesParseTest, NameStatusNumstatAndMerge) {
  // Statuses lose their score, so R087 becomes R. R and C take two paths, the others one. The
  // entry with a blank path is dropped without upsetting those after it.
  const std::string names = "M\0a.txt\0R087\0old.txt\0new.txt\0A\0 \0D\0gone.txt\0C100\0x\0"s;
  const std::vector<CommitFileIdentity> identities = ParseCommitNameStatus(names);
  std::vector<std::string> listed;
  for (const auto& i : identities) listed.push_back(i.status + " " + i.path);
  // The copy's new path is missing: the walk stops there.
  EXPECT_THAT(listed, ElementsAre("M a.txt", "R new.txt", "D gone.txt"));

  // For a rename the path after the second tab is empty, and the old and new paths follow as
  // fields of their own. Binary files show "-", which counts as 0, and "bad" has no tabs and is
  // skipped.
  const std::string numstat = "3\t1\ta.txt\0" "2\t2\t\0old.txt\0new.txt\0-\t-\tbin.dat\0bad\0"s;
  const std::vector<CommitFileStat> stats = ParseCommitNumstat(numstat);
  std::vector<std::string> counted;
  for (const auto& s : stats) counted.push_back(s.path + " +" + std::to_string(s.insertions) + " -" + std::to_string(s.deletions));
  EXPECT_THAT(counted, ElementsAre("a.txt +3 -1", "new.txt +2 -2", "bin.dat +0 -0"));

  // gone.txt has no counts and keeps zeros, which the JSON omits. bin.dat appears only among the
  // counts, so it comes last as "M".
  EXPECT_EQ(*base::Encode(MergeCommitFiles(identities, stats)),
            R"([{"path":"a.txt","status":"M","insertions":3,"deletions":1},)"
            R"({"path":"new.txt","status":"R","insertions":2,"deletions":2},)"
            R"({"path":"gone.txt","status":"D"},{"path":"bin.dat","status":"M"}])");
  EXPECT_THAT(SplitNulFields(" \n\0"s), IsEmpty());
  // Only the end is trimmed: the empty field in the middle survives, so positions stay right for
  // parsers that count fields.
  EXPECT_THAT(SplitNulFields("a\0\0b\0\n"s), ElementsAre("a", "", "b"));
}

}  // namespace
}  // namespace kelvara::gitops
