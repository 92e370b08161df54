/*
 * Checks the parts of a watch that need no running task: the merge rules, their use across a
 * batch, and path cleaning. The merge table covers an empty existing kind as well as pairs of real
 * ones.
 */
#include "fswatch/watch.h"

#include <gtest/gtest.h>

#include "platform/working_dir.h"

namespace kelvara::fswatch {
namespace {

TEST(MergeChangeKind, Table) {
  const struct {
    std::string_view existing, incoming, want;
  } cases[] = {
      {"", "added", "added"},          {"", "deleted", "deleted"},      {"added", "deleted", "deleted"},
      {"updated", "deleted", "deleted"}, {"deleted", "deleted", "deleted"}, {"added", "added", "added"},
      {"added", "updated", "added"},   {"deleted", "added", "updated"}, {"deleted", "updated", "updated"},
      {"updated", "added", "added"},   {"updated", "updated", "updated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MergeChangeKind(c.existing, c.incoming), c.want) << c.existing << " + " << c.incoming;
  }
}

TEST(PendingChanges, MergesEachPathAndSortsByBytes) {
  PendingChanges p;
  p.Add({"b", "added"});
  p.Add({"B", "updated"});
  p.Add({"b", "deleted"});
  p.Add({"a/x", "deleted"});
  p.Add({"a/x", "added"});
  // B sorts before a because upper case has lower byte values. b was added then deleted, so
  // deleted wins; a/x was deleted then added, so it is updated.
  EXPECT_EQ(p.Sorted(), (std::vector<Change>{{"B", "updated"}, {"a/x", "updated"}, {"b", "deleted"}}));
}

TEST(CanonicalPath, TrimsMakesAbsoluteAndCleans) {
  auto wd = platform::Getwd();
  ASSERT_TRUE(wd);
  EXPECT_EQ(CanonicalPath(" \t "), "");
  EXPECT_EQ(CanonicalPath(" /a/./b/../c/ "), "/a/c");
  EXPECT_EQ(CanonicalPath("x/../y"), *wd + "/y");
}

}  // namespace
}  // namespace kelvara::fswatch
