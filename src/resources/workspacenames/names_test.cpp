/*
 * Runs each name through all three predicates, so a row also proves that the name is absent from
 * the sets it does not belong to. The rows without a match are near misses: other letter case, a
 * trailing slash, a leading folder, a longer name and the empty name.
 */
#include "resources/workspacenames/names.h"

#include <gtest/gtest.h>

namespace kelvara::workspacenames {
namespace {

TEST(WorkspaceNamesTest, ExactCaseSensitiveLookups) {
  struct Case {
    std::string_view name;
    bool hidden_dir, build_output, hidden_file;
  };
  const Case cases[] = {
      {".git", true, false, false},
      {"node_modules", true, false, false},
      {".turbo", true, false, false},
      {"build", false, true, false},  // listed, but skipped by searches
      {".output", false, true, false},
      {".DS_Store", false, false, true},
      {"Thumbs.db", false, false, true},
      {"thumbs.db", false, false, false},
      {".GIT", false, false, false},
      {"Build", false, false, false},
      {".github", false, false, false},  // a dot alone hides nothing
      {".git/", false, false, false},
      {"a/.git", false, false, false},
      {"", false, false, false},
  };
  // The name is printed on failure because the three checks share their lines across all rows.
  for (const Case& c : cases) {
    EXPECT_EQ(HiddenDir(c.name), c.hidden_dir) << c.name;
    EXPECT_EQ(BuildOutputDir(c.name), c.build_output) << c.name;
    EXPECT_EQ(HiddenFile(c.name), c.hidden_file) << c.name;
  }
}

}  // namespace
}  // namespace kelvara::workspacenames
