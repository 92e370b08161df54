// The hunks of small literal diffs.
#include "runnertool/gitops/hunks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_digest.h"

namespace kelvara::gitops {
namespace {

// Checks GitHunks on diffs written out by hand, without a repository. Diff puts one fixed file
// header before the given hunks, and Infos turns the result into short JSON that a table of cases
// can compare. A second test looks at what the JSON leaves out: the patch of a single hunk, and
// digests under equal headers.
constexpr std::string_view kFileHeader = "diff --git a/f.txt b/f.txt\nindex 1111111..2222222 100644\n--- a/f.txt\n+++ b/f.txt\n";

// Two results joined together make a diff of two files, which the table uses.
std::string Diff(std::string_view hunks) { return std::string(kFileHeader) + std::string(hunks); }

// Each hunk's numbers, anchors and the digest's first 8 digits, as JSON
// without the header.
std::vector<std::string> Infos(const std::vector<GitHunk>& hunks) {
  std::vector<std::string> out;
  // Taken by copy, so that cutting the digest leaves the caller's hunks whole.
  for (GitHunk h : hunks) {
    h.info.digest = h.info.digest.substr(0, 8);
    out.push_back(*base::Encode(h.info));
  }
  return out;
}

TEST(GitHunksTest, ListsTheHunksOfOneTextFile) {
  const std::string added = "+1\n";
  struct Case {
    std::string name;
    std::string diff;
    std::vector<std::string> want;
  };
  const std::string digest_of_added = base::Sha256Hex(added).substr(0, 8);
  const std::vector<Case> cases = {
      {"a new file's one line",
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\nindex 0000000..d00491f\n--- /dev/null\n+++ b/n.txt\n"
       "@@ -0,0 +1 @@\n" + added,
       {R"({"header":"@@ -0,0 +1 @@","digest":")" + digest_of_added +
        R"(","old_start":0,"old_lines":0,"new_start":1,"new_lines":1,"first_change":{"side":"new","line":1},)"
        R"("first_addition_line":1})"}},
      {"a removal at old line 12",
       Diff("@@ -10,4 +10,3 @@ fn main\n a\n b\n-c\n d\n"),
       {R"({"header":"@@ -10,4 +10,3 @@ fn main","digest":")" + base::Sha256Hex(" a\n b\n-c\n d\n").substr(0, 8) +
        R"(","old_start":10,"old_lines":4,"new_start":10,"new_lines":3,"first_change":{"side":"old","line":12}})"}},
      {"a removal then an addition",
       Diff("@@ -5,2 +5,2 @@\n x\n-y\n+z\n\\ No newline at end of file\n"),
       {R"({"header":"@@ -5,2 +5,2 @@","digest":")" +
        base::Sha256Hex(" x\n-y\n+z\n\\ No newline at end of file\n").substr(0, 8) +
        R"(","old_start":5,"old_lines":2,"new_start":5,"new_lines":2,"first_change":{"side":"old","line":6},)"
        R"("first_addition_line":6})"}},
      {"a number git could not write drops its hunk",
       Diff("@@ -99999999999999999999 +1 @@\n-a\n+b\n@@ -3 +3 @@\n-c\n+d\n"),
       {R"({"header":"@@ -3 +3 @@","digest":")" + base::Sha256Hex("-c\n+d\n").substr(0, 8) +
        R"(","old_start":3,"old_lines":1,"new_start":3,"new_lines":1,"first_change":{"side":"old","line":3},)"
        R"("first_addition_line":3})"}},
      {"two files", Diff("@@ -1 +1 @@\n-a\n+b\n") + Diff("@@ -1 +1 @@\n-a\n+b\n"), {}},
      {"a submodule",
       "diff --git a/sub b/sub\nindex 1234567..89abcde 160000\n--- a/sub\n+++ b/sub\n@@ -1 +1 @@\n"
       "-Subproject commit 1234567\n+Subproject commit 89abcde\n",
       {}},
      {"a binary file", "diff --git a/b.bin b/b.bin\nindex 1111111..2222222 100644\nBinary files a/b.bin and b/b.bin differ\n", {}},
      {"no diff", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Infos(GitHunks(c.diff)), c.want) << c.name;
}

TEST(GitHunksTest, DigestsTellHunksApartAndEachPatchStandsAlone) {
  // Equal headers on purpose, so that only the bodies can tell the two hunks apart.
  const std::vector<GitHunk> same = GitHunks(Diff("@@ -1 +1 @@\n-a\n+b\n@@ -1 +1 @@\n-a\n+c\n"));
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].info.header, same[1].info.header);
  EXPECT_NE(same[0].info.digest, same[1].info.digest);
  // The second patch has the file header and its own lines, and nothing of the first hunk.
  EXPECT_EQ(same[1].patch, Diff("@@ -1 +1 @@\n-a\n+c\n"));

  // One byte more or less in a line is another hunk.
  const std::vector<GitHunk> changed = GitHunks(Diff("@@ -1 +1 @@\n-a\n+b \n"));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_NE(changed[0].info.digest, same[0].info.digest);
  EXPECT_EQ(same[0].info.digest, base::Sha256Hex("-a\n+b\n"));
}

}  // namespace
}  // namespace kelvara::gitops
