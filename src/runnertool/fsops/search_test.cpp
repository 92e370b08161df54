/*
 * Checks the scorers against hand-worked totals, then the whole search against real files. The
 * first tests call the scoring and parsing functions directly, and one compares the table-driven
 * segment scorer with a brute-force version written here. The fixture tests fill a project with
 * files, run the service on it and compare the paths in order, so they cover filtering, links,
 * ranking, limits and error replies together. Since exact totals are pinned, changing a bonus in
 * the scorers means recomputing the numbers here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "runnertool/fsops/internal.h"
#include "runnertool/fsops/service.h"
#include "runnertool/fsops/test_project.h"

namespace kelvara::fsops {
namespace {

using namespace internal;
using ::testing::ElementsAre;

int64_t Score(std::string_view query, std::string_view path) {
  return ScoreFileSearchCandidate(ParseFileSearchQuery(query), BuildFileSearchCandidate(path));
}

TEST(SearchScoreTest, WorkedExamples) {
  // An exact file name gives 400 + 500000, and the 8-byte path adds 64 - 8 = 56. The folder in the
  // next case only costs length: 64 - 12 = 52.
  EXPECT_EQ(Score("index.ts", "index.ts"), 500456);
  EXPECT_EQ(Score("index.ts", "lib/index.ts"), 500452);
  // The substring score wins: 377 + 800000, plus 64 - 10 for the path length.
  EXPECT_EQ(Score("src/app", "src/app.ts"), 800431);
  EXPECT_EQ(ScorePathSubstring("src/app.ts", "src/app"), 377);
  EXPECT_EQ(ScoreOrderedPathSegments({"src", "app.ts"}, {"src", "app"}), 400 + 697 + 220);
  // Seven characters give 70, plus 10 each for the two on a boundary; six adjacent steps give 84,
  // and a span of 6 leaves 17.
  EXPECT_EQ(ScoreFuzzySubsequence("src/app.ts", "src/app"), 191);
  EXPECT_EQ(ScorePathSubstring("index.ts", "index.ts"), 440);
  EXPECT_EQ(ScorePathSubstring("lib/index.ts", "index.ts"), 432);
}

TEST(SearchScoreTest, ScoreFunctions) {
  struct Case {
    std::string fn;
    std::string text;
    std::string term;
    int64_t want;
  };
  // The wanted values are written as sums of the single bonuses. "domain" holds "main" at position
  // 2: 280 plus 30 - 8. The long segment name and the 100-letter run check that fading bonuses
  // stop at zero.
  const std::vector<Case> cases = {
      {"segment", "", "a", 0},
      {"segment", "a", "", 0},
      {"segment", "main", "main", 400},
      {"segment", "main.go", "main", 340 + 37},
      {"segment", "a-very-long-segment-name-beyond-forty-bytes", "a", 340},
      {"segment", "domain", "main", 280 + 22},
      {"segment", "xxxxxxxxxmain", "main", 280},
      {"segment", "mxaxixn", "main", 180 + 20 + 15 + 15 + 15 + 17},
      {"segment", "abc", "z", 0},
      {"fuzzy", "ab", "abc", 0},
      {"fuzzy", "a_b", "ab", 20 + 20 + 5 + 21},
      {"fuzzy", "ÄbÇ", "äç", 0},  // case is the caller's business
      {"fuzzy", "äbç", "äç", 20 + 10 + 5 + 21},
      {"substring", "a/b", "b", 240 + 60 + 76 + 60},
      {"substring", "ab", "b", 180 + 60 + 78 + 60},
      {"substring", "x", "y", 0},
      {"substring", std::string(100, 'a') + "b", "b", 180 + 60 + 0 + 60},
  };
  for (const Case& c : cases) {
    int64_t got = c.fn == "segment"  ? ScoreSegmentMatch(c.text, c.term)
                  : c.fn == "fuzzy" ? ScoreFuzzySubsequence(c.text, c.term)
                                     : ScorePathSubstring(c.text, c.term);
    EXPECT_EQ(got, c.want) << c.fn << " " << c.text << " " << c.term;
  }
}

// The plain exhaustive form, to check the table-driven one against.
int64_t Exhaustive(const std::vector<std::string>& cand, const std::vector<std::string>& term, std::size_t j,
                   int64_t prev, int64_t sum) {
  // prev is the position of the last segment placed, -1 at the start. Only complete assignments
  // return their sum; a dead end returns 0, as in ScoreOrderedPathSegments. The term must not be
  // empty, or the end bonus alone would come back.
  const auto n = static_cast<int64_t>(cand.size());
  if (j == term.size()) {
    return sum + (prev == n - 1 ? 220 : std::max<int64_t>(40, 190 - 30 * (n - prev)));
  }
  int64_t best = 0;
  for (int64_t a = prev + 1; a < n; ++a) {
    const int64_t s = ScoreSegmentMatch(cand[a], term[j]);
    if (s <= 0) continue;
    int64_t add = s + (a == n - 1 ? 140 : 0);
    if (j > 0) add += a == prev + 1 ? 180 : std::max<int64_t>(20, 145 - 25 * (a - prev));
    best = std::max(best, Exhaustive(cand, term, j + 1, a, sum + add));
  }
  return best;
}

TEST(SearchScoreTest, OrderedSegmentsMatchTheExhaustiveBest) {
  const std::vector<std::vector<std::string>> candidates = {
      SplitPathSegments("src/app/src/app/main.ts"),
      SplitPathSegments("a/b/a/b/a/b/ab/ba"),
      SplitPathSegments("lib/x/lib/y/lib/z/index"),
      SplitPathSegments("one"),
  };
  // Repeated segments force a choice between several positions, where a greedy first match could
  // miss the best total. The last two terms cover a segment found nowhere and a term longer than
  // the path "one".
  const std::vector<std::vector<std::string>> terms = {
      {"src", "app"}, {"a", "b", "a"}, {"lib", "lib", "index"}, {"b"}, {"x", "y", "z", "w"}, {"one", "one"},
  };
  for (const auto& c : candidates) {
    for (const auto& t : terms) {
      EXPECT_EQ(ScoreOrderedPathSegments(c, t), Exhaustive(c, t, 0, -1, 0)) << fmt::format("{}", fmt::join(c, "/"));
    }
  }
  // Here "seg" is a prefix of all 30 segments, so the exhaustive form would face over 86 million
  // ways to place 12 of them; the table needs only a few thousand steps.
  std::vector<std::string> long_path;
  for (int i = 0; i < 30; ++i) long_path.push_back(fmt::format("seg{}", i % 3));
  std::vector<std::string> long_term(12, "seg");
  EXPECT_GT(ScoreOrderedPathSegments(long_path, long_term), 0);
}

TEST(SearchScoreTest, TermsAndCandidates) {
  // The backslash becomes a slash, and the wide space U+3000 separates terms just as a blank does.
  auto terms = ParseFileSearchQuery("  Src\\App  main.GO\u3000x ");
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[0].normalized, "src/app");
  EXPECT_TRUE(terms[0].has_path_separator);
  EXPECT_THAT(terms[0].segments, ElementsAre("src", "app"));
  EXPECT_EQ(terms[1].normalized, "main.go");
  EXPECT_FALSE(terms[1].has_path_separator);
  EXPECT_EQ(terms[2].normalized, "x");
  EXPECT_THAT(SplitPathSegments("//a//b/"), ElementsAre("a", "b"));
  auto c = BuildFileSearchCandidate("Lib/Sub/Ünï.TS");
  EXPECT_EQ(c.name, "Ünï.TS");
  EXPECT_EQ(c.lower_name, "ünï.ts");
  EXPECT_EQ(c.normalized, "lib/sub/ünï.ts");
  EXPECT_THAT(c.folder_segments, ElementsAre("lib", "sub"));
  // Two terms add up; both must match.
  EXPECT_EQ(Score("lib ts", "lib/a.ts"), ScorePlainSearchTerm(ParseFileSearchQuery("lib")[0], BuildFileSearchCandidate("lib/a.ts")) +
                                             ScorePlainSearchTerm(ParseFileSearchQuery("ts")[0], BuildFileSearchCandidate("lib/a.ts")) + 56);
  EXPECT_EQ(Score("lib zzz", "lib/a.ts"), 0);
  EXPECT_EQ(Score("", "lib/a.ts"), 0);
  // Deeper folders gain 8 a level.
  EXPECT_EQ(Score("core", "core/x") + 8 - 2, Score("core", "a/core/x"));
}

class SearchTest : public ::testing::Test {
 protected:
  std::vector<std::string> Search(std::string_view query, int64_t limit = 0) {
    runnerproto::FSSearchRequest req{p_.Request("ignored/path"), std::string(query), limit};
    auto resp = service_->Search(base::Context::Background(), req).value();
    EXPECT_TRUE(resp.result.ok) << resp.result.error;
    std::vector<std::string> out;
    for (const auto& m : resp.results.value_or(std::vector<runnerproto::FileMatch>{})) {
      EXPECT_EQ(m.type, "file");
      out.push_back(m.path);
    }
    return out;
  }
  TestProject p_;
  std::shared_ptr<Service> service_ = New();
};

TEST_F(SearchTest, WalksEverythingButHiddenAndBuildFolders) {
  for (const char* f : {"index.ts", "lib/index.ts", "node_modules/index.ts", "dist/index.ts", ".git/index.ts",
                        "build/index.ts", "src/build", "yarn.lock", ".gitkeep", "Cargo.lock", "sub/.DS_Store",
                        "sub/index.tsx", "deep/a/b/c/index.ts"}) {
    p_.File(f);
  }
  p_.Link("index.ts", "link_to_file");
  p_.Link("lib", "link_to_dir");
  p_.Link("nowhere", "dangling");
  ASSERT_TRUE(TestProject::Shell("mkfifo '" + p_ / "pipe.ts" + "'"));
  // Three exact names come first, ordered by path length (8, 12 and 19 bytes); "sub/index.tsx"
  // matches only as a prefix and so falls into the lower tier despite its short path.
  EXPECT_THAT(Search("index.ts"), ElementsAre("index.ts", "lib/index.ts", "deep/a/b/c/index.ts", "sub/index.tsx"));
  // Only the file survives: the folder of that name is pruned with its contents.
  EXPECT_THAT(Search("build"), ElementsAre("src/build"));
  EXPECT_THAT(Search("lock"), ElementsAre());
  EXPECT_THAT(Search("link"), ElementsAre("link_to_file"));
  // The link has no target to examine, so it is listed as a file.
  EXPECT_THAT(Search("dangling"), ElementsAre("dangling"));
  EXPECT_THAT(Search("pipe"), ElementsAre());
  EXPECT_THAT(Search("sub\\index"), ElementsAre("sub/index.tsx"));
}

TEST_F(SearchTest, OrderAndLimit) {
  for (int i = 0; i < 60; ++i) p_.File(fmt::format("f/x{:02}.md", i));
  // Needs a file system that tells letter case apart, or the two names become one file.
  p_.File("case/Readme.md");
  p_.File("case/README.md");
  // The default limit is 50, and a negative limit falls back to it as well.
  EXPECT_EQ(Search("x").size(), 50u);
  EXPECT_EQ(Search("x", -1).size(), 50u);
  EXPECT_EQ(Search("x", 3), (std::vector<std::string>{"f/x00.md", "f/x01.md", "f/x02.md"}));
  EXPECT_EQ(Search("x", 100).size(), 60u);
  // Equal up to letter case: walk order, which is byte order of names.
  EXPECT_THAT(Search("readme"), ElementsAre("case/README.md", "case/Readme.md"));
}

TEST_F(SearchTest, BlankQueryAndBadRoots) {
  runnerproto::FSSearchRequest req{p_.Request(""), "  ", 0};
  // The root does not exist, yet the blank query still succeeds because it is answered first.
  req.request.project.workdir_hint = "/does/not/exist";
  auto blank = service_->Search(base::Context::Background(), req).value();
  EXPECT_EQ(Wire(blank), R"({"ok":true,"results":[]})");
  struct Case {
    std::string root;
    std::string code;
  };
  // The first two roots are not absolute; the third is, and fails only once the view is used.
  for (const Case& c : std::vector<Case>{{"", "path_required"}, {"rel", "path_required"},
                                         {"/does/not/exist", "invalid_path"}}) {
    req = {p_.Request(""), "x", 0};
    req.request.project.workdir_hint = c.root;
    auto resp = service_->Search(base::Context::Background(), req).value();
    EXPECT_EQ(resp.result.error_code, c.code) << c.root;
    EXPECT_FALSE(resp.results.has_value());
  }
}

TEST_F(SearchTest, EndedContextStopsTheWalk) {
  // 600 folders with a file each give well over 256 entries, so the walk is sure to reach a
  // context check.
  for (int i = 0; i < 600; ++i) p_.File(fmt::format("d{}/f", i));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto resp = service_->Search(ctx, runnerproto::FSSearchRequest{p_.Request(""), "f", 0});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "context canceled");
}

}  // namespace
}  // namespace kelvara::fsops
